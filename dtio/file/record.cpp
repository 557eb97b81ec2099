// Record I/O by position, sharing the one-value position cache filePos.
#include <cstring>

#include "dtio/internal.h"

using namespace dtio;

namespace {

// A header from which no record position can be formed: a file opened for
// reading is not validated, and these values would make positions meaningless.
bool unusableShape(const DIOHdr &hdr) { return hdr.recWords < 1 || hdr.nRecs < 0; }

// Start of record `index` when the whole record lies inside the 2^31-byte
// limit of file positions; -1 otherwise.
int64_t checkedRecordStart(const DIOHdr &hdr, int32_t index) {
  int64_t start = recordPosition(hdr, index);
  int64_t end = start + static_cast<int64_t>(hdr.recWords) * 4;
  return (start < 0 || end > kMaxFilePos) ? -1 : start;
}

// False when the descriptor could not be moved there: a transfer from where
// it stands would hit another record.
bool seekUnlessThere(DIO *dio, int32_t pos) {
  if (pos == dio->filePos) return true;
  dio->filePos = 0;
  if (lXDIOSeek(dio->fd, pos, XDIO_SEEK_SET) < 0) return false;
  dio->filePos = pos;
  return true;
}

}  // namespace

extern "C" {

int32_t eDIOWriteRec(MH h, void *buf, int32_t flagsOnly, int32_t index) {
  if (buf == nullptr) return DIO_ERR_ARG;
  DIO *dio = objectOf(h);
  if (dio == nullptr) return DIO_ERR_HANDLE;

  uint32_t word;
  std::memcpy(&word, buf, 4);
  word &= DIO_REC_MASK;
  std::memcpy(buf, &word, 4);
  int32_t delta[3] = {static_cast<int32_t>(word & 1), static_cast<int32_t>((word >> 1) & 1),
                      static_cast<int32_t>((word >> 2) & 1)};

  if (dio->fd < 0 || !(dio->flags & DIO_READ)) return DIO_ERR_ARG;
  DIOHdr &hdr = dio->hdr;
  if (unusableShape(hdr)) return DIO_ERR_ARG;

  const bool append = index < 0 || index >= hdr.nRecs;
  if (append) index = hdr.nRecs;
  // Nothing is ever written at a position that does not fit 32 bits.
  int64_t start = checkedRecordStart(hdr, index);
  if (start < 0) return DIO_ERR_WRITE;
  const int32_t pos = static_cast<int32_t>(start);
  if (!seekUnlessThere(dio, pos)) return DIO_ERR_WRITE;

  if (!append) {
    uint32_t old;
    if (nXDIORead(dio->fd, &old, 4) != 4 || lXDIOSeek(dio->fd, -4, XDIO_SEEK_CUR) < 0) {
      dio->filePos = 0;
      return DIO_ERR_WRITE;
    }
    for (int k = 0; k < 3; ++k) delta[k] -= static_cast<int32_t>((old >> k) & 1);
  }

  const int32_t size = (!append && flagsOnly) ? 4 : hdr.recWords * 4;
  if (nXDIOWrite(dio->fd, buf, size) != size) {
    dio->filePos = 0;
    return DIO_ERR_WRITE;
  }
  dio->filePos = pos + size;
  if (append) hdr.nRecs = addWrapped(hdr.nRecs, 1);
  for (int k = 0; k < 3; ++k) hdr.nSet[k] = addWrapped(hdr.nSet[k], delta[k]);
  hdr.nSet[3] = addWrapped(hdr.nSet[0], hdr.nSet[1]);
  return DIO_OK;
}

int32_t eDIOReadRec(MH h, void *buf, int32_t index) {
  DIO *dio = objectOf(h);
  if (dio == nullptr) return DIO_ERR_HANDLE;
  const DIOHdr &hdr = dio->hdr;
  if (dio->fd < 0 || !(dio->flags & DIO_READ) || index < 0 || index >= hdr.nRecs)
    return DIO_ERR_ARG;
  if (buf == nullptr || unusableShape(hdr)) return DIO_ERR_ARG;
  int64_t start = checkedRecordStart(hdr, index);
  if (start < 0) return DIO_ERR_ARG;  // no file this library writes holds it
  const int32_t pos = static_cast<int32_t>(start);
  if (!seekUnlessThere(dio, pos)) return DIO_ERR_READ;
  const int32_t size = hdr.recWords * 4;
  if (nXDIORead(dio->fd, buf, size) == size) {
    dio->filePos = pos + size;
    return DIO_OK;
  }
  dio->filePos = 0;
  return DIO_ERR_READ;
}

}  // extern "C"
