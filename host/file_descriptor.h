// The file service's state for one open descriptor.  Plain data: the table
// copies it in at open and out at close, and keeps it in storage that is
// never freed, so that it needs no destruction at exit.
#ifndef QORV_HOST_FILE_DESCRIPTOR_H
#define QORV_HOST_FILE_DESCRIPTOR_H

#include <cstdint>

#include "file_native.h"
#include "file_shared.h"
#include "qorv_file.h"

namespace qorv_file {

// lastReadEnd before any read (and after a write): no read continues it.
constexpr int64_t kNoRead = INT64_MIN / 4;
// A read that starts this far or less past where the last one ended
// continues it (a pass that skips what it does not need, as set-up's
// merge of the lists does, still reads in sequence).
constexpr int64_t kNearGap = 16 << 10;

struct Descriptor {
  NativeFile file;
  bool readOnly = false;
  bool mapLater = false;                // mode 0: map at the first read out of sequence
  // Batches (nXDIOReadBatch) read from the system rather than the mapping,
  // asking first which records it holds: a recent batch waited for the
  // device.
  bool batchCold = false;
  bool viewRandom = false;  // the view's access hint is "at random places" (else the system's own)
  // What a read of the fast path touches, together.
  int64_t pos = 0;                      // positional files only
  const unsigned char *view = nullptr;  // the mapping, if any
  int64_t viewBytes = 0;
  SharedFile *shared = nullptr;         // positional files only
  uint64_t viewCuts = 0;                // shared->cuts when the view was made
  // Reads in sequence: a read that starts at most kNearGap bytes after
  // lastReadEnd continues the last one; the general read path notes where
  // the run of such reads that it served began (runFrom) and where its last
  // one ended (runEnd).
  int64_t lastReadEnd = kNoRead;
  int64_t runFrom = 0;
  int64_t runEnd = kNoRead;
  unsigned char *ahead = nullptr;       // read-ahead buffer, made on first use
  int64_t aheadAt = 0;                  // file offset of ahead[0]
  int32_t aheadBytes = 0;               // valid bytes in ahead
  uint64_t aheadWrites = 0;             // shared->writes when ahead was filled
  int64_t aheadFilledAt = 0;            // nativeTickNanos() when ahead was filled
  // Write combining (nXDIOBuffer): writes that continue one another gather
  // here and reach the file in large writes.
  unsigned char *wbuf = nullptr;        // made by nXDIOBuffer
  int32_t wbufCap = 0;                  // 0: every write goes to the system
  int32_t wbufBytes = 0;                // bytes held, for file offsets wbufAt on
  int64_t wbufAt = 0;
  bool writeFailed = false;             // a deferred write failed: every later write fails
  XDIOTap tap = nullptr;                // eXDIOTapReads: told of every read's bytes
  void *tapCtx = nullptr;

  void dropAhead() { aheadBytes = 0; }
  bool inAhead(int64_t at) const { return at >= aheadAt && at < aheadAt + aheadBytes; }
  // No truncation through this process since the view was made.
  bool viewCurrent() const { return shared->cuts.load(std::memory_order_relaxed) == viewCuts; }
};

}  // namespace qorv_file

#endif  // QORV_HOST_FILE_DESCRIPTOR_H
