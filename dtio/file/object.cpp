// The dataset object: creation, opening, release of set-up state, closing.
#include <cstring>

#include "dtio/internal.h"
#include "dtio/setup/classtab.h"

using namespace dtio;

namespace {

DIOHdr freshHeader(int32_t nIn, int32_t nOut, int32_t tag) {
  DIOHdr hdr;
  std::memset(&hdr, 0, sizeof hdr);
  hdr.magic = DIO_HDR_MAGIC;
  hdr.tag = tag;
  hdr.recWords = nIn + nOut + 1;
  hdr.nIn = nIn;
  hdr.nOut = nOut;
  return hdr;
}

// An argument of 0 matches whatever the file holds; tag is never compared.
bool compatible(const DIOHdr &found, int32_t nIn, int32_t nOut) {
  if (found.magic != DIO_HDR_MAGIC) return false;
  if (nIn != 0) {
    if (found.nIn != nIn) return false;
    if (nOut != 0 && found.recWords != nIn + nOut + 1) return false;
  }
  return nOut == 0 || found.nOut == nOut;
}

// Opens path and allocates the object, cleared as a whole; null (with
// nothing left open) on failure.  `memory` is the variable whose address is
// later handed to the handle service.
DIO *openObject(const char *path, int32_t mode, int32_t *fd, void **memory) {
  *fd = nXDIOOpen(path, mode, 0);
  if (*fd < 0) return nullptr;
  *memory = vpMalloc(sizeof(DIO));
  if (*memory == nullptr) {
    nXDIOClose(*fd);
    return nullptr;
  }
  std::memset(*memory, 0, sizeof(DIO));
  return static_cast<DIO *>(*memory);
}

void discard(int32_t fd, void *memory) {
  nXDIOClose(fd);
  vFree(memory);
}

// Registers the object and returns its handle; without a handle the object
// could never be closed, so it is discarded.
MH registerObject(DIO *dio, int32_t fd, void **memory) {
  MH h = mhMemt2MH(memory);
  if (h == 0) {
    discard(fd, *memory);
    return 0;
  }
  dio->hSelf = h;
  return h;
}

}  // namespace

extern "C" {

MH mhDIONew(const char *path, int32_t nIn, int32_t nOut, int32_t tag, int32_t create) {
  // Refused before the open, so that a create cannot empty the file.
  if (nIn < 0 || nOut < 0 || (static_cast<int64_t>(nIn) + nOut + 1) * 4 > INT32_MAX) return 0;
  int32_t fd;
  void *memory;
  DIO *dio = openObject(path, create ? XDIO_OPEN_CREATE : XDIO_OPEN_UPDATE, &fd, &memory);
  if (dio == nullptr) return 0;
  DIOHdr hdr = freshHeader(nIn, nOut, tag);
  if (!create) {
    // Only a whole header is looked at: a shorter file holds none, and the
    // fresh header replaces whatever part of one it holds.  A failed read
    // says nothing about the file, which may hold a dataset: writing a fresh
    // header over it would lose every record, so creation fails instead.
    DIOHdr found;
    lXDIOSeek(fd, 0, XDIO_SEEK_SET);
    const int32_t got = nXDIORead(fd, &found, kHdrBytes);
    if (got < 0) {
      discard(fd, memory);
      return 0;
    }
    if (got == kHdrBytes) {
      found.dataOff = lXDIOSeek(fd, 0, XDIO_SEEK_CUR);
      if (compatible(found, nIn, nOut)) hdr = found;
    }
  }
  dio->hdr = hdr;
  dio->fd = fd;
  dio->flags = DIO_READ | DIO_WRITE;
  if (eDIOWriteHdr(fd, &dio->hdr) != DIO_OK) {
    discard(fd, memory);
    return 0;
  }
  dio->filePos = dio->hdr.dataOff;
  return registerObject(dio, fd, &memory);
}

MH mhDIOOpen(const char *path) {
  int32_t fd;
  void *memory;
  DIO *dio = openObject(path, XDIO_OPEN_READ, &fd, &memory);
  if (dio == nullptr) return 0;
  if (eDIOReadHdr(fd, &dio->hdr) != DIO_OK) {
    vFree(memory);
    nXDIOClose(fd);
    return 0;
  }
  MH h = registerObject(dio, fd, &memory);
  if (h != 0) {
    dio->flags = DIO_READ;
    dio->fd = fd;
  }
  return h;
}

int32_t eDIOClose(MH h) {
  void *block = nullptr;
  DIO *dio = static_cast<DIO *>(vpMH2Memt(&block, h));
  if (dio == nullptr) return DIO_ERR_HANDLE;
  int32_t rc = DIO_OK;
  if (dio->fd >= 0) {
    if ((dio->flags & kOpenFlags) == kOpenFlags) {
      // A failed write-back is reported: the counters on disk would be stale.
      if (eDIOWriteHdr(dio->fd, &dio->hdr) != DIO_OK) rc = DIO_ERR_WRITE;
      lXDIOSeek(dio->fd, 0, XDIO_SEEK_END);
    }
    // A write the system deferred can fail only here.
    if (nXDIOClose(dio->fd) != 0) rc = DIO_ERR_WRITE;
    dio->fd = -1;
  }
  eDIOFree(h);
  if (block != nullptr) vFree(block);
  return rc;
}

int32_t eDIOFree(MH h) {
  DIO *dio = objectOf(h);
  if (dio == nullptr) return DIO_ERR_HANDLE;
  dio->flags &= kOpenFlags;
  if (dio->block != nullptr) vFree(dio->block);
  dio->block = nullptr;
  dio->scratch = nullptr;
  dio->data = nullptr;
  for (int k = 0; k < 4; ++k) {
    dio->recPtr[k] = nullptr;
    dio->recOff[k] = nullptr;
  }
  dio->outMean = dio->outWeight = dio->outAux = dio->outMin = dio->outMax = nullptr;
  dio->selStore = nullptr;
  dio->selActive = nullptr;
  dio->selWords = 0;
  dio->stride = 0;
  dio->nInUsed = 0;
  dio->randState = 0;
  eDIOClassTabFree(&dio->classTabOwn);
  dio->classTab = nullptr;
  return DIO_OK;
}

int32_t lDIOGetNumRecs(DIO *dio, int32_t k) {
  if (k < 0 || k > 3) return DIO_ERR_ARG;
  return dio->hdr.nSet[k];
}

}  // extern "C"
