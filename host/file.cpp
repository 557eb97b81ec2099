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
  if (d.view != nullptr) d.viewBytes = size;
}

void dropView(Descriptor &d) {
  if (d.view != nullptr) nativeUnmap(d.view, d.viewBytes);
  d.view = nullptr;
  d.viewBytes = 0;
}

int32_t readPositional(Descriptor &d, unsigned char *p, int32_t n);
int32_t flushWrites(Descriptor &d);

// A copy of `copied` bytes out of the view, the position already moved past
// them, met a page that the file no longer has: the view is dropped, the
// request of n bytes read from the system, and the file mapped again at the
// length it has now.
__attribute__((noinline)) int32_t readLost(unsigned char *p, int32_t n, int32_t copied) {
  Descriptor &d = *guardTakeLoss();
  d.pos -= copied;
  dropView(d);
  d.dropAhead();  // filled before the file changed
  const int32_t got = readPositional(d, p, n);
  mapForReading(d);
  return got;
}

// A copy of n bytes out of the view, the position moved past them, whose
// next 8 bytes in the mapping are zeros, or which ends within 8 bytes of the
// mapped length: it lies wholly in the file only if the file's size, asked
// of the system, says so.  Otherwise the file was cut before the copy's
// end (the copy may hold zeros in place of what was cut): the view is
// dropped, the request read from the system, which gives what the file
// holds now (a short read), and the file mapped again at its new length.
__attribute__((noinline)) int32_t readUnproven(Descriptor &d, unsigned char *p, int32_t n) {
  if (nativeSize(d.file) >= d.pos) return n;
  d.pos -= n;
  dropView(d);
  d.dropAhead();
  const int32_t got = readPositional(d, p, n);
  mapForReading(d);
  return got;
}

// The fast path's read of n bytes out of the view (the position moved past
// them) that guardedCopyIfFollowed did not copy: zeros follow it.
__attribute__((noinline)) int32_t readFollowedByZeros(Descriptor &d, unsigned char *p, int32_t n) {
  if (!guardedCopy(&d, p, d.view + (d.pos - n), static_cast<size_t>(n))) return readLost(p, n, n);
  return readUnproven(d, p, n);
}

int32_t readPositional(Descriptor &d, unsigned char *p, int32_t n) {
  int32_t done = 0;
  if (d.wbufBytes > 0 && flushWrites(d) != 0) return -1;  // a read sees the writes before it
  if (d.mapLater && d.tap == nullptr && d.pos != d.lastReadEnd) {
    // Reads in sequence (a set-up's pass) go through the buffer, which costs
    // no page faults and no unmapping at close; the first read elsewhere (a
    // draw) maps the file.
    d.mapLater = false;
    mapForReading(d);
  }
  if (d.view != nullptr && !d.viewCurrent()) {
    // Cut short through another descriptor: map what the file holds now.
    dropView(d);
    mapForReading(d);
  }
  if (d.view != nullptr) {
    if (n < kDirectRead && d.pos < d.viewBytes) {
      const int64_t held = d.viewBytes - d.pos;
      done = n < held ? n : static_cast<int32_t>(held);
      const unsigned char *from = d.view + d.pos;
      const bool probe = d.pos + done + kProbeBytes <= d.viewBytes;
      d.pos += done;
      uint64_t after = 0;
      if (!guardedCopyProbed(&d, p, from, static_cast<size_t>(done), probe, &after)) return readLost(p, n, done);
      if (done == n && after == 0) {
        d.lastReadEnd = d.pos;
        return readUnproven(d, p, n);
      }
    }
  } else {
    // The buffer serves reads in sequence only: a read elsewhere (a draw)
    // goes to the system, which gives what the file holds now.
    if (d.pos == d.lastReadEnd) {
      done = readAhead(d, p, n);
      if (done < n && n - done <= kSmallRead && fillAhead(d)) done += readAhead(d, p + done, n - done);
    }
  }
  // What the mapping or the buffer could not give: a large request, or bytes
  // past the mapped length (the file has grown since it was opened).
  if (done < n) {
    const bool bounce = n - done >= kBounceFrom && copyWouldAlias(p + done, d.pos);
    const int32_t more = bounce ? readBounced(d, p + done, n - done) : readDirect(d, p + done, n - done);
    if (more < 0) return -1;
    done += more;
  }
  d.lastReadEnd = d.pos;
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
  d.lastReadEnd = -1;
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

// The opened file d as descriptor of mode: its shared record, its mapping
// plan, its slot in the table.  The descriptor, or -1 (d released).
int32_t keep(Descriptor &d, int32_t mode) {
  d.readOnly = mode == XDIO_OPEN_READ;
  if (d.file.positional) {
    d.shared = sharedFileOpened(d.file.volume, d.file.index);
    if (mode == XDIO_OPEN_CREATE) sharedFileCut(d.shared);
#if defined(_WIN32)
    // Mapped at once: Windows then refuses to cut the file while it is open.
    if (d.readOnly) mapForReading(d);
#else
    if (d.readOnly && mappingAllowed()) {
      d.mapLater = true;
      d.lastReadEnd = 0;  // reading from the start is reading in sequence
    }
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
  // A small read that a current mapping holds in full (a record, in a
  // training loop) is one guarded copy: what readPositional does, without
  // its other tests, and with no call before it, since a draw's cost is
  // mostly its length.  A non-zero byte among the 8 after it shows that the
  // file still extends past its end; otherwise the system's size decides.
  // (A read that ends within those 8 bytes of the mapped length, the last
  // record, takes the general path.)
  if (d != nullptr && d->view != nullptr && buf != nullptr && n > 0 && n < qorv_file::kDirectRead &&
      d->pos <= d->viewBytes - n - qorv_file::kProbeBytes && d->viewCurrent()) {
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
      n < qorv_file::kDirectRead && d->pos != d->lastReadEnd)
    return qorv_file::readAway(*d, static_cast<unsigned char *>(buf), n);
  return qorv_file::readAny(fd, buf, n);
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
