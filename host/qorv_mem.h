/*
 * qorv_mem: the memory service.
 *
 * Blocks are suitably aligned for any type.  Releasing a block also retires
 * the handle (qorv_parm.h) that names it, if any: vFree tells the handle
 * service before the memory goes, so that no handle can outlive its object.
 *
 * Where blocks come from.  Blocks below 8 MB, and every block on platforms
 * other than Linux, come from the platform allocator.  On Linux a block of
 * 8 MB or more is a private anonymous mapping that starts on a 2 MB boundary
 * and asks for transparent huge pages (madvise MADV_HUGEPAGE); vFree unmaps
 * it (the service keeps a table of such blocks and their lengths, whose lock
 * is taken around a fork, so that a forked child can take and release blocks
 * whatever the parent's other threads were doing).  Its pages
 * are committed when first touched, never up front, so a block that its user
 * fills only in part costs only what is touched.  Measured for the use that
 * matters, a fresh block filled by one read of a cached file (bench/
 * host_bench, 25 set-ups per size in random order), huge pages had the lowest
 * median from 50 MB to 1.6 GB, 2.5 to 6 times below the platform allocator
 * and 1.4 to 3.7 times below a mapping filled at once (MAP_POPULATE), and a
 * 90th percentile below the allocator's; at 10 MB both figures tie with the
 * allocator, which reuses what it kept from the block before.
 * MAP_POPULATE would also commit blocks that are never filled.  Page-aligned
 * blocks avoid, besides, the slower system copy into a destination 16 bytes
 * past a page boundary, where the platform allocator puts large blocks.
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
