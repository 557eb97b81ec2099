#include "generation.h"

#include <stdexcept>

#include "host/qorv_mem.h"
#include "host/qorv_parm.h"
#include "pid.h"

namespace qorv_py {

Generation::Generation(MH handle, std::string path)
    : handle_(handle), path_(std::move(path)), pid_(currentPid()) {
  dio_ = static_cast<DIO *>(vpMH2Memt(nullptr, handle_));
}

Generation::~Generation() {
  // A forked child's copy of the object is the parent's: closing it here
  // would use the handle table and a descriptor that belong to the parent.
  if (handle_ != 0 && pid_ == currentPid()) eDIOClose(handle_);
}

// Zeroing the handle keeps this object's destructor from closing what the caller now owns.
MH Generation::releaseHandle() {
  MH h = handle_;
  handle_ = 0;
  return h;
}

void Generation::requireOwnProcess(const char *what) const {
  if (pid_ == currentPid()) return;
  throw std::runtime_error(std::string(what) + ": " + path_ + " was opened in process " +
                           std::to_string(pid_) + "; open the dataset again in this process");
}

void Generation::requireRecordAccess(const char *what) const {
  if (!inMemory()) requireOwnProcess(what);
}

ForkAwareMutex::ForkAwareMutex() : pid_(currentPid()) {}

std::mutex &ForkAwareMutex::get() {
  const pid_t now = currentPid();
  if (now == pid_) return own_;
  // A child that forks again gets another mutex, since childPid_ then names its parent.
  if (childPid_ != now) {
    child_ = new std::mutex;  // the one before may be held by a thread gone with the fork
    childPid_ = now;
  }
  return *child_;
}

Locked::Locked(std::mutex &m) : m_(m) {
  if (m_.try_lock()) return;
  py::gil_scoped_release released;
  m_.lock();
}

int32_t Generation::setUp(Mode mode, const uint32_t *selection, int nSelected, bool shared) {
  int32_t rc;
  {
    Locked held(*this);
    py::gil_scoped_release released;
    const bool memory = mode != Mode::File;
    const int32_t sharing = shared && memory ? nMemShareBlocks(1) : -1;
    rc = eDIOSetUp(handle_, memory ? 1 : 0, memory ? selection : nullptr,
                   static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&word_)));
    if (sharing >= 0) nMemShareBlocks(sharing);
    if (rc == DIO_OK && !memory && selection != nullptr) rc = eDIOSetVarSel(handle_, selection);
    if (rc == DIO_OK) {
      // The lists in file order, before anything shuffles list 0.
      for (int k = 0; k < 3 && rc == DIO_OK; ++k) {
        const int32_t n = lDIOGetNumRecs(dio_, k);
        fileOrder_[k].assign(static_cast<size_t>(n > 0 ? n : 0), 0);
        eDIORewind(dio_, k, 0);
        if (n > 0) rc = eDIODataChunk(dio_, k, n, fileOrder_[k].data());
        eDIORewind(dio_, k, 0);
      }
    }
  }
  if (rc != DIO_OK) {
    for (auto &f : fileOrder_) f.clear();
    return rc;
  }
  fileOrder_[3] = fileOrder_[0];
  fileOrder_[3].insert(fileOrder_[3].end(), fileOrder_[1].begin(), fileOrder_[1].end());
  placeOf_.assign(static_cast<size_t>(dio_->hdr.nRecs), 0);
  for (size_t i = 0; i < fileOrder_[0].size(); ++i) placeOf_[fileOrder_[0][i]] = static_cast<int32_t>(i);
  mode_ = (mode == Mode::Memory && selection != nullptr) ? Mode::Packed : mode;
  nInputs_ = selection != nullptr ? nSelected : dio_->hdr.nIn;
  selected_.clear();
  if (selection != nullptr)
    for (int32_t i = 0; i < dio_->hdr.nIn; ++i)
      if (selection[i >> 5] & (1u << (i & 31))) selected_.push_back(i);
  return DIO_OK;
}

}  // namespace qorv_py
