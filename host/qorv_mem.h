/*
 * qorv_mem: the memory service.
 *
 * Blocks come from the platform allocator and are suitably aligned for any
 * type.  Releasing a block also retires the handle (qorv_parm.h) that names
 * it, if any: vFree tells the handle service before the memory goes, so that
 * no handle can outlive its object.
 */
#ifndef QORV_MEM_H
#define QORV_MEM_H

#include <stdint.h>
#include "qorv_export.h"

#if defined(QORV_MEM_BUILD)
#  define QORV_MEM_API QORV_EXPORT
#else
#  define QORV_MEM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A block of at least size bytes (contents undefined), or null.  A size of 0
 * yields a distinct, releasable block. */
QORV_MEM_API void *vpMalloc(uint32_t size);

/* Release a block from vpMalloc; null is ignored. */
QORV_MEM_API void vFree(void *p);

#ifdef __cplusplus
}
#endif

#endif /* QORV_MEM_H */
