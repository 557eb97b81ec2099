/*
 * qorv_parm: the handle service.
 *
 * A handle (MH) is a nonzero 64-bit value naming one registered object.  It
 * holds a slot index in its low 32 bits and the slot's generation in its high
 * 32 bits; a slot's generation grows each time the slot is reused and a slot
 * whose generation is exhausted is never reused, so a handle is never issued
 * twice.  0, values never issued and handles of retired objects name nothing.
 *
 * Retiring: the memory service (qorv_mem.h) calls vMHRetireMemt from vFree
 * with every block it is about to release; a handle whose object is that
 * block is retired then.  An application that replaces one of the two
 * libraries must keep this contract: its vFree calls vMHRetireMemt, or its
 * handle service retires handles in its own way.
 *
 * The table is guarded by a lock and uses memory of its own, not vpMalloc.
 * The lock is taken around a fork (POSIX), so that a child forked while
 * another thread was registering or looking up a handle can use the table.
 */
#ifndef QORV_PARM_H
#define QORV_PARM_H

#include <stdint.h>
#include "qorv_export.h"

#if defined(QORV_PARM_BUILD)
#  define QORV_PARM_API QORV_EXPORT
#else
#  define QORV_PARM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef QORV_MH_DEFINED
#define QORV_MH_DEFINED
typedef uint64_t MH;
#endif

/* Register *object (a block from vpMalloc) and return its new handle; 0 when
 * object or *object is null or no handle can be given. */
QORV_PARM_API MH mhMemt2MH(void **object);

/* The object named by h, or null.  When block is not null it receives the
 * block to release with vFree when the object ends (null when h names
 * nothing). */
QORV_PARM_API void *vpMH2Memt(void **block, MH h);

/* Retire the handle whose object is block, if there is one.  Called by the
 * memory service before it releases block. */
QORV_PARM_API void vMHRetireMemt(void *block);

#ifdef __cplusplus
}
#endif

#endif /* QORV_PARM_H */
