/*
 * qorv_file: the file access service.
 *
 * Descriptors are the service's own small non-negative integers, the lowest
 * free one first (0 included); every call on a descriptor that is not open
 * fails with -1.  Different descriptors may be used from different threads at
 * the same time; one descriptor is used by one thread at a time.  A child
 * forked while other threads were inside the service can use it (POSIX: its
 * locks are taken around the fork); it should open files of its own rather
 * than use the descriptors it inherits, which share the system's open files
 * with the parent.  Files are byte streams: what is written is read back
 * byte for byte (binary mode on Windows).  Positions and counts are signed 32-bit, so files are used below
 * 2^31 bytes.
 *
 * How requests are served.  On a regular file the service keeps each
 * descriptor's position itself, so a seek is no system call (origin 2 asks
 * the system for the file's current size, grown through other descriptors
 * too).  A read continues the last one when it starts where that one ended
 * or at most 16 KB after (a pass that skips what it does not need still
 * reads in sequence).  A non-empty regular file opened in mode 0 is read in
 * sequence from its start (a set-up's pass) through the read-ahead buffer
 * below, and mapped read-only at the first read that does not continue the
 * last one (on Windows at open); reads then copy out of the mapping, while
 * bytes beyond the mapped length (the file has grown since) and reads of
 * 256 KB or more are read from the system at the position.  The mapping is
 * read at random places, and the system is told so (MADV_RANDOM: a page
 * not in memory is read alone, not with the megabytes around it), so a run
 * of reads that continue one another goes through the buffer once it holds
 * 16 KB, mapped or not: the system reads ahead of such a pass, and its pages
 * are never mapped.  Other regular files are read and written at the
 * position, and a small read in such a run is served from a 64 KB
 * read-ahead buffer (a read elsewhere goes to the system), for 10 ms after
 * the system filled it.  A read of 1 MB or more whose destination lies 1
 * to 31 bytes past the file offset, modulo 4 KB, goes through a small bounce
 * buffer: the system's copy is several times slower at those distances on
 * x86-64.  Pipes and devices are read and written with the system's own
 * position.  nXDIOReadBatch (below) reads many records in one call.
 *
 * Within the process every read sees the last write: descriptors of one file
 * (the same file, whatever path opened it) share counters that every write,
 * and every open in mode 2, moves; a read-ahead buffer filled before the last
 * write and a mapping made before the last open in mode 2 are dropped before
 * they serve again.  Writes through other descriptors show in a mapping
 * directly.  Changes made by other processes are seen as the system shows
 * them, except that bytes another process writes over what a descriptor has
 * read ahead reach it only once it reads outside its buffer, or once the
 * buffer is 10 ms old.
 *
 * A file cut short under a reader (another process truncated it, or copied
 * a shorter file over it).  A read never returns bytes from past the file's
 * end as read: it comes up short there, as at any end of file.  Reads from
 * the system are short by themselves.  A read out of a mapping is checked:
 * it is served from the mapping when one of the 8 bytes that follow it
 * there is not zero (the system reads a file's bytes past its end as zeros
 * up to the end of the page that holds the end, and faults on the pages
 * after, so the file then still extends past the read), and otherwise when
 * the file's size, asked of the system (one fstat), covers it.  A read that
 * meets a page the file no longer has, or that its size does not cover, is
 * read from the system instead, so it gives what the file holds now (a
 * short read at the new end, the new bytes before it), and the descriptor
 * maps the file again at its new length and goes on serving.  (Data whose
 * records are followed by 8 zero bytes, and the last record of a file, pay
 * the fstat on every read out of the mapping.)  What remains:
 *  - a read that runs while the system is cutting the file, between the
 *    copy and the check (microseconds), may still be torn;
 *  - a small read in sequence served from the read-ahead buffer gives the
 *    bytes that the system gave when it filled the buffer, at most 10 ms
 *    earlier by the system's tick clock (so less than 20 ms on Linux, whose
 *    coarse clock moves in ticks of at most 10 ms, and 30 ms on Windows).
 * A file rewritten in place under a reader gives that reader a mix of old
 * and new bytes, mapped or not, whole reads included; replace a file by
 * renaming a new one over it.  To catch reads of lost pages, the service installs a
 * SIGBUS handler (sigaction, SA_SIGINFO | SA_ONSTACK | SA_RESTART) once, at
 * the first open in mode 0 in the process; POSIX systems only.  It acts only on a
 * fault inside the mapping that the faulting thread's service read is
 * copying from (it puts zeros in place of the lost pages, and the read
 * then goes to the system).  Every other SIGBUS goes to the handler that
 * was installed before: its function is called (with SA_RESETHAND honoured),
 * SIG_IGN ignores a signal sent by kill or raise, and SIG_DFL, or SIG_IGN
 * for a fault, restores the default action and lets it happen.  A handler
 * that an application installs for SIGBUS after the first open in mode 0
 * must pass on the signals it does not want, as this one does, or readers of
 * cut files die again.  Should the handler not install, nothing is mapped.
 * On Windows a mapped file cannot be truncated at all, so a writer that
 * recreates it (mode 2 included) fails while it is open for reading.  Setting
 * the environment variable QORV_FILE_NO_MMAP to a value other than 0 before
 * the first open (it is read once) turns mapping off: mode 0 files are then
 * served like the others and no handler is installed.
 */
#ifndef QORV_FILE_H
#define QORV_FILE_H

#include <stdint.h>
#include "qorv_export.h"

#if defined(QORV_FILE_BUILD)
#  define QORV_FILE_API QORV_EXPORT
#else
#  define QORV_FILE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Open modes. */
#define XDIO_OPEN_READ   0 /* existing file, read only */
#define XDIO_OPEN_UPDATE 1 /* read and write, keeping the contents; created if missing */
#define XDIO_OPEN_CREATE 2 /* read and write, starting from an empty file */

/* Seek origins. */
#define XDIO_SEEK_SET 0
#define XDIO_SEEK_CUR 1
#define XDIO_SEEK_END 2

/* Open path (passed to the system unchanged) in mode 0, 1 or 2; reserved
 * must be 0.  A descriptor >= 0, or -1. */
QORV_FILE_API int32_t nXDIOOpen(const char *path, int32_t mode, int32_t reserved);

/* Close fd.  0, or -1 for a descriptor that is not open or when the system's
 * close fails (a write it had deferred may be lost); fd is released either
 * way. */
QORV_FILE_API int32_t nXDIOClose(int32_t fd);

/* Read up to n bytes.  Interrupted and partial system reads are continued
 * until n bytes, the end of the file or an error: the result is n, fewer only
 * at the end of the file, or -1 (error, negative n, null buf with n > 0). */
QORV_FILE_API int32_t nXDIORead(int32_t fd, void *buf, int32_t n);

/* Read count records of n bytes each, record i from the file's offset
 * positions[i], in one call: bytes 0 to split - 1 of record i go to head +
 * k * split and bytes split to n - 1 to tail + k * (n - split), where k is
 * slots[i], or i when slots is null (split 0: all to tail; split n: all to
 * head, and tail may be null).  The descriptor's position does not move,
 * and the call does not count as a read in sequence.  count when every
 * record was read whole; otherwise the index of the first record (in the
 * order given) that was not: it lies wholly or partly past the file's end
 * (the file has been cut short meanwhile, or the position is wrong) or its
 * read failed.  The records before it are delivered, those after it may or
 * may not be.  -1 for a descriptor that is not open or not a regular file,
 * count, n or split negative, split past n, or a null array that bytes
 * would go to (with count > 0).
 *
 * Where the file is mapped, the batch is copied out of the mapping, each
 * record's lines fetched a few records ahead of its copy, and checked once
 * as a single read is (the 8 bytes after the record that ends last, else
 * the file's size; a batch that meets a page the file lost, or that the
 * size does not cover, is read again from the system).  Records past the
 * mapped length and files not mapped are read from the system, one read a
 * record.  A batch that had to wait for the device (it took more than 50 us
 * plus 4 us a record: the file is not all in memory) makes the batches
 * after it read from the system, 64 records at a time, each asked for
 * without waiting first (Linux: preadv2 with RWF_NOWAIT); those the system
 * does not hold are then asked for all at once (posix_fadvise WILLNEED)
 * before each is read, so that the device works on many at once rather
 * than one after another; records that follow one another in the file
 * (each at most 16 KB after the one before) are not asked for together, so
 * that the system reads ahead of them as of any reads in sequence, and
 * where the file is mapped such a batch is copied out of the mapping,
 * hinted for the system's own read-ahead until the next batch at random
 * places.  Once the system holds nearly all of a batch at random places
 * (31 records in 32), batches go back to the mapping or to plain reads. */
QORV_FILE_API int32_t nXDIOReadBatch(int32_t fd, const int64_t *positions, const int32_t *slots, int32_t count,
                                     int32_t n, int32_t split, void *head, void *tail);

/* Write n bytes, continuing partial system writes.  n, or -1 on error
 * (negative n, null buf with n > 0). */
QORV_FILE_API int32_t nXDIOWrite(int32_t fd, const void *buf, int32_t n);

/* Flags of nXDIOOpenIn. */
#define XDIO_IN_LINKS_OUT 1 /* symbolic links (and absolute paths) may lead anywhere */
#define XDIO_IN_WALK      2 /* resolve by the component-wise walk even where the
                               system resolves beneath a folder itself (the two
                               give the same answers) */

/* Results of nXDIOOpenIn other than a descriptor. */
#define XDIO_IN_CANNOT_OPEN -1 /* missing, not permitted, a bad argument, ... */
#define XDIO_IN_OUTSIDE     -2 /* a component leads outside the folder */
#define XDIO_IN_NOT_REGULAR -3 /* a folder, FIFO, device or socket */

/* Open relative (a path below folder; "" or null folder: the current one)
 * for reading, as mode 0, when it is a regular file that lies beneath
 * folder.  No component may leave the folder, symbolic links included: an
 * absolute path, a ".." above the folder, or a link whose target does so is
 * refused with XDIO_IN_OUTSIDE (links that stay inside are followed).  On
 * Linux the kernel resolves it (openat2 with RESOLVE_BENEATH), elsewhere
 * and on kernels before 5.6 a walk of one component at a time that reads
 * links itself and opens each folder without following a link; on Windows
 * the file's final path (links and junctions resolved) must lie in the
 * folder's.  With XDIO_IN_LINKS_OUT, relative is opened in folder
 * whatever its components lead to.  The open never blocks: the file is
 * opened non-blocking and checked before the descriptor is handed out, so
 * a FIFO or a device gives XDIO_IN_NOT_REGULAR at once, also one swapped in
 * while this runs.  Folder itself is opened as given.  A descriptor >= 0 or
 * one of the XDIO_IN_* codes. */
QORV_FILE_API int32_t nXDIOOpenIn(const char *folder, const char *relative, int32_t flags);

/* Which file fd has open: *volume and *index name it among the system's
 * files (descriptors of one file, whatever path opened it, give the same
 * two), *modified its last modification time in nanoseconds, which every
 * write, truncation and copy over it moves.  Each address may be null.  0,
 * or -1 for a descriptor that is not open or not a regular file. */
QORV_FILE_API int32_t eXDIOFileId(int32_t fd, uint64_t *volume, uint64_t *index, int64_t *modified);

/* A path under which nXDIOOpen (mode 0) opens the very file fd has open,
 * whatever is renamed over its name meanwhile, for as long as fd stays
 * open: "/proc/self/fd/N" on Linux, when /proc is mounted.  Its length,
 * with the path NUL-terminated in buf; -1 where the system has no such
 * path (Windows, or no /proc), for a bad descriptor or when buf is too
 * small (size 64 is enough). */
QORV_FILE_API int32_t nXDIOReopenPath(int32_t fd, char *buf, int32_t size);

/* Write combining on a regular file open for writing: with bytes > 0,
 * writes through fd that continue one another are gathered in a buffer of
 * that many bytes (at most 2^30) and reach the file in writes of that size
 * (a write that does not continue the gathered bytes, or does not fit,
 * sends them first; one as large as the buffer goes straight to the
 * system); 0 turns it off.  Gathered bytes reach the file, and so the reads
 * of other descriptors and processes, at the next nXDIOFlush, nXDIOSync,
 * read or seek to the end through fd, and nXDIOClose; a read through fd
 * sees them.  A gathered write that fails makes that call fail and every
 * later write and flush through fd fail too (so nothing written after the
 * loss, such as a header counting the lost bytes, reaches the file); close
 * then reports it.  A process that dies loses what was gathered.  0, or -1
 * (not open, read-only, not a regular file, no memory, or a failed write of
 * what was gathered before). */
QORV_FILE_API int32_t nXDIOBuffer(int32_t fd, int32_t bytes);

/* Write what fd has gathered.  0, or -1 (not open, or a gathered write
 * failed, now or before). */
QORV_FILE_API int32_t nXDIOFlush(int32_t fd);

/* Write what fd has gathered and have the file's data on the device before
 * returning (fdatasync; FlushFileBuffers on Windows).  0 or -1. */
QORV_FILE_API int32_t nXDIOSync(int32_t fd);

/* Have the names last made or renamed in the folder at path on the device
 * (POSIX: fsync of the folder; nothing to do on Windows).  0 or -1. */
QORV_FILE_API int32_t nXDIOSyncFolder(const char *path);

/* Told of the bytes that a read through a descriptor delivered
 * (eXDIOTapReads): n > 0 bytes at bytes (the reader's buffer as the read
 * filled it), which the file holds at offset at. */
typedef void (*XDIOTap)(void *ctx, int32_t at, const void *bytes, int32_t n);

/* From now on, tell tap(ctx, ...) of every read through fd that delivers
 * bytes, after the read and before it returns to its caller, until the tap
 * is set again (null: none).  For a library that must see what another one
 * reads through a descriptor it opened: the set library gathers a set's
 * findings while the core sets up a shard, instead of reading the shard a
 * second time.  The tap must not use fd.  While a tap is set, fd is served
 * without a mapping (from the read-ahead buffer or the system; a mapping
 * made before is dropped); once it is removed, the file is mapped again as
 * usual (at the next read out of sequence; on Windows at once).  Regular
 * files only.  0, or -1 (fd not open, or not a regular file). */
QORV_FILE_API int32_t eXDIOTapReads(int32_t fd, XDIOTap tap, void *ctx);

/* Move to offset from origin 0 (start), 1 (current) or 2 (end) and return the
 * new position.  A target outside 0 to 2^31 - 1, or a bad origin, is refused
 * with -1 and the position is left as it was. */
QORV_FILE_API int32_t lXDIOSeek(int32_t fd, int32_t offset, int32_t origin);

#ifdef __cplusplus
}
#endif

#endif /* QORV_FILE_H */
