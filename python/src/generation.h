// One set-up of a dataset and everything that must outlive it: the handle,
// the generator word whose address the library keeps, the lists in file
// order and the epoch orders drawn from them.  Views, findings and batch
// iterators hold a shared_ptr, so the block is released only when the last
// of them goes.
#ifndef QORV_DTIO_PYTHON_GENERATION_H
#define QORV_DTIO_PYTHON_GENERATION_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common.h"
#include "dtio/dtio.h"
#include "shared/epoch_word.h"
#include "order_cache.h"

namespace qorv_py {

enum class Mode { None, File, Memory, Packed };

// How input words are shown; the library never interprets them.
enum class InputType { Float32, Int32, UInt32 };

// A mutex that serialises library calls on one object; a forked child gets
// a mutex of its own, since the inherited one may have been held at the
// fork.  Take it with the GIL released, or with try_lock first (see Locked).
class ForkAwareMutex {
 public:
  ForkAwareMutex();
  std::mutex &get();

 private:
  pid_t pid_;
  std::mutex own_;
  std::mutex *child_ = nullptr;  // never freed: a lock held at a fork cannot be destroyed
  pid_t childPid_ = 0;
};

class Generation {
 public:
  Generation(MH handle, std::string path);
  ~Generation();
  Generation(const Generation &) = delete;
  Generation &operator=(const Generation &) = delete;

  // Passes the handle on to a new generation (this one then owns nothing).
  MH releaseHandle();

  // Raises RuntimeError in a process other than the one that opened the
  // handle: the handle table and the descriptors belong to that one.
  void requireOwnProcess(const char *what) const;
  // The same for calls that read records, which only memory modes serve
  // from the inherited block.
  void requireRecordAccess(const char *what) const;

  // Serialises library calls on this object (see ForkAwareMutex).
  std::mutex &lock() { return lock_.get(); }

  // Sets up (the caller checked the arguments); the library's code, and
  // not set up unless DIO_OK.  selection may be null.  shared: the block is
  // shareable memory (host/qorv_mem.h), which other processes can map.
  int32_t setUp(Mode mode, const uint32_t *selection, int nSelected, bool shared);

  MH handle() const { return handle_; }
  DIO *dio() const { return dio_; }
  const std::string &path() const { return path_; }
  pid_t ownerPid() const { return pid_; }
  Mode mode() const { return mode_; }
  bool inMemory() const { return mode_ == Mode::Memory || mode_ == Mode::Packed; }
  int nInputs() const { return nInputs_; }
  // The inputs delivered, by index (empty: every input).
  const std::vector<int32_t> &selected() const { return selected_; }
  int nOutputs() const { return dio_->hdr.nOut; }
  uint64_t seed = 0;  // default seed of epoch orders

  // List k (0 to 3) in file order, as set-up built it.
  const std::vector<int32_t> &fileOrder(int k) const { return fileOrder_[k]; }

  // The epoch order of list k (see epoch.cpp); shared, since iterators of
  // one epoch hold the same array.  Call with the GIL held.
  std::shared_ptr<const std::vector<int32_t>> epochOrder(int k, uint64_t seedValue, uint64_t epoch,
                                                         bool shuffle);

 private:
  std::shared_ptr<const std::vector<int32_t>> drawListZero(uint64_t word);

  MH handle_;
  DIO *dio_ = nullptr;
  std::string path_;
  pid_t pid_;
  Mode mode_ = Mode::None;
  int nInputs_ = 0;
  std::vector<int32_t> selected_;
  uint64_t word_ = 0;  // the generator word; its address is the library's randState
  ForkAwareMutex lock_;
  std::vector<int32_t> fileOrder_[4];
  // Each record's place in list 0 as the library holds it now (the last
  // order it drew): the library's shuffle permutes places, and this turns
  // its result into a permutation of file order.
  std::vector<int32_t> placeOf_;
  OrderCache<int32_t> cache_;
};

using GenerationPtr = std::shared_ptr<Generation>;

// Holds a generation's lock: try_lock with the GIL held, and when that
// fails, waits with the GIL released, so that a thread that holds the lock
// and waits for the GIL cannot deadlock with one that waits for the lock.
class Locked {
 public:
  explicit Locked(std::mutex &m);
  explicit Locked(Generation &g) : Locked(g.lock()) {}
  ~Locked() { m_.unlock(); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

 private:
  std::mutex &m_;
};

// For setUpGeneration, when gen is not set up: a set-up running in another
// thread holds the generation's lock until it ends, so wait for it, then
// give what it left (or the one after, when that thread has begun the next
// set-up meanwhile); null when there is no set-up.  current() gives the
// object's generation now.
template <typename Ptr, typename Current>
const Ptr *afterSetUps(const Ptr &gen, Current current) {
  for (const Ptr *now = &gen;;) {
    const Ptr running = *now;
    {
      Locked wait(running->lock());
    }
    now = &current();
    if ((*now)->mode() != Mode::None) return now;
    if (*now == running) return nullptr;
  }
}

// The generator word of an epoch: the set library's own formula, so that a
// set of one file orders exactly as the file.
using dtio_set::epochWord;

// The forward swap loop the library shuffles list 0 with, on any array.
void swapShuffle(int32_t *a, uint32_t n, uint64_t word);

// Registration of the other binding files of the dataset part.
void bindFindings(py::module_ &m);
void bindBatches(py::module_ &m);

}  // namespace qorv_py

#endif
