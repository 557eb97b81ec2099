// Header I/O: the 44-byte DIOHdr at position 0 of a dataset file.
#include "dtio/internal.h"

using namespace dtio;

extern "C" {

int32_t eDIOReadHdr(int32_t fd, DIOHdr *hdr) {
  if (fd < 0 || hdr == nullptr) return DIO_ERR_ARG;
  // Bytes read from anywhere but position 0 are no header, and a header whose
  // end cannot be told gives no record position.
  if (lXDIOSeek(fd, 0, XDIO_SEEK_SET) < 0) return DIO_ERR_READ;
  if (nXDIORead(fd, hdr, kHdrBytes) != kHdrBytes) return DIO_ERR_READ;
  const int32_t end = lXDIOSeek(fd, 0, XDIO_SEEK_CUR);
  if (end < 0) return DIO_ERR_READ;
  hdr->dataOff = end;
  return DIO_OK;
}

int32_t eDIOWriteHdr(int32_t fd, DIOHdr *hdr) {
  if (fd < 0 || hdr == nullptr) return DIO_ERR_ARG;
  // A header written where the descriptor happens to be would overwrite a
  // record and leave the real header stale.
  if (lXDIOSeek(fd, 0, XDIO_SEEK_SET) < 0) return DIO_ERR_WRITE;
  if (nXDIOWrite(fd, hdr, kHdrBytes) != kHdrBytes) return DIO_ERR_WRITE;
  const int32_t end = lXDIOSeek(fd, 0, XDIO_SEEK_CUR);
  if (end < 0) return DIO_ERR_WRITE;
  hdr->dataOff = end;
  return DIO_OK;
}

int32_t eDIOGetHdr(const char *path, int32_t *tag, int32_t *magic, int32_t *nRecs,
                   int32_t *recWords, int32_t *nIn, int32_t *nOut, int32_t *nSet0,
                   int32_t *nSet1, int32_t *nSet2) {
  int32_t fd = nXDIOOpen(path, XDIO_OPEN_READ, 0);
  if (fd < 0) return DIO_ERR_OPEN;
  DIOHdr hdr;
  int32_t rc = eDIOReadHdr(fd, &hdr);
  if (rc == DIO_OK) {
    struct {
      int32_t *to;
      int32_t value;
    } const fields[] = {
        {tag, hdr.tag},       {magic, static_cast<int32_t>(hdr.magic)},
        {nRecs, hdr.nRecs},   {recWords, hdr.recWords},
        {nIn, hdr.nIn},       {nOut, hdr.nOut},
        {nSet0, hdr.nSet[0]}, {nSet1, hdr.nSet[1]},
        {nSet2, hdr.nSet[2]},
    };
    for (const auto &f : fields)
      if (f.to != nullptr) *f.to = f.value;
  }
  nXDIOClose(fd);
  return rc;
}

}  // extern "C"
