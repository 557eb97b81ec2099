/*
 * Export macro shared by the host service libraries.  Each service header
 * defines its own API macro from this one: exported while its library is
 * being built (QORV_<SERVICE>_BUILD), a plain declaration otherwise, so that
 * a caller links the same declarations against the real library, an import
 * library or a test double.
 */
#ifndef QORV_EXPORT_H
#define QORV_EXPORT_H

#if defined(_WIN32)
#  define QORV_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#  define QORV_EXPORT __attribute__((visibility("default")))
#else
#  define QORV_EXPORT
#endif

#endif /* QORV_EXPORT_H */
