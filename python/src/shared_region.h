// Memory that several processes map: an anonymous memory file (where the
// system has none, a temporary file removed at once) and this process's
// mapping of it.  qorv_dtio.torch's worker processes hand batches over
// through such regions, and the epoch's order and shareable set-up blocks
// reach spawned workers the same way.
#ifndef QORV_DTIO_PYTHON_SHARED_REGION_H
#define QORV_DTIO_PYTHON_SHARED_REGION_H

#include <cstddef>

#include "common.h"

namespace qorv_py {

class SharedRegion {
 public:
  // A fresh region of bytes (zero-filled), mapped for reading and writing;
  // it keeps its descriptor so that it can be passed on.
  explicit SharedRegion(size_t bytes);
  // The region behind descriptor fd, mapped for reading (and writing when
  // writable); the descriptor stays the caller's.
  SharedRegion(int fd, size_t bytes, bool writable);
  ~SharedRegion();
  SharedRegion(const SharedRegion &) = delete;
  SharedRegion &operator=(const SharedRegion &) = delete;

  char *data() const { return data_; }
  size_t size() const { return size_; }
  bool writable() const { return writable_; }
  int fd() const { return fd_; }
  void closeFd();

 private:
  char *data_ = nullptr;
  size_t size_ = 0;
  bool writable_ = false;
  int fd_ = -1;
};

void bindSharedRegion(py::module_ &m);

}  // namespace qorv_py

#endif
