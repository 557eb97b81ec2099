// Sets (datasets over many shard files) from Python: the opened set with
// its set-up, and the DatasetSet object around it.  Spread over the
// set_*.cpp files; built on the set library's public interface only.
#ifndef QORV_DTIO_PYTHON_SET_DATASET_H
#define QORV_DTIO_PYTHON_SET_DATASET_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dtio_set/dtio_set.h"
#include "generation.h"
#include "order_cache.h"
#include "readable.h"

namespace qorv_py {

// Where set-up holds a shard's records: the first one's inputs and outputs
// and the distance between records (null inputs: not held in memory).
struct ShardBlock {
  const char *inputs = nullptr;
  const char *outputs = nullptr;
  Py_ssize_t rowBytes = 0;
};

// One opened set and at most one set-up of it, with everything that must
// outlive it (views, findings and iterators hold a shared_ptr, as they do a
// file's Generation).
class SetGeneration {
 public:
  SetGeneration(DIOSet *set, std::string path, int32_t nIn, int32_t nOut);
  ~SetGeneration();
  SetGeneration(const SetGeneration &) = delete;
  SetGeneration &operator=(const SetGeneration &) = delete;

  // Passes the set on to a new generation (this one then owns nothing).
  DIOSet *releaseSet();

  DIOSet *set() const { return set_; }
  const std::string &path() const { return path_; }
  std::mutex &lock() { return lock_.get(); }

  // RuntimeError in a process other than the one that opened the set.
  void requireOwnProcess(const char *what) const;
  bool ownProcess() const;
  // The same unless every shard is held in memory: a forked child may read
  // an inherited block, never a descriptor.
  void requireRecordAccess(const char *what) const;

  // Sets up (arguments checked by the caller; selection may be null).
  void setUp(Mode mode, const uint32_t *selection, int nSelected, uint64_t budget, bool verify, bool shared);

  Mode mode() const { return mode_; }
  uint64_t budget() const { return budget_; }  // memory_budget of the set-up (0: none)
  int nInputs() const { return nInputs_; }
  // The inputs delivered, by index (empty: every input).
  const std::vector<int32_t> &selected() const { return selected_; }
  int nOutputs() const { return nOut_; }
  int64_t records() const { return records_; }
  bool allInMemory() const { return allInMemory_; }
  bool shardInMemory(int k) const { return inMemory_[static_cast<size_t>(k)]; }
  // Shard k's block (shards held in memory with records); a RuntimeError
  // when the block is not laid out as records at one distance.
  const ShardBlock &block(int k) const;
  bool hasBlock(int k) const {
    return evenBlocks_[static_cast<size_t>(k)] && blocks_[static_cast<size_t>(k)].inputs != nullptr;
  }
  // Whether every record is reached from the blocks alone: all shards with
  // records held in memory, each block in one layout.  Then recordAt gives
  // the record of global id (0 <= id < records) as eDIOSetDataByID would.
  bool direct() const { return direct_; }
  void recordAt(int64_t id, void **inputs, float **outputs) const {
    size_t lo = 0, hi = firsts_.size();  // the last shard whose first ID is <= id
    while (hi - lo > 1) {
      const size_t mid = lo + (hi - lo) / 2;
      if (firsts_[mid] <= id) lo = mid;
      else hi = mid;
    }
    const ShardBlock &b = blocks_[lo];
    const Py_ssize_t at = static_cast<Py_ssize_t>(id - firsts_[lo]) * b.rowBytes;
    *inputs = const_cast<char *>(b.inputs + at);
    *outputs = reinterpret_cast<float *>(const_cast<char *>(b.outputs + at));
  }
  uint64_t seed = 0;  // default seed of epoch orders

  // List k (0 to 3) in file order as global IDs (eDIOSetListIds).
  std::vector<int64_t> fileOrder(int k);
  // eDIOSetEpochOrder of list k (window > 0: eDIOSetEpochOrderInWindows),
  // cached for the iterators of one epoch.
  std::shared_ptr<const std::vector<int64_t>> epochOrder(int k, uint64_t seedValue, uint64_t epoch,
                                                         bool shuffle, int64_t window = 0);

  // The set library's last message, for a failed call.
  std::string lastError() const;

 private:
  void findBlocks();

  DIOSet *set_;
  std::string path_;
  pid_t pid_;
  ForkAwareMutex lock_;
  Mode mode_ = Mode::None;
  uint64_t budget_ = 0;
  int32_t nIn_, nOut_;
  int nInputs_ = 0;
  std::vector<int32_t> selected_;
  int64_t records_ = 0;
  bool allInMemory_ = false, direct_ = false;
  std::vector<bool> inMemory_;
  std::vector<int64_t> firsts_;      // each shard's first global ID
  std::vector<ShardBlock> blocks_;   // each shard's block
  std::vector<bool> evenBlocks_;     // whether each block has one distance between records
  OrderCache<int64_t> cache_;
  int64_t cachedWindow_ = 0;  // the window of the orders in cache_
};

using SetGenerationPtr = std::shared_ptr<SetGeneration>;

// A shard as the manifest describes it.
struct ShardInfo {
  std::string path;  // as the manifest names it
  int64_t firstId = 0, records = 0;
};

class DatasetSet {
 public:
  using Row = int64_t;  // global record IDs

  // given: the path as the caller gave it; raw: its bytes; shown: as text;
  // dtype: input_dtype (None: the set's names file's, else float32);
  // outsideLinks: DIOSET_OUTSIDE_LINKS.
  DatasetSet(py::object given, std::string raw, std::string shown, py::handle dtype, bool outsideLinks,
             bool partial = false);

  // The current generation; ClosedError after close() (copy the reference
  // before running Python code or releasing the GIL, as with Dataset).
  const SetGenerationPtr &generation() const;
  // The same, and NotSetUpError when it is not set up.
  const SetGenerationPtr &setUpGeneration(const char *what) const;

  const OpenedPath &opened() const { return opened_; }
  const py::object &given() const { return opened_.given; }
  const std::string &path() const { return opened_.shown; }
  const std::string &raw() const { return opened_.raw; }
  InputType inputType() const { return opened_.inputType; }
  int32_t nIn() const { return nIn_; }
  int32_t nOut() const { return nOut_; }
  int64_t records() const { return lists_[0]; }
  // Records (k = -1) or list k's length (0 to 3), from the manifest.
  int64_t listLength(int k) const { return lists_[k + 1]; }
  const std::vector<ShardInfo> &shards() const { return *shards_; }
  std::shared_ptr<const std::vector<ShardInfo>> sharedShards() const { return shards_; }
  // The folder the shard paths are relative to; empty for a single file
  // opened as a set (its one shard path is then the path itself).
  const std::string &root() const { return root_; }
  bool closed() const { return gen_ == nullptr; }
  bool outsideLinks() const { return outsideLinks_; }  // opened with allow_outside_links
  void close();

  py::object setup(const std::string &mode, py::object inputs, py::object seed, py::object budget, bool verify,
                   bool shared);
  py::object findings() const { return findings_; }
  py::object readRecord(int64_t id);
  py::tuple reduce() const;
  std::string reprExtra() const { return " shards=" + std::to_string(shards_->size()); }
  // read(): the set of a forked child, a copy of this set as it was opened
  // (eDIOSetOpenAgain), so that the child reads the same checked files
  // through descriptors of its own.
  DIOSet *childSet();

 private:
  OpenedPath opened_;
  std::string root_;
  int32_t nIn_ = 0, nOut_ = 0;
  bool outsideLinks_ = false;
  bool partial_ = false;  // opened with DIOSET_PARTIAL
  int64_t lists_[5] = {0, 0, 0, 0, 0};
  std::shared_ptr<std::vector<ShardInfo>> shards_ = std::make_shared<std::vector<ShardInfo>>();
  SetGenerationPtr gen_;
  py::object findings_ = py::none();
  struct ChildSet {
    DIOSet *set = nullptr;
    pid_t pid = 0;
    ~ChildSet();
  };
  std::unique_ptr<ChildSet> child_;
};

// A set's epoch order (window > 0: order 'shards').
inline std::shared_ptr<const std::vector<int64_t>> epochOrderOf(const SetGenerationPtr &gen, int k, uint64_t seed,
                                                                uint64_t epoch, bool shuffle, int64_t window) {
  return gen->epochOrder(k, seed, epoch, shuffle, window);
}

// The shard holding global id (0 <= id < records), by binary search.
size_t shardOfId(const std::vector<ShardInfo> &shards, int64_t id);

// Fresh arrays count x n_inputs (typenum) and count x n_out (float32) of
// the records of global IDs ids[0..count-1], which must be in range; the
// caller checked requireRecordAccess (a file's: gather.h).
void gatherCopies(const SetGenerationPtr &gen, int typenum, const int64_t *ids, Py_ssize_t count,
                     py::object *inputs, py::object *outputs);

// Read-only views of count consecutive records from global ID first, all
// of shard k, which set-up holds in memory (count >= 1).
void shardRangeViews(const SetGenerationPtr &gen, int k, int typenum, int64_t first, Py_ssize_t count,
                     py::object *inputs, py::object *outputs);

// Raises the DioError of code with the set library's message as context.
[[noreturn]] void raiseSetError(int32_t code, const SetGeneration &gen, const std::string &what);

// Registration of the set binding files (set_dataset.cpp calls the others).
void bindSetFindings(py::module_ &m);
void bindSetRecords(py::module_ &m, py::class_<DatasetSet> &cls);
void bindSetBatches(py::class_<DatasetSet> &cls);
void bindSetPartial(py::class_<DatasetSet> &cls);
py::object makeSetFindings(const SetGenerationPtr &gen);

}  // namespace qorv_py

#endif
