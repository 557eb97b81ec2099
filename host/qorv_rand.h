/*
 * qorv_rand: the random-number service.
 */
#ifndef QORV_RAND_H
#define QORV_RAND_H

#include <stdint.h>
#include "qorv_export.h"

#if defined(QORV_RAND_BUILD)
#  define QORV_RAND_API QORV_EXPORT
#else
#  define QORV_RAND_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* state is the address of the caller's 64-bit generator word (any value is a
 * valid seed).  Advances it by one SplitMix64 step and returns the top 31 bits
 * of the output, 0 to 2^31 - 1.  A null state returns 0 and changes nothing. */
QORV_RAND_API int32_t lNWRand(uint64_t state);

#ifdef __cplusplus
}
#endif

#endif /* QORV_RAND_H */
