#include "progress.h"

namespace qorv_py {

namespace {
constexpr int64_t kChunkBytes = 4 << 20;
}  // namespace

ChunkProgress::ChunkProgress(py::object callback, int64_t recordBytes) : callback_(std::move(callback)) {
  chunk_ = recordBytes > 0 && recordBytes < kChunkBytes ? kChunkBytes / recordBytes : 1;
}

ChunkProgress::~ChunkProgress() {
  // Released with the GIL held, whatever the thread does when the loop ends.
  py::gil_scoped_acquire gil;
  callback_ = py::object();
}

bool ChunkProgress::report(int64_t done, int64_t n) {
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) return false;
  if (callback_.is_none()) return true;
  try {
    callback_(done, n);
  } catch (py::error_already_set &e) {
    e.restore();
    return false;
  }
  return true;
}

}  // namespace qorv_py
