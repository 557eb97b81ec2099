// Records by ID for worker processes, without a set-up of their own.
//
// The process that set a dataset or set up describes where each of its
// records lies (a plan, made by Dataset._worker_plan / DatasetSet.
// _worker_plan): for each range of IDs, the block that set-up filled (its
// address, and the descriptor of a shareable block) and the file that holds
// the records by position.  A RecordReader made from the plan in another
// process reads the block it inherited (a forked child), the shareable
// block mapped through its descriptor (a process started afresh), or else
// the file by position (no set-up, nothing loaded), delivering
// the same words as the set-up's gather: the inputs set-up keeps (all, or
// the packed selection) and the outputs.
#ifndef QORV_DTIO_PYTHON_RECORD_READER_H
#define QORV_DTIO_PYTHON_RECORD_READER_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common.h"
#include "dtio/dtio.h"

namespace qorv_py {

class RecordReader {
 public:
  // plan: from _worker_plan(); inherited: this process is a forked child of
  // the plan's maker (its block addresses hold here); regions: for each of
  // the plan's shareable blocks, a SharedRegion mapping it, or None.
  RecordReader(py::tuple plan, bool inherited, py::list regions);
  ~RecordReader();
  RecordReader(const RecordReader &) = delete;
  RecordReader &operator=(const RecordReader &) = delete;

  int nInputs() const { return nInputs_; }
  int nOutputs() const { return nOut_; }
  int typenum() const { return typenum_; }
  int idWidth() const { return idWidth_; }
  int64_t records() const { return records_; }
  // Which of the three sources each part uses: "block", "shared", "file".
  py::list sources() const;

  // Copies the records of ids[0..count) (int32 or int64 by idWidth, each
  // checked against the records) into in (count x nInputs words) and out
  // (count x nOut floats).  Raises on a failed read.  Call without the GIL.
  int32_t copy(const void *ids, size_t count, char *in, char *out, size_t *failed, int64_t *badId,
               std::string *why);

 private:
  struct Part {
    int64_t first = 0, count = 0;
    const char *in = nullptr, *out = nullptr;  // null: read from the file
    Py_ssize_t rowBytes = 0;
    const char *source = "file";
    // The file, to read by position: relative beneath folder (nXDIOOpenIn
    // with openFlags), which must still be the file (volume, index,
    // modification time) the plan's maker had.
    std::string folder, relative, shown;
    int32_t openFlags = 0;
    int32_t nIn = 0, nOut = 0, recWords = 0, nRecs = 0;
    uint64_t volume = 0, index = 0;
    int64_t modified = 0;
    int32_t fd = -1;  // the file service's descriptor, opened in process fdPid
    pid_t fdPid = 0;
  };
  size_t partOf(int64_t id) const;
  int32_t openPart(Part &p, std::string *why);
  int32_t readFromFile(Part &p, const int64_t *records, const int32_t *slots, size_t n, char *in, char *out,
                       size_t *bad, std::string *why);
  int32_t readFileParts(const void *ids, char *in, char *out, size_t *failed, int64_t *badId, std::string *why);

  int nInputs_ = 0, nOut_ = 0, typenum_ = 0, idWidth_ = 4;
  int64_t records_ = 0;
  std::vector<int32_t> selected_;  // the inputs set-up keeps (empty: every input)
  std::vector<Part> parts_;
  std::vector<uint32_t> record_;  // records read whole by position (a selection picks from them)
  // The records of a batch that copy() reads from files: record numbers in
  // their part, places in the batch, parts; and the same grouped by part.
  std::vector<int64_t> fileRecords_, groupedRecords_;
  std::vector<int32_t> fileSlots_, groupedSlots_;
  std::vector<uint32_t> fileParts_;
  py::list regions_;              // keeps the mappings alive
  std::mutex lock_;
};

void bindRecordReader(py::module_ &m);
// Dataset._worker_plan and DatasetSet._worker_plan.
void bindWorkerPlans(py::module_ &m);

}  // namespace qorv_py

#endif
