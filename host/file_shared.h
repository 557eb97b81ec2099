// What the descriptors of one file in this process share: counters that
// every write and truncation through any of them moves, so that a buffer or
// a view made before one of these is known to be stale.  One record per file
// (volume and index), kept while a descriptor of the file is open.
#ifndef QORV_HOST_FILE_SHARED_H
#define QORV_HOST_FILE_SHARED_H

#include <atomic>
#include <cstdint>

namespace qorv_file {

struct SharedFile {
  std::atomic<uint64_t> writes{0};  // after every write and truncation
  std::atomic<uint64_t> cuts{0};    // after every truncation (an open in mode 2)
  uint64_t volume = 0, index = 0;
  int32_t users = 0;
  SharedFile *next = nullptr;
};

// The record of the file, made on its first open; never null (without memory
// for a record of its own, a file shares one record with every other such
// file, which drops their buffers more often than needed, nothing worse).
SharedFile *sharedFileOpened(uint64_t volume, uint64_t index);
// One descriptor of the file is closed; the record goes with the last one.
void sharedFileClosed(SharedFile *s);

// Called after the bytes have changed, so that a reader that saw the old
// count reads again.
inline void sharedFileWritten(SharedFile *s) { s->writes.fetch_add(1, std::memory_order_release); }
inline void sharedFileCut(SharedFile *s) {
  s->cuts.fetch_add(1, std::memory_order_release);
  sharedFileWritten(s);
}

}  // namespace qorv_file

#endif  // QORV_HOST_FILE_SHARED_H
