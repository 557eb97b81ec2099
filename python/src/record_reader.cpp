#include "record_reader.h"

#include <cstring>
#include <vector>

#include "arrays.h"
#include "dataset.h"
#include "gather.h"
#include "host/qorv_file.h"
#include "host/qorv_mem.h"
#include "pid.h"
#include "set_dataset.h"
#include "shared_region.h"

namespace qorv_py {

namespace {

int typeNamed(const std::string &name) {
  if (name == "int32") return kInt32;
  if (name == "uint32") return kUInt32;
  if (name == "float32") return kFloat32;
  throw py::value_error("a worker plan's input type must be float32, int32 or uint32, not " + name);
}

// Opens relative beneath folder as the set library opens a shard (links
// that leave it refused unless flags allow them; a FIFO or device refused
// without blocking).
int32_t openBeneath(const std::string &folder, const std::string &relative, int32_t flags) {
  return nXDIOOpenIn(folder.c_str(), relative.c_str(), flags);
}

}  // namespace

RecordReader::RecordReader(py::tuple plan, bool inherited, py::list regions) : regions_(std::move(regions)) {
  if (plan.size() != 9) throw py::value_error("not a worker plan");
  nInputs_ = plan[0].cast<int>();
  nOut_ = plan[1].cast<int>();
  typenum_ = typeNamed(plan[2].cast<std::string>());
  idWidth_ = plan[3].cast<int>();
  records_ = plan[4].cast<int64_t>();
  for (py::handle i : plan[5].cast<py::tuple>()) selected_.push_back(i.cast<int32_t>());
  if (nInputs_ < 0 || nOut_ < 0 || (idWidth_ != 4 && idWidth_ != 8) || records_ < 0)
    throw py::value_error("not a worker plan");
  const py::tuple blocks = plan[7].cast<py::tuple>();
  for (py::handle item : plan[6].cast<py::tuple>()) {
    const py::tuple t = item.cast<py::tuple>();
    Part p;
    p.first = t[0].cast<int64_t>();
    p.count = t[1].cast<int64_t>();
    const py::tuple file = t[3].cast<py::tuple>();
    p.folder = file[0].cast<std::string>();
    p.relative = file[1].cast<std::string>();
    p.openFlags = file[2].cast<int32_t>();
    p.shown = file[3].cast<std::string>();
    p.nIn = file[4].cast<int32_t>();
    p.nOut = file[5].cast<int32_t>();
    p.recWords = file[6].cast<int32_t>();
    p.nRecs = file[7].cast<int32_t>();
    p.volume = file[8].cast<uint64_t>();
    p.index = file[9].cast<uint64_t>();
    p.modified = file[10].cast<int64_t>();
    if (p.recWords != 1 + p.nIn + p.nOut || p.nOut != nOut_ || p.count > p.nRecs ||
        (selected_.empty() ? p.nIn != nInputs_ : static_cast<int>(selected_.size()) != nInputs_))
      throw py::value_error("a worker plan's part does not fit its dataset");
    if (!t[2].is_none()) {
      const py::tuple mem = t[2].cast<py::tuple>();
      const auto inAddr = mem[0].cast<uintptr_t>(), outAddr = mem[1].cast<uintptr_t>();
      p.rowBytes = mem[2].cast<Py_ssize_t>();
      const int block = mem[3].cast<int>();
      if (inherited) {
        p.in = reinterpret_cast<const char *>(inAddr);
        p.out = reinterpret_cast<const char *>(outAddr);
        p.source = "block";
      } else if (block >= 0 && static_cast<size_t>(block) < regions_.size() && !regions_[block].is_none()) {
        const SharedRegion &r = regions_[block].cast<const SharedRegion &>();
        const auto inOff = mem[4].cast<uint64_t>(), outOff = mem[5].cast<uint64_t>();
        const uint64_t need = static_cast<uint64_t>(p.count > 0 ? p.count - 1 : 0) * p.rowBytes;
        if (r.size() != blocks[block].cast<py::tuple>()[1].cast<uint64_t>() ||
            inOff + need + 4u * nInputs_ > r.size() || outOff + need + 4u * nOut_ > r.size())
          throw py::value_error("a worker plan's block does not fit its mapping");
        p.in = r.data() + inOff;
        p.out = r.data() + outOff;
        p.source = "shared";
      }
    }
    parts_.push_back(std::move(p));
  }
}

RecordReader::~RecordReader() {
  for (Part &p : parts_)
    if (p.fd >= 0 && p.fdPid == currentPid()) nXDIOClose(p.fd);
}

py::list RecordReader::sources() const {
  py::list l;
  for (const Part &p : parts_) l.append(p.source);
  return l;
}

size_t RecordReader::partOf(int64_t id) const {
  size_t lo = 0, hi = parts_.size();  // the last part whose first ID is <= id
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (parts_[mid].first <= id) lo = mid;
    else hi = mid;
  }
  return lo;
}

// The file is read through the file service by position, as the format
// lays records out (docs/format.md): record r's words after its flag word
// start at byte 44 + 4 * (r * recWords + 1).
int32_t RecordReader::openPart(Part &p, std::string *why) {
  const pid_t now = currentPid();
  if (p.fd >= 0 && p.fdPid == now) return DIO_OK;
  p.fd = -1;  // one opened in another process belongs to that one
  const int32_t fd = openBeneath(p.folder, p.relative, p.openFlags);
  if (fd < 0) {
    *why = fd == XDIO_IN_OUTSIDE ? p.shown + ": a link leads outside the set's folder"
           : fd == XDIO_IN_NOT_REGULAR ? p.shown + " is not a regular file"
                                       : "opening " + p.shown;
    return DIO_ERR_OPEN;
  }
  // The file that was set up, as it was then: the same file (not replaced,
  // not written since) and the same header.
  uint64_t volume = 0, index = 0;
  int64_t modified = 0;
  DIOHdr hdr;
  const bool same = eXDIOFileId(fd, &volume, &index, &modified) == 0 && volume == p.volume && index == p.index &&
                    modified == p.modified;
  const bool read = nXDIORead(fd, &hdr, static_cast<int32_t>(sizeof hdr)) == static_cast<int32_t>(sizeof hdr);
  if (!same || !read || hdr.magic != DIO_HDR_MAGIC || hdr.nRecs != p.nRecs || hdr.recWords != p.recWords ||
      hdr.nIn != p.nIn || hdr.nOut != p.nOut) {
    nXDIOClose(fd);
    *why = p.shown + " is no longer the file that was set up (replaced or changed since)";
    return DIO_ERR_READ;
  }
  p.fd = fd;
  p.fdPid = now;
  return DIO_OK;
}

// The records of one file part (ids - p.first in records[0..n), to the
// batch's places slots[0..n)), read in one call of the file service; with
// a selection, whole into scratch first and the selected inputs picked
// out.  *bad receives the index (into records) of a record not read.
int32_t RecordReader::readFromFile(Part &p, const int64_t *records, const int32_t *slots, size_t n, char *in,
                                   char *out, size_t *bad, std::string *why) {
  *bad = 0;
  int32_t rc = openPart(p, why);
  if (rc != DIO_OK) return rc;
  const size_t ib = 4 * static_cast<size_t>(nInputs_), ob = 4 * static_cast<size_t>(nOut_);
  const int64_t dataOff = static_cast<int64_t>(sizeof(DIOHdr));
  if (selected_.empty()) {
    rc = readFileRecords(p.fd, dataOff, p.recWords, records, slots, n, in, ib, out, ob, bad);
  } else {
    const size_t words = static_cast<size_t>(p.nIn) + static_cast<size_t>(p.nOut);
    if (record_.size() < n * words) record_.resize(n * words);
    char *whole = reinterpret_cast<char *>(record_.data());
    rc = readFileRecords(p.fd, dataOff, p.recWords, records, nullptr, n, whole, 4 * words, nullptr, 0, bad);
    for (size_t i = 0; rc == DIO_OK && i < n; ++i) {
      const uint32_t *w = record_.data() + i * words;
      auto *dst = reinterpret_cast<uint32_t *>(in + static_cast<size_t>(slots[i]) * ib);
      for (size_t k = 0; k < selected_.size(); ++k) dst[k] = w[selected_[k]];
      std::memcpy(out + static_cast<size_t>(slots[i]) * ob, w + p.nIn, ob);
    }
  }
  if (rc != DIO_OK && why->empty()) *why = "reading record " + std::to_string(records[*bad]) + " of " + p.shown;
  return rc;
}

int32_t RecordReader::copy(const void *ids, size_t count, char *in, char *out, size_t *failed, int64_t *badId,
                           std::string *why) {
  std::lock_guard<std::mutex> held(lock_);
  const size_t ib = 4 * static_cast<size_t>(nInputs_), ob = 4 * static_cast<size_t>(nOut_);
  auto idAt = [ids, this](size_t i) -> int64_t {
    return idWidth_ == 4 ? static_cast<const int32_t *>(ids)[i] : static_cast<const int64_t *>(ids)[i];
  };
  // Records of a block: each one's place is found a few records ahead of
  // its copy and prefetched (the records of a shuffled batch are random
  // places of a block too big for the caches).  Records of files: noted,
  // and read part by part, each part's in one call, after the pass.
  constexpr size_t kAhead = 8;
  const char *aheadIn[kAhead] = {};
  const char *aheadOut[kAhead] = {};
  fileRecords_.clear();
  fileSlots_.clear();
  fileParts_.clear();
  for (size_t i = 0; i < count + kAhead; ++i) {
    if (i >= kAhead) {
      const size_t k = i - kAhead;
      if (aheadIn[k % kAhead] != nullptr) {
        std::memcpy(in + k * ib, aheadIn[k % kAhead], ib);
        std::memcpy(out + k * ob, aheadOut[k % kAhead], ob);
      }
    }
    if (i >= count) continue;
    const int64_t id = idAt(i);
    if (id < 0 || id >= records_) {
      *failed = i;
      *badId = id;
      *why = "record ID " + std::to_string(id) + " out of range for " + std::to_string(records_) + " records";
      return DIO_ERR_ARG;
    }
    const size_t k = partOf(id);
    const Part &p = parts_[k];
    if (p.in == nullptr) {
      aheadIn[i % kAhead] = nullptr;
      fileRecords_.push_back(id - p.first);
      fileSlots_.push_back(static_cast<int32_t>(i));
      fileParts_.push_back(static_cast<uint32_t>(k));
      continue;
    }
    const Py_ssize_t at = static_cast<Py_ssize_t>(id - p.first) * p.rowBytes;
    aheadIn[i % kAhead] = p.in + at;
    aheadOut[i % kAhead] = p.out + at;
    __builtin_prefetch(p.in + at);
    __builtin_prefetch(p.out + at + static_cast<Py_ssize_t>(ob) - 1);
  }
  return readFileParts(ids, in, out, failed, badId, why);
}

// The records copy() noted as read from files, grouped by part (in batch
// order within each) and read part by part.
int32_t RecordReader::readFileParts(const void *ids, char *in, char *out, size_t *failed, int64_t *badId,
                                    std::string *why) {
  const size_t n = fileRecords_.size();
  if (n == 0) return DIO_OK;
  const int64_t *records = fileRecords_.data();
  const int32_t *slots = fileSlots_.data();
  bool onePart = true;
  for (size_t i = 1; i < n && onePart; ++i) onePart = fileParts_[i] == fileParts_[0];
  std::vector<size_t> from;  // the first of each part's records in the grouped order
  if (!onePart) {
    // A counting sort by part keeps each part's records in batch order.
    from.assign(parts_.size() + 1, 0);
    for (uint32_t k : fileParts_) ++from[k + 1];
    for (size_t k = 1; k < from.size(); ++k) from[k] += from[k - 1];
    groupedRecords_.resize(n);
    groupedSlots_.resize(n);
    std::vector<size_t> next(from.begin(), from.end() - 1);
    for (size_t i = 0; i < n; ++i) {
      const size_t at = next[fileParts_[i]]++;
      groupedRecords_[at] = fileRecords_[i];
      groupedSlots_[at] = fileSlots_[i];
    }
    records = groupedRecords_.data();
    slots = groupedSlots_.data();
  } else {
    from = {0, n};
  }
  for (size_t g = 0; g + 1 < from.size(); ++g) {
    const size_t lo = from[g], hi = from[g + 1];
    if (lo == hi) continue;
    Part &p = parts_[onePart ? fileParts_[0] : g];
    size_t bad = 0;
    const int32_t rc = readFromFile(p, records + lo, slots + lo, hi - lo, in, out, &bad, why);
    if (rc != DIO_OK) {
      *failed = static_cast<size_t>(slots[lo + bad]);
      *badId = idWidth_ == 4 ? static_cast<const int32_t *>(ids)[*failed] : static_cast<const int64_t *>(ids)[*failed];
      return rc;
    }
  }
  return DIO_OK;
}

namespace {

[[noreturn]] void raiseRead(int32_t rc, const std::string &why) {
  if (rc == DIO_ERR_ARG) throw py::index_error(why);
  raiseCode(rc, why + " (in a worker process)");
}

// Copies the records of count IDs at ids (idWidth bytes each) with the GIL
// released for a large batch.
void copyRecords(RecordReader &r, const void *ids, size_t count, char *in, char *out) {
  size_t failed = 0;
  int64_t bad = 0;
  std::string why;
  int32_t rc;
  if (count * (4u * (r.nInputs() + r.nOutputs())) <= kReleaseBytes) {
    rc = r.copy(ids, count, in, out, &failed, &bad, &why);
  } else {
    py::gil_scoped_release released;
    rc = r.copy(ids, count, in, out, &failed, &bad, &why);
  }
  if (rc != DIO_OK) raiseRead(rc, why);
}

char *regionAt(const SharedRegion &r, uint64_t offset, uint64_t bytes, const char *what) {
  if (offset > r.size() || bytes > r.size() - offset)
    throw py::value_error(std::string(what) + ": " + std::to_string(bytes) + " bytes at " + std::to_string(offset) +
                          " pass the region's " + std::to_string(r.size()));
  return r.data() + offset;
}

// The gather of a batch straight into a slot of a shared region: its IDs
// (taken from the order region) at offset, the inputs at offset + inOff,
// the outputs at offset + outOff.
void fillSlot(RecordReader &r, SharedRegion &slots, uint64_t offset, const SharedRegion &order, uint64_t orderAt,
              int64_t count, uint64_t inOff, uint64_t outOff) {
  if (count < 0) throw py::value_error("fill: count must not be negative");
  const uint64_t n = static_cast<uint64_t>(count), w = static_cast<uint64_t>(r.idWidth());
  const char *ids = regionAt(order, orderAt, n * w, "fill: the IDs");
  char *idsOut = regionAt(slots, offset, n * w, "fill: the slot's IDs");
  char *in = regionAt(slots, offset + inOff, n * 4 * static_cast<uint64_t>(r.nInputs()), "fill: the inputs");
  char *out = regionAt(slots, offset + outOff, n * 4 * static_cast<uint64_t>(r.nOutputs()), "fill: the outputs");
  std::memmove(idsOut, ids, n * w);
  copyRecords(r, idsOut, n, in, out);
}

py::tuple gatherIds(RecordReader &r, py::handle idsArg) {
  py::array_t<int64_t> idx = toIds(idsArg, "gather");
  if (idx.ndim() != 1) throw py::type_error("gather takes a 1-D sequence of record IDs");
  const Py_ssize_t n = idx.shape(0);
  py::object inputs = freshArray(r.typenum(), n, r.nInputs());
  py::object outputs = freshArray(kFloat32, n, r.nOutputs());
  std::vector<int64_t> ids(idx.data(), idx.data() + n);
  for (int64_t &id : ids)
    if (id < 0) id += r.records();
  if (r.idWidth() == 4) {
    std::vector<int32_t> narrow(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
      narrow[i] = ids[i] < 0 || ids[i] > INT32_MAX ? -1 : static_cast<int32_t>(ids[i]);
    for (size_t i = 0; i < ids.size(); ++i)
      if (narrow[i] < 0 || ids[i] >= r.records())
        throw py::index_error("record ID " + std::to_string(idx.data()[i]) + " out of range for " +
                              std::to_string(r.records()) + " records");
    copyRecords(r, narrow.data(), narrow.size(), static_cast<char *>(arrayData(inputs)),
                static_cast<char *>(arrayData(outputs)));
  } else {
    for (size_t i = 0; i < ids.size(); ++i)
      if (ids[i] < 0 || ids[i] >= r.records())
        throw py::index_error("record ID " + std::to_string(idx.data()[i]) + " out of range for " +
                              std::to_string(r.records()) + " records");
    copyRecords(r, ids.data(), ids.size(), static_cast<char *>(arrayData(inputs)),
                static_cast<char *>(arrayData(outputs)));
  }
  return py::make_tuple(inputs, outputs);
}

// Fresh arrays (ids, inputs, outputs) holding a batch that a slot of a
// shared region holds (as fillSlot lays it out): the one copy the main
// process makes, so that the slot is free again at once.
py::tuple takeBatch(const SharedRegion &slots, uint64_t offset, int64_t count, int idWidth, const std::string &dtype,
                    int nInputs, int nOut, uint64_t inOff, uint64_t outOff) {
  if (count < 0 || (idWidth != 4 && idWidth != 8) || nInputs < 0 || nOut < 0)
    throw py::value_error("take_batch: bad layout");
  const uint64_t n = static_cast<uint64_t>(count);
  const uint64_t ib = 4 * static_cast<uint64_t>(nInputs), ob = 4 * static_cast<uint64_t>(nOut);
  const char *ids = regionAt(slots, offset, n * idWidth, "take_batch: the IDs");
  const char *in = regionAt(slots, offset + inOff, n * ib, "take_batch: the inputs");
  const char *out = regionAt(slots, offset + outOff, n * ob, "take_batch: the outputs");
  const Py_ssize_t rows = static_cast<Py_ssize_t>(count);
  py::object idArray = freshArray(idWidth == 4 ? kInt32 : py::detail::npy_api::NPY_LONGLONG_, rows);
  py::object inputs = freshArray(typeNamed(dtype), rows, nInputs);
  py::object outputs = freshArray(kFloat32, rows, nOut);
  char *a = static_cast<char *>(arrayData(idArray));
  char *b = static_cast<char *>(arrayData(inputs));
  char *c = static_cast<char *>(arrayData(outputs));
  auto copyAll = [&] {
    std::memcpy(a, ids, n * idWidth);
    std::memcpy(b, in, n * ib);
    std::memcpy(c, out, n * ob);
  };
  if (n * (ib + ob) <= kReleaseBytes) {
    copyAll();
  } else {
    py::gil_scoped_release released;
    copyAll();
  }
  return py::make_tuple(idArray, inputs, outputs);
}

// ---- Plans -----------------------------------------------------------------------------

// The file part of a plan: where a worker opens the file (relative beneath
// folder, by flags) and which file it must be, from fd, a descriptor of it
// in this process.
py::tuple fileOf(const std::string &folder, const std::string &relative, int32_t flags, const std::string &shown,
                 const DIOHdr &h, int32_t fd, const std::string &what) {
  uint64_t volume = 0, index = 0;
  int64_t modified = 0;
  if (fd < 0 || eXDIOFileId(fd, &volume, &index, &modified) != 0)
    raiseCode(DIO_ERR_OPEN, what + ": " + shown + " cannot be opened as a regular file");
  return py::make_tuple(py::bytes(folder), py::bytes(relative), flags, shown, h.nIn, h.nOut, h.recWords, h.nRecs,
                        volume, index, static_cast<int64_t>(modified));
}

// (folder, name) of a path, as nXDIOOpenIn takes them.
std::pair<std::string, std::string> splitPath(const std::string &raw) {
  py::module_ os = py::module_::import("os");
  py::tuple parts = os.attr("path").attr("split")(py::bytes(raw));
  std::string folder = parts[0].cast<std::string>();
  return {folder.empty() ? std::string(".") : folder, parts[1].cast<std::string>()};
}

// The block part of a plan for records at in/out, rowBytes apart, and the
// shareable block behind them (its descriptor added to blocks once).
py::object memoryOf(const void *in, const void *out, Py_ssize_t rowBytes, py::list &blocks, std::vector<int> &fds) {
  uint64_t inOff = 0, length = 0;
  const int fd = nMemBlockFd(in, &inOff, &length);
  int index = -1;
  uint64_t outOff = 0;
  if (fd >= 0) {
    outOff = inOff + static_cast<uint64_t>(static_cast<const char *>(out) - static_cast<const char *>(in));
    for (size_t k = 0; k < fds.size(); ++k)
      if (fds[k] == fd) index = static_cast<int>(k);
    if (index < 0) {
      index = static_cast<int>(fds.size());
      fds.push_back(fd);
      blocks.append(py::make_tuple(fd, length));
    }
  }
  return py::make_tuple(reinterpret_cast<uintptr_t>(in), reinterpret_cast<uintptr_t>(out), rowBytes, index, inOff,
                        outOff);
}

py::tuple selectedTuple(const std::vector<int32_t> &selected) {
  py::tuple t(selected.size());
  for (size_t i = 0; i < selected.size(); ++i) t[i] = selected[i];
  return t;
}

py::tuple datasetPlan(const Dataset &ds) {
  const GenerationPtr gen = ds.setUpGeneration("_worker_plan");
  gen->requireOwnProcess("_worker_plan");
  DIO *dio = gen->dio();
  py::list blocks;
  std::vector<int> fds;
  py::object mem = py::none();
  if (gen->inMemory() && dio->hdr.nRecs > 0) {
    void *in = nullptr;
    float *out = nullptr;
    int32_t rc;
    {
      Locked held(*gen);
      rc = eDIODataByID(dio, 0, &in, &out);
    }
    if (rc != DIO_OK) raiseCode(rc, "_worker_plan of " + ds.path());
    mem = memoryOf(in, out, 4 * static_cast<Py_ssize_t>(dio->stride), blocks, fds);
  }
  // The very file set up: its descriptor in this process says which it is.
  const auto where = splitPath(ds.raw());
  py::tuple part = py::make_tuple(0, dio->hdr.nRecs, mem,
                                  fileOf(where.first, where.second, XDIO_IN_LINKS_OUT, ds.path(), dio->hdr, dio->fd,
                                         "_worker_plan"));
  return py::make_tuple(gen->nInputs(), gen->nOutputs(), dtypeName(ds.inputType()), 4,
                        static_cast<int64_t>(dio->hdr.nRecs), selectedTuple(gen->selected()),
                        py::make_tuple(part), py::tuple(blocks), static_cast<int64_t>(currentPid()));
}

py::tuple setPlan(const DatasetSet &s) {
  const SetGenerationPtr gen = s.setUpGeneration("_worker_plan");
  gen->requireOwnProcess("_worker_plan");
  py::list blocks, parts;
  std::vector<int> fds;
  const std::vector<ShardInfo> &shards = s.shards();
  const int32_t flags = s.outsideLinks() ? XDIO_IN_LINKS_OUT : 0;
  for (size_t k = 0; k < shards.size(); ++k) {
    const ShardInfo &info = shards[k];
    // A single file opened as a set names its one shard by the path itself.
    const auto where = s.root().empty() ? splitPath(info.path) : std::make_pair(s.root(), info.path);
    const int32_t openFlags = s.root().empty() ? XDIO_IN_LINKS_OUT : flags;
    DIOHdr h;
    std::memset(&h, 0, sizeof h);
    eDIOSetShardHeader(gen->set(), static_cast<int32_t>(k), &h, nullptr);
    py::object mem = py::none();
    const int shard = static_cast<int>(k);
    if (info.records > 0 && gen->hasBlock(shard)) {
      const ShardBlock &b = gen->block(shard);
      mem = memoryOf(b.inputs, b.outputs, b.rowBytes, blocks, fds);
    }
    const std::string shown = py::str(py::bytes(info.path).attr("decode")("utf-8", "replace"));
    // Which file the worker must find there: the one beneath the folder now,
    // which set-up refused unless it was the one checked at open.
    const int32_t fd = openBeneath(where.first, where.second, openFlags);
    py::tuple file;
    try {
      file = fileOf(where.first, where.second, openFlags, shown, h, fd, "_worker_plan of " + s.path());
    } catch (...) {
      if (fd >= 0) nXDIOClose(fd);
      throw;
    }
    nXDIOClose(fd);
    parts.append(py::make_tuple(info.firstId, info.records, mem, file));
  }
  return py::make_tuple(gen->nInputs(), gen->nOutputs(), dtypeName(s.inputType()), 8, s.records(),
                        selectedTuple(gen->selected()), py::tuple(parts), py::tuple(blocks),
                        static_cast<int64_t>(currentPid()));
}

}  // namespace

void bindRecordReader(py::module_ &m) {
  py::class_<RecordReader, std::shared_ptr<RecordReader>>(
      m, "RecordReader", "Records by ID from a worker plan, in a process that did not set the dataset up.")
      .def(py::init([](py::tuple plan, bool inherited, py::list regions) {
             return std::make_shared<RecordReader>(std::move(plan), inherited, std::move(regions));
           }),
           py::arg("plan"), py::arg("inherited"), py::arg("regions"))
      .def_property_readonly("n_inputs", &RecordReader::nInputs)
      .def_property_readonly("n_out", &RecordReader::nOutputs)
      .def_property_readonly("id_width", &RecordReader::idWidth)
      .def_property_readonly("sources", &RecordReader::sources,
                             "per part: 'block' (inherited), 'shared' (mapped) or 'file' (read by position)")
      .def("__len__", &RecordReader::records)
      .def("gather", &gatherIds, py::arg("ids"), "(inputs, outputs): fresh arrays of the records ids")
      .def("fill", &fillSlot, py::arg("slots"), py::arg("offset"), py::arg("order"), py::arg("order_offset"),
           py::arg("count"), py::arg("inputs_offset"), py::arg("outputs_offset"),
           "Gather count records whose IDs lie in order at order_offset into slots at offset.");
  m.def("take_batch", &takeBatch, py::arg("slots"), py::arg("offset"), py::arg("count"), py::arg("id_width"),
        py::arg("input_dtype"), py::arg("n_inputs"), py::arg("n_out"), py::arg("inputs_offset"),
        py::arg("outputs_offset"), "(ids, inputs, outputs): fresh copies of the batch a slot holds");
}

void bindWorkerPlans(py::module_ &m) {
  py::class_<Dataset> ds = py::reinterpret_borrow<py::class_<Dataset>>(m.attr("Dataset"));
  ds.def("_worker_plan", &datasetPlan, "Where each record lies, for RecordReader in worker processes.");
  py::class_<DatasetSet> set = py::reinterpret_borrow<py::class_<DatasetSet>>(m.attr("DatasetSet"));
  set.def("_worker_plan", &setPlan, "Where each record lies, for RecordReader in worker processes.");
}

}  // namespace qorv_py
