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
 *
 * Shareable blocks (Linux).  A thread that turns them on (nMemShareBlocks)
 * gets its blocks of 8 MB or more as shared mappings of an anonymous memory
 * file instead, until it turns them off: another process can then map the
 * same pages through the file's descriptor (nMemBlockFd), for example a
 * worker started afresh rather than forked, so that a block filled once
 * serves every process of a job.  A forked child shares such a block with
 * its parent: what either writes there, the other sees.  Shared memory takes
 * no transparent huge pages here, so filling a fresh block costs a fault
 * per 4 KB page (about 4.5 times the fill of a private block from a cached
 * file, measured at 440 MB).  Blocks below 8 MB and other platforms are not
 * affected.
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

/* Turn shareable blocks on (on != 0) or off for the calling thread's later
 * vpMalloc calls.  Returns the previous setting (0 or 1), or -1 where
 * blocks cannot be shared (the setting then stays off). */
QORV_MEM_API int32_t nMemShareBlocks(int32_t on);

/* The descriptor of the memory file behind the shareable block that holds
 * address p, or -1 when p lies in no such block.  *offset (when not null)
 * receives p's distance from the block's start, *length (when not null) the
 * block's mapped length.  The descriptor belongs to the service and is
 * closed by vFree: duplicate it to keep or pass it on.  A process that maps
 * it sees the block's pages as they are and as they change. */
QORV_MEM_API int32_t nMemBlockFd(const void *p, uint64_t *offset, uint64_t *length);

#ifdef __cplusplus
}
#endif

#endif /* QORV_MEM_H */
