// The file access service.  Each descriptor keeps its own position, so a seek
// is bookkeeping.  A regular file opened for reading is read in sequence
// from its start through a read-ahead buffer, and mapped at the first read
// elsewhere and served by copying out of the mapping, under a guard that
// turns a copy meeting a page the file lost into a read from the system; a
// copy that the bytes after it do not show to lie in the file is checked
// against the file's size.  Other regular files are read and written at the
// kept position, small sequential reads through a read-ahead buffer.
// Descriptors of one file share counters of writes and truncations, against
// which buffers and mappings are checked before they serve.  Pipes and
// devices keep the system's own position and calls.  nXDIOOpenIn opens files
// beneath a folder (file_open_in_*.cpp).
#include "qorv_file.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "file_descriptor.h"
#include "file_guard.h"
#include "file_native.h"
#include "file_shared.h"
#include "file_table.h"

namespace qorv_file {

namespace {

constexpr int64_t kMaxPosition = INT32_MAX;
// Linux moves at most 0x7ffff000 bytes per call; asking for less keeps every
// request well inside what each platform's call accepts.
constexpr int32_t kMaxChunk = 1 << 30;
// Mappings beyond what a position and a count can reach are never read.
constexpr int64_t kMaxMapped = int64_t{1} << 32;
// From this size on a read goes to the system even where the file is mapped:
// the system copies a large request faster than the faults that a first pass
// over the mapping takes.
constexpr int32_t kDirectRead = 256 << 10;
// The system's copy of a large read runs 2.5 to 4 times slower when the
// destination lies 1 to 31 bytes past the source modulo 4 KB (the copy's
// stores alias its next loads; measured on x86-64 servers).
// Such reads pass through a buffer placed half a page away from both.
constexpr int32_t kBounceFrom = 1 << 20;
constexpr int32_t kBounceBytes = 256 << 10;
constexpr uintptr_t kPage = 4096;
constexpr int32_t kAheadBytes = 64 << 10;
constexpr int32_t kSmallRead = kAheadBytes / 4;
// A read-ahead buffer serves for this long after its fill (by the tick
// clock), so that bytes another process has since cut away or rewritten are
// given out for a bounded time only.
constexpr int64_t kAheadFresh = 10 * 1000 * 1000;
// The bytes after a copy out of a mapping that tell it lies wholly in the file.
constexpr int64_t kProbeBytes = 8;
// Reads in sequence (see Descriptor::runFrom) go through the read-ahead
// buffer, also where the file is mapped, once the run holds this many
// bytes: the system then reads ahead of the pass, which the mapping, read
// at random places, is told not to do.  A record read in two parts is no run.
constexpr int64_t kRunBytes = 16 << 10;

// Mapping can be turned off; it is used only where a read of a page that a
// truncation took away can be caught.
bool mappingAllowed() {
  static const bool allowed = [] {
    const char *off = std::getenv("QORV_FILE_NO_MMAP");
    return off == nullptr || off[0] == '\0' || std::strcmp(off, "0") == 0;
  }();
  return allowed && guardInstalled();
}

// Reads at d.pos straight from the system until n bytes, the end or an error.
int32_t readDirect(Descriptor &d, unsigned char *p, int32_t n) {
  int32_t done = 0;
  while (done < n) {
    const int32_t want = n - done < kMaxChunk ? n - done : kMaxChunk;
    const int64_t got = nativeReadAt(d.file, p + done, want, d.pos);
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<int32_t>(got);
    d.pos += got;
  }
  return done;
}

bool copyWouldAlias(const unsigned char *to, int64_t from) {
  const uintptr_t gap = (reinterpret_cast<uintptr_t>(to) - static_cast<uintptr_t>(from)) & (kPage - 1);
  return gap != 0 && gap < 32;
}

// readDirect through a bounce buffer that sits half a page from p modulo a
// page, so that neither the system's copy nor the one out of the buffer
// aliases.  Without memory for the buffer the read goes direct.
int32_t readBounced(Descriptor &d, unsigned char *p, int32_t n) {
  auto *raw = new (std::nothrow) unsigned char[kBounceBytes + kPage];
  if (raw == nullptr) return readDirect(d, p, n);
  const uintptr_t shift = (reinterpret_cast<uintptr_t>(p) + kPage / 2 - reinterpret_cast<uintptr_t>(raw)) & (kPage - 1);
  unsigned char *bounce = raw + shift;
  int32_t done = 0;
  while (done < n) {
    const int32_t want = n - done < kBounceBytes ? n - done : kBounceBytes;
    const int64_t got = nativeReadAt(d.file, bounce, want, d.pos);
    if (got < 0) {
      done = -1;
      break;
    }
    if (got == 0) break;
    std::memcpy(p + done, bounce, static_cast<size_t>(got));
    done += static_cast<int32_t>(got);
    d.pos += got;
  }
  delete[] raw;
  return done;
}

// Serves what the buffer holds at d.pos, unless a write through any
// descriptor of the file may have changed it since it was filled.
int32_t readAhead(Descriptor &d, unsigned char *p, int32_t n) {
  if (!d.inAhead(d.pos)) return 0;
  if (d.aheadWrites != d.shared->writes.load(std::memory_order_acquire) ||
      nativeTickNanos() - d.aheadFilledAt >= kAheadFresh) {
    d.dropAhead();
    return 0;
  }
  const int64_t held = d.aheadAt + d.aheadBytes - d.pos;
  const int32_t k = n < held ? n : static_cast<int32_t>(held);
  std::memcpy(p, d.ahead + (d.pos - d.aheadAt), static_cast<size_t>(k));
  d.pos += k;
  return k;
}

// Refills the buffer from d.pos; false when it cannot (no memory, an error
// or the end of the file), leaving the read to go direct.
bool fillAhead(Descriptor &d) {
  if (d.ahead == nullptr && (d.ahead = new (std::nothrow) unsigned char[kAheadBytes]) == nullptr) return false;
  d.dropAhead();
  // Counted before the read: a write that ends meanwhile makes the buffer stale.
  const uint64_t writes = d.shared->writes.load(std::memory_order_acquire);
  const int64_t got = nativeReadAt(d.file, d.ahead, kAheadBytes, d.pos);
  if (got <= 0) return false;
  d.aheadAt = d.pos;
  d.aheadBytes = static_cast<int32_t>(got);
  d.aheadWrites = writes;
  d.aheadFilledAt = nativeTickNanos();
  return true;
}

void mapForReading(Descriptor &d) {
  if (!mappingAllowed()) return;
  d.viewCuts = d.shared->cuts.load(std::memory_order_acquire);
  int64_t size = nativeSize(d.file);
  if (size <= 0) return;  // nothing to map; reads go to the system
  if (size > kMaxMapped) size = kMaxMapped;
  d.view = nativeMap(d.file, size);
  if (d.view == nullptr) return;
  d.viewBytes = size;
  // The mapping serves the reads out of sequence: a miss reads the pages it
  // needs, not the megabytes around them that the system reads by default.
  nativeAdvise(d.view, size, true);
  d.viewRandom = true;
}

void dropView(Descriptor &d) {
  if (d.view != nullptr) nativeUnmap(d.view, d.viewBytes);
  d.view = nullptr;
  d.viewBytes = 0;
}

int32_t readPositional(Descriptor &d, unsigned char *p, int32_t n);
int32_t flushWrites(Descriptor &d);

// The request of n bytes at d.pos read from the system once the view no
// longer shows the file (cut or changed under it): the view and the buffer
// (filled before the change) are dropped, and the file mapped again at the
// length it has now.
int32_t readAfresh(Descriptor &d, unsigned char *p, int32_t n) {
  dropView(d);
  d.dropAhead();
  const int32_t got = readPositional(d, p, n);
  mapForReading(d);
  return got;
}

// A copy of `copied` bytes out of the view, the position already moved past
// them, met a page that the file no longer has.
__attribute__((noinline)) int32_t readLost(unsigned char *p, int32_t n, int32_t copied) {
  Descriptor &d = *guardTakeLoss();
  d.pos -= copied;
  return readAfresh(d, p, n);
}

// A copy of n bytes out of the view, the position moved past them, whose
// next 8 bytes in the mapping are zeros, or which ends within 8 bytes of the
// mapped length: it lies wholly in the file only if the file's size, asked
// of the system, says so.  Otherwise the file was cut before the copy's
// end (the copy may hold zeros in place of what was cut): the request is
// read afresh, and the system gives what the file holds now (a short read).
__attribute__((noinline)) int32_t readUnproven(Descriptor &d, unsigned char *p, int32_t n) {
  if (nativeSize(d.file) >= d.pos) return n;
  d.pos -= n;
  return readAfresh(d, p, n);
}

// The fast path's read of n bytes out of the view (the position moved past
// them) that guardedCopyIfFollowed did not copy: zeros follow it.
__attribute__((noinline)) int32_t readFollowedByZeros(Descriptor &d, unsigned char *p, int32_t n) {
  if (!guardedCopy(&d, p, d.view + (d.pos - n), static_cast<size_t>(n))) return readLost(p, n, n);
  return readUnproven(d, p, n);
}

// Whether a read at d.pos continues the last one (starts at most kNearGap
// bytes after its end).
inline bool continuesLastRead(const Descriptor &d) {
  return static_cast<uint64_t>(d.pos - d.lastReadEnd) <= static_cast<uint64_t>(kNearGap);
}

int32_t readPositional(Descriptor &d, unsigned char *p, int32_t n) {
  int32_t done = 0;
  if (d.wbufBytes > 0 && flushWrites(d) != 0) return -1;  // a read sees the writes before it
  const bool continues = continuesLastRead(d);
  // The fast paths serve reads away from the last one without a note of
  // it: a read continues the run only where the last read was this path's.
  if (!continues || d.lastReadEnd != d.runEnd) d.runFrom = d.pos;
  const bool inSequence = continues && d.pos - d.runFrom >= kRunBytes;
  if (d.mapLater && d.tap == nullptr && !continues) {
    // Reads in sequence (a set-up's pass) go through the buffer, which costs
    // no page faults, leaves no pages mapped and no unmapping at close; the
    // first read elsewhere (a draw) maps the file.
    d.mapLater = false;
    mapForReading(d);
  }
  if (d.view != nullptr && !d.viewCurrent()) {
    // Cut short through another descriptor: map what the file holds now.
    dropView(d);
    mapForReading(d);
  }
  if (d.view != nullptr && !inSequence) {
    if (n < kDirectRead && d.pos < d.viewBytes) {
      const int64_t held = d.viewBytes - d.pos;
      done = n < held ? n : static_cast<int32_t>(held);
      const unsigned char *from = d.view + d.pos;
      const bool probe = d.pos + done + kProbeBytes <= d.viewBytes;
      d.pos += done;
      uint64_t after = 0;
      if (!guardedCopyProbed(&d, p, from, static_cast<size_t>(done), probe, &after)) return readLost(p, n, done);
      if (done == n && after == 0) {
        d.lastReadEnd = d.runEnd = d.pos;
        return readUnproven(d, p, n);
      }
    }
  } else if (inSequence) {
    // The buffer serves reads in sequence only: a read elsewhere (a draw)
    // goes to the system, which gives what the file holds now.
    done = readAhead(d, p, n);
    if (done < n && n - done <= kSmallRead && fillAhead(d)) done += readAhead(d, p + done, n - done);
  }
  // What the mapping or the buffer could not give: a large request, or bytes
  // past the mapped length (the file has grown since it was opened).
  if (done < n) {
    const bool bounce = n - done >= kBounceFrom && copyWouldAlias(p + done, d.pos);
    const int32_t more = bounce ? readBounced(d, p + done, n - done) : readDirect(d, p + done, n - done);
    if (more < 0) return -1;
    done += more;
  }
  d.lastReadEnd = d.runEnd = d.pos;
  return done;
}

// The combined writes held, written at their offsets.  0, or -1 when a
// write fails: the descriptor then refuses every later write, so that
// nothing written after the loss (a dataset's header with counts of
// records the file does not hold) can reach the file.
int32_t flushWrites(Descriptor &d) {
  int32_t done = 0;
  while (done < d.wbufBytes && !d.writeFailed) {
    const int64_t put = nativeWriteAt(d.file, d.wbuf + done, d.wbufBytes - done, d.wbufAt + done);
    if (put <= 0) d.writeFailed = true;
    else done += static_cast<int32_t>(put);
  }
  if (d.wbufBytes > 0) sharedFileWritten(d.shared);  // also after a failure: part may have been written
  d.wbufBytes = 0;
  return d.writeFailed ? -1 : 0;
}

int32_t writePositional(Descriptor &d, const unsigned char *p, int32_t n) {
  d.dropAhead();
  d.lastReadEnd = kNoRead;
  if (d.writeFailed) return -1;
  if (d.wbufCap > 0) {
    // Continuing the held bytes, and room left: gathered.
    if (d.wbufBytes > 0 && d.pos == d.wbufAt + d.wbufBytes && n <= d.wbufCap - d.wbufBytes) {
      std::memcpy(d.wbuf + d.wbufBytes, p, static_cast<size_t>(n));
      d.wbufBytes += n;
      d.pos += n;
      return n;
    }
    if (flushWrites(d) != 0) return -1;
    if (n < d.wbufCap) {
      std::memcpy(d.wbuf, p, static_cast<size_t>(n));
      d.wbufAt = d.pos;
      d.wbufBytes = n;
      d.pos += n;
      return n;
    }
  }
  int32_t done = 0;
  while (done < n) {
    const int32_t want = n - done < kMaxChunk ? n - done : kMaxChunk;
    const int64_t put = nativeWriteAt(d.file, p + done, want, d.pos);
    if (put <= 0) {  // an error, or no progress: the device is full
      done = -1;
      break;
    }
    done += static_cast<int32_t>(put);
    d.pos += put;
  }
  sharedFileWritten(d.shared);  // also after a failure: part may have been written
  return done;
}

// Pipes and devices: the system's position and one call per piece.
int32_t readStream(Descriptor &d, unsigned char *p, int32_t n) {
  int32_t done = 0;
  while (done < n) {
    const int32_t want = n - done < kMaxChunk ? n - done : kMaxChunk;
    const int64_t got = nativeRead(d.file, p + done, want);
    if (got < 0) return -1;
    if (got == 0) break;  // end of file
    done += static_cast<int32_t>(got);
  }
  return done;
}

int32_t writeStream(Descriptor &d, const unsigned char *p, int32_t n) {
  int32_t done = 0;
  while (done < n) {
    const int32_t want = n - done < kMaxChunk ? n - done : kMaxChunk;
    const int64_t put = nativeWrite(d.file, p + done, want);
    if (put <= 0) return -1;
    done += static_cast<int32_t>(put);
  }
  return done;
}

// Writes what is held, unmaps, frees the buffers and closes the file; false
// when a held write or the close fails.
bool release(Descriptor *d) {
  const bool written = !d->file.positional || flushWrites(*d) == 0;
  dropView(*d);
  delete[] d->ahead;
  delete[] d->wbuf;
  if (d->shared != nullptr) sharedFileClosed(d->shared);
  return nativeClose(&d->file) && written;
}

int32_t seekPositional(Descriptor &d, int32_t offset, int32_t origin) {
  int64_t base;
  switch (origin) {
    case XDIO_SEEK_SET: base = 0; break;
    case XDIO_SEEK_CUR: base = d.pos; break;
    case XDIO_SEEK_END:  // grown through other descriptors too, and by what this one holds
      if (d.wbufBytes > 0 && flushWrites(d) != 0) return -1;
      base = nativeSize(d.file);
      break;
    default: return -1;
  }
  if (base < 0) return -1;
  const int64_t target = base + offset;
  if (target < 0 || target > kMaxPosition) return -1;
  if (!d.inAhead(target)) d.dropAhead();
  d.pos = target;
  return static_cast<int32_t>(target);
}

int32_t seekStream(Descriptor &d, int32_t offset, int32_t origin) {
  int64_t base;
  switch (origin) {
    case XDIO_SEEK_SET: base = 0; break;
    case XDIO_SEEK_CUR: base = nativeSeek(d.file, 0, SEEK_CUR); break;
    case XDIO_SEEK_END: base = nativeSize(d.file); break;
    default: return -1;
  }
  if (base < 0) return -1;
  const int64_t target = base + offset;
  if (target < 0 || target > kMaxPosition) return -1;
  // A position query (offset 0 from the current position) needs no move.
  if (!(origin == XDIO_SEEK_CUR && offset == 0) && nativeSeek(d.file, target, SEEK_SET) < 0) return -1;
  return static_cast<int32_t>(target);
}

// readPositional for a read that neither the buffer nor sequential reading
// can serve: the system's transfer at the position, continued if short.
// Not inlined, so that the mapped fast path in nXDIORead keeps no frame.
__attribute__((noinline)) int32_t readAway(Descriptor &d, unsigned char *p, int32_t n) {
  const int64_t got = nativeReadAt(d.file, p, n, d.pos);
  if (got < 0) return -1;
  d.pos += got;
  int32_t done = static_cast<int32_t>(got);
  if (done < n && got > 0) {
    const int32_t more = readDirect(d, p + done, n - done);
    if (more < 0) return -1;
    done += more;
  }
  d.lastReadEnd = d.pos;
  if (d.tap != nullptr && done > 0) d.tap(d.tapCtx, static_cast<int32_t>(d.pos - done), p, done);
  return done;
}

// The general read and seek, apart from the exported functions' fast paths
// so that those stay free of the calls and saved registers these need.
__attribute__((noinline)) int32_t readAny(int32_t fd, void *buf, int32_t n) {
  Descriptor *d = tableFind(fd);
  if (d == nullptr || n < 0 || (buf == nullptr && n > 0)) return -1;
  if (n == 0) return 0;
  auto *p = static_cast<unsigned char *>(buf);
  if (!d->file.positional) return readStream(*d, p, n);
  const int64_t at = d->pos;
  const int32_t done = readPositional(*d, p, n);
  if (d->tap != nullptr && done > 0) d->tap(d->tapCtx, static_cast<int32_t>(at), p, done);
  return done;
}

__attribute__((noinline)) int32_t seekAny(int32_t fd, int32_t offset, int32_t origin) {
  Descriptor *d = tableFind(fd);
  if (d == nullptr) return -1;
  return d->file.positional ? seekPositional(*d, offset, origin) : seekStream(*d, offset, origin);
}

// ---- Batches: many records at given positions in one call ----------------

// How nXDIOReadBatch lays out what it reads: bytes [0, split) of record i
// at head + slot * split, [split, n) at tail + slot * (n - split).
struct Batch {
  const int64_t *positions;
  const int32_t *slots;  // null: slot i for record i
  int32_t count, n, split;
  unsigned char *head, *tail;
  int64_t slot(int32_t i) const { return slots != nullptr ? slots[i] : i; }
  unsigned char *headOf(int32_t i) const { return head + slot(i) * split; }
  unsigned char *tailOf(int32_t i) const { return tail + slot(i) * (n - split); }
};

// Records whose lines are fetched ahead of the copy out of a mapping, and
// how much of each: the copy of a record at a random place of a large
// file waits for memory, and the processor starts few such waits of its
// own between one record and the next.
constexpr int32_t kFetchAhead = 8;
constexpr int32_t kFetchBytes = 2048;
// A batch that took longer than this waited for the device (a copy out
// of memory takes a fraction of a microsecond a record, a read of a page
// from the device tens of microseconds or more; the batch's own allowance
// covers a check of the size or a thread switch): the next batches are
// read from the system, asking first which records it holds.
constexpr int64_t kSlowRecordNanos = 4000;
constexpr int64_t kSlowBatchNanos = 50000;
// Records read together: the ones the system does not hold are asked for
// all at once before any is waited for.
constexpr int32_t kBatchChunk = 64;

// Whether the system tells reads it would have to wait for (RWF_NOWAIT);
// cleared for the process once it says it cannot.
std::atomic<bool> gNoWaitWorks{true};

inline void fetchRecord(const unsigned char *p, int32_t n) {
  const int32_t k = n < kFetchBytes ? n : kFetchBytes;
  for (int32_t at = 0; at < k; at += 64) __builtin_prefetch(p + at);
  __builtin_prefetch(p + k - 1);
}

// The batch copied out of d's view, and the 8 bytes after the record that
// ends last read into *after when the view holds them (else 0).  False when
// a page of the view was gone.
bool copyBatch(Descriptor &d, const Batch &b, int64_t maxEnd, uint64_t *after) {
  const unsigned char *view = d.view;
  const bool probe = maxEnd + kProbeBytes <= d.viewBytes;
  return guardedRun(&d, [&] {
    const int32_t ahead = b.count < kFetchAhead ? b.count : kFetchAhead;
    for (int32_t i = 0; i < ahead; ++i) fetchRecord(view + b.positions[i], b.n);
    for (int32_t i = 0; i < b.count; ++i) {
      if (i + ahead < b.count) fetchRecord(view + b.positions[i + ahead], b.n);
      const unsigned char *from = view + b.positions[i];
      if (b.split > 0) std::memcpy(b.headOf(i), from, static_cast<size_t>(b.split));
      if (b.n > b.split) std::memcpy(b.tailOf(i), from + b.split, static_cast<size_t>(b.n - b.split));
    }
    uint64_t next = 0;
    if (probe) std::memcpy(&next, view + maxEnd, sizeof next);
    *after = next;
  });
}

// Record i of the batch read from the system until it is whole, the end of
// the file or an error: bytes read, or -1.
int64_t readRecordAt(const Descriptor &d, const Batch &b, int32_t i) {
  unsigned char *h = b.headOf(i), *t = b.n > b.split ? b.tailOf(i) : nullptr;
  int64_t done = 0;
  while (done < b.n) {
    const bool inHead = done < b.split;
    unsigned char *first = inHead ? h + done : t + (done - b.split);
    const int32_t firstBytes = static_cast<int32_t>(inHead ? b.split - done : b.n - done);
    const int32_t secondBytes = inHead ? b.n - b.split : 0;
    const int64_t got = nativeReadPairAt(d.file, first, firstBytes, t, secondBytes, b.positions[i] + done, false);
    if (got < 0) return -1;
    if (got == 0) break;
    done += got;
  }
  return done;
}

// Whether records from to to - 1 of the batch follow one another in the
// file (each starts at most kNearGap bytes after the one before ends): a
// pass in file order, which the system reads ahead of by itself.
bool inFileOrder(const Batch &b, int32_t from, int32_t to) {
  // In unsigned arithmetic: the positions are not checked yet.
  for (int32_t i = from + 1; i < to; ++i)
    if (static_cast<uint64_t>(b.positions[i]) - static_cast<uint64_t>(b.positions[i - 1]) -
            static_cast<uint64_t>(b.n) >
        static_cast<uint64_t>(kNearGap))
      return false;
  return true;
}

// The batch read from the system.  With probe, kBatchChunk records at a
// time: each one asked for without waiting first, then those the system
// would have waited for read, all asked for at once first unless the
// records follow one another in the file (the system's read-ahead then
// serves them); *missed counts them, *shuffled tells whether a chunk did
// not follow file order.  Otherwise one read each.  count, or the index of
// the first record not read whole.
int32_t readBatchAt(const Descriptor &d, const Batch &b, bool probe, int32_t *missed, bool *shuffled) {
  for (int32_t from = 0; from < b.count; from += kBatchChunk) {
    const int32_t to = b.count - from < kBatchChunk ? b.count : from + kBatchChunk;
    int32_t wait[kBatchChunk];
    int32_t waits = 0;
    int32_t bad = -1;  // the first record that cannot be in the file
    const bool noWait = probe && gNoWaitWorks.load(std::memory_order_relaxed);
    const bool together = noWait && !inFileOrder(b, from, to);
    *shuffled = *shuffled || together;
    for (int32_t i = from; i < to; ++i) {
      const int64_t at = b.positions[i];
      if (at < 0 || at > kMaxPosition - b.n) {
        bad = i;
        break;
      }
      int64_t got = kNotHeld;
      if (noWait) {
        got = nativeReadPairAt(d.file, b.headOf(i), b.split, b.n > b.split ? b.tailOf(i) : nullptr,
                               b.n - b.split, at, true);
        if (got == kNoWaitUnknown) gNoWaitWorks.store(false, std::memory_order_relaxed);
      }
      // Anything short of the whole record (not held, partly held, the end
      // of the file, an error) is read again, waiting, below.
      if (got != b.n) wait[waits++] = i;
    }
    if (noWait) *missed += waits;
    if (together)
      for (int32_t k = 0; k < waits; ++k) nativeWillNeed(d.file, b.positions[wait[k]], b.n);
    for (int32_t k = 0; k < waits; ++k)
      if (readRecordAt(d, b, wait[k]) != b.n) return wait[k];
    if (bad >= 0) return bad;
  }
  return b.count;
}

// The access hint of d's view: at random places (what the view serves),
// or in file order (batches of a pass over a file not in memory, which the
// system then reads ahead of).
void adviseView(Descriptor &d, bool random) {
  if (d.viewRandom == random) return;
  nativeAdvise(d.view, d.viewBytes, random);
  d.viewRandom = random;
}

// Whether a batch of count records that began at start took long enough
// to have waited for the device.
bool waitedForDevice(std::chrono::steady_clock::time_point start, int32_t count) {
  const auto took = std::chrono::steady_clock::now() - start;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(took).count() >
         kSlowBatchNanos + kSlowRecordNanos * static_cast<int64_t>(count);
}

// The batch of a tapped descriptor: read from the system (no mapping while
// a tap is set), the tap told of each record read whole.
int32_t readBatchTapped(Descriptor &d, const Batch &b) {
  int32_t missed = 0;
  bool shuffled = false;
  const int32_t got = readBatchAt(d, b, false, &missed, &shuffled);
  for (int32_t i = 0; i < got; ++i) {
    const auto at = static_cast<int32_t>(b.positions[i]);
    if (b.split > 0) d.tap(d.tapCtx, at, b.headOf(i), b.split);
    if (b.n > b.split) d.tap(d.tapCtx, at + b.split, b.tailOf(i), b.n - b.split);
  }
  return got;
}

int32_t readBatch(Descriptor &d, const Batch &b) {
  if (d.wbufBytes > 0 && flushWrites(d) != 0) return 0;  // a read sees the writes before it
  if (d.tap != nullptr) return readBatchTapped(d, b);
  if (d.mapLater) {
    d.mapLater = false;
    mapForReading(d);
  }
  if (d.view != nullptr && !d.viewCurrent()) {
    dropView(d);
    mapForReading(d);
  }
  int32_t missed = 0;
  // A pass in file order, where the file is not in memory, stays on the
  // mapping, hinted to be read as the system reads by default (ahead of
  // the faults) while the pass lasts.
  const bool ordered = d.view != nullptr && d.batchCold && inFileOrder(b, 0, b.count);
  if (d.view != nullptr && (!d.batchCold || ordered)) {
    int64_t lo = 0, hi = 0;
    for (int32_t i = 0; i < b.count; ++i) {
      const int64_t at = b.positions[i];
      lo = at < lo ? at : lo;
      hi = at > hi ? at : hi;
    }
    // Every record inside the view (else the file grew since it was mapped,
    // or a record lies past its end: the system tells which).
    if (lo >= 0 && hi <= d.viewBytes - b.n) {
      const int64_t maxEnd = hi + b.n;
      adviseView(d, !ordered);
      const auto start = std::chrono::steady_clock::now();
      uint64_t after = 0;
      const bool copied = copyBatch(d, b, maxEnd, &after);
      if (copied && (after != 0 || nativeSize(d.file) >= maxEnd)) {
        if (!ordered) d.batchCold = waitedForDevice(start, b.count);
        return b.count;
      }
      // A page was gone, or the file no longer covers the records: cut
      // short meanwhile.  The system gives what it holds now.
      if (!copied) guardTakeLoss();
      dropView(d);
      d.dropAhead();
      bool shuffled = false;
      const int32_t got = readBatchAt(d, b, false, &missed, &shuffled);
      mapForReading(d);
      return got;
    }
  }
  bool shuffled = false;
  if (!d.batchCold) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t got = readBatchAt(d, b, false, &missed, &shuffled);
    d.batchCold = waitedForDevice(start, b.count);
    return got;
  }
  if (d.view != nullptr) adviseView(d, true);  // after a pass in file order
  const int32_t got = readBatchAt(d, b, true, &missed, &shuffled);
  // Back to plain reads, and to the mapping, once the system holds (nearly)
  // the whole of a batch at random places.  (Of a pass in file order it
  // holds what it has read ahead: that tells nothing of the rest.)
  if (got == b.count && shuffled && missed * 32 <= b.count) d.batchCold = false;
  return got;
}

// The opened file d as descriptor of mode: its shared record, its mapping
// plan, its slot in the table.  The descriptor, or -1 (d released).
int32_t keep(Descriptor &d, int32_t mode) {
  d.readOnly = mode == XDIO_OPEN_READ;
  if (d.file.positional) {
    d.shared = sharedFileOpened(d.file.volume, d.file.index);
    if (mode == XDIO_OPEN_CREATE) sharedFileCut(d.shared);
    if (d.readOnly) {
      // Reading from the start is reading in sequence.
      d.lastReadEnd = d.runEnd = 0;
      d.runFrom = -kRunBytes;
    }
#if defined(_WIN32)
    // Mapped at once: Windows then refuses to cut the file while it is open.
    if (d.readOnly) mapForReading(d);
#else
    if (d.readOnly && mappingAllowed()) d.mapLater = true;
#endif
  }
  const int32_t fd = tableInsert(d);
  if (fd < 0) release(&d);
  return fd;
}

}  // namespace

}  // namespace qorv_file

using qorv_file::Descriptor;


extern "C" {

int32_t nXDIOOpen(const char *path, int32_t mode, int32_t reserved) {
  (void)reserved;
  if (path == nullptr || mode < XDIO_OPEN_READ || mode > XDIO_OPEN_CREATE) return -1;
  Descriptor d;
  if (!qorv_file::nativeOpen(path, mode, &d.file)) return -1;
  return qorv_file::keep(d, mode);
}

int32_t nXDIOOpenIn(const char *folder, const char *relative, int32_t flags) {
  if (relative == nullptr || (flags & ~(XDIO_IN_LINKS_OUT | XDIO_IN_WALK)) != 0) return XDIO_IN_CANNOT_OPEN;
  Descriptor d;
  const int32_t rc =
      qorv_file::nativeOpenIn(folder != nullptr ? folder : "", relative, flags, (flags & XDIO_IN_WALK) != 0, &d.file);
  if (rc != 0) return rc;
  const int32_t fd = qorv_file::keep(d, XDIO_OPEN_READ);
  return fd >= 0 ? fd : XDIO_IN_CANNOT_OPEN;
}

int32_t eXDIOFileId(int32_t fd, uint64_t *volume, uint64_t *index, int64_t *modified) {
  Descriptor *d = qorv_file::tableFind(fd);
  if (d == nullptr || !d->file.positional) return -1;
  const int64_t when = qorv_file::nativeModified(d->file);
  if (when == INT64_MIN) return -1;
  if (volume != nullptr) *volume = d->file.volume;
  if (index != nullptr) *index = d->file.index;
  if (modified != nullptr) *modified = when;
  return 0;
}

int32_t nXDIOReopenPath(int32_t fd, char *buf, int32_t size) {
  Descriptor *d = qorv_file::tableFind(fd);
  if (d == nullptr || buf == nullptr || size <= 0 || !d->file.positional) return -1;
  return qorv_file::nativeReopenPath(d->file, buf, size);
}

int32_t eXDIOTapReads(int32_t fd, XDIOTap tap, void *ctx) {
  Descriptor *d = qorv_file::tableFind(fd);
  if (d == nullptr || !d->file.positional) return -1;
  const bool mapped = d->view != nullptr;
  (void)mapped;  // Windows maps again at removal, whatever was mapped before
  d->tap = tap;
  d->tapCtx = tap != nullptr ? ctx : nullptr;
  if (tap != nullptr) {
    // The mapped fast path tells no tap: a tapped descriptor keeps no view.
    qorv_file::dropView(*d);
#if !defined(_WIN32)
    if (mapped && d->readOnly) d->mapLater = true;  // mapped again at a read out of sequence
#endif
    return 0;
  }
#if defined(_WIN32)
  if (d->readOnly && d->view == nullptr) qorv_file::mapForReading(*d);  // as at open
#endif
  return 0;
}

int32_t nXDIOClose(int32_t fd) {
  Descriptor d;
  if (!qorv_file::tableRemove(fd, &d)) return -1;
  return qorv_file::release(&d) ? 0 : -1;
}

int32_t nXDIORead(int32_t fd, void *buf, int32_t n) {
  Descriptor *d = qorv_file::tableFindFirst(fd);
  // A small read away from the last one that a current mapping holds in
  // full (a record, in a training loop) is one guarded copy: what
  // readPositional does, without its other tests, and with no call before
  // it, since a draw's cost is mostly its length.  A non-zero byte among
  // the 8 after it shows that the file still extends past its end;
  // otherwise the system's size decides.  (A read that ends within those 8
  // bytes of the mapped length, the last record, and reads that continue
  // the last one, which may be a pass in sequence, take the general path.)
  if (d != nullptr && d->view != nullptr && buf != nullptr && n > 0 && n < qorv_file::kDirectRead &&
      d->pos <= d->viewBytes - n - qorv_file::kProbeBytes && d->viewCurrent() &&
      static_cast<uint64_t>(d->pos - d->lastReadEnd) > static_cast<uint64_t>(qorv_file::kNearGap)) {
    const unsigned char *from = d->view + d->pos;
    d->pos += n;
    d->lastReadEnd = d->pos;
    const int copied = qorv_file::guardedCopyIfFollowed(d, buf, from, static_cast<size_t>(n));
    if (__builtin_expect(copied > 0, 1)) return n;
    if (copied == 0) return qorv_file::readLost(static_cast<unsigned char *>(buf), n, n);
    return qorv_file::readFollowedByZeros(*d, static_cast<unsigned char *>(buf), n);
  }
  // Without a mapping, a read away from the last one is one system read at
  // the position, as readPositional would make it.
  if (d != nullptr && d->view == nullptr && !d->mapLater && d->file.positional && buf != nullptr && n > 0 &&
      n < qorv_file::kDirectRead &&
      static_cast<uint64_t>(d->pos - d->lastReadEnd) > static_cast<uint64_t>(qorv_file::kNearGap))
    return qorv_file::readAway(*d, static_cast<unsigned char *>(buf), n);
  return qorv_file::readAny(fd, buf, n);
}

int32_t nXDIOReadBatch(int32_t fd, const int64_t *positions, const int32_t *slots, int32_t count, int32_t n,
                       int32_t split, void *head, void *tail) {
  Descriptor *d = qorv_file::tableFind(fd);
  if (d == nullptr || !d->file.positional || count < 0 || n < 0 || split < 0 || split > n) return -1;
  if (count > 0 && (positions == nullptr || (split > 0 && head == nullptr) || (n > split && tail == nullptr)))
    return -1;
  if (count == 0 || n == 0) return count;
  const qorv_file::Batch b{positions, slots, count, n, split, static_cast<unsigned char *>(head),
                           static_cast<unsigned char *>(tail)};
  return qorv_file::readBatch(*d, b);
}

int32_t nXDIOWrite(int32_t fd, const void *buf, int32_t n) {
  Descriptor *d = qorv_file::tableFind(fd);
  if (d == nullptr || n < 0 || (buf == nullptr && n > 0)) return -1;
  if (n == 0) return 0;
  if (d->readOnly) return -1;
  const auto *p = static_cast<const unsigned char *>(buf);
  return d->file.positional ? qorv_file::writePositional(*d, p, n) : qorv_file::writeStream(*d, p, n);
}

int32_t nXDIOBuffer(int32_t fd, int32_t bytes) {
  Descriptor *d = qorv_file::tableFind(fd);
  if (d == nullptr || d->readOnly || !d->file.positional || bytes < 0) return -1;
  if (qorv_file::flushWrites(*d) != 0) return -1;
  if (bytes > qorv_file::kMaxChunk) bytes = qorv_file::kMaxChunk;
  if (bytes > 0 && bytes != d->wbufCap) {
    auto *fresh = new (std::nothrow) unsigned char[static_cast<size_t>(bytes)];
    if (fresh == nullptr) return -1;
    delete[] d->wbuf;
    d->wbuf = fresh;
  } else if (bytes == 0) {
    delete[] d->wbuf;
    d->wbuf = nullptr;
  }
  d->wbufCap = bytes;
  return 0;
}

int32_t nXDIOFlush(int32_t fd) {
  Descriptor *d = qorv_file::tableFind(fd);
  if (d == nullptr) return -1;
  if (!d->file.positional) return 0;
  return qorv_file::flushWrites(*d);
}

int32_t nXDIOSync(int32_t fd) {
  Descriptor *d = qorv_file::tableFind(fd);
  if (d == nullptr) return -1;
  if (d->file.positional && qorv_file::flushWrites(*d) != 0) return -1;
  return qorv_file::nativeSync(d->file) ? 0 : -1;
}

int32_t nXDIOSyncFolder(const char *path) {
  if (path == nullptr || *path == '\0') return -1;
  return qorv_file::nativeSyncFolder(path) ? 0 : -1;
}

int32_t lXDIOSeek(int32_t fd, int32_t offset, int32_t origin) {
  Descriptor *d = qorv_file::tableFindFirst(fd);
  // The common move, to an absolute position, as seekPositional makes it.
  if (d != nullptr && origin == XDIO_SEEK_SET && offset >= 0 && d->file.positional) {
    if (!d->inAhead(offset)) d->dropAhead();
    d->pos = offset;
    return offset;
  }
  return qorv_file::seekAny(fd, offset, origin);
}

}  // extern "C"
