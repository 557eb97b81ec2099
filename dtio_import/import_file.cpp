// The CSV is read twice (once to count rows and collect class labels, once
// to write the records), so memory does not grow with the data; the dataset
// is written under a temporary name and renamed into place only when every
// row was good.
#include "dtio_import/import_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "dtio/dtio.h"
#include "dtio_import/codes.h"
#include "dtio_import/metadata.h"
#include "dtio_import/set_output.h"
#include "dtio_import/temp_files.h"
#include "dtio_set/dtio_set.h"

namespace dtio_tool {
namespace {

constexpr int64_t kProgressBytes = 16 << 20;
constexpr int64_t kEveryRecords = 0xFFF;  // hooks are called every 4096 records
const char *const kStopped = "interrupted";

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool refuse(ImportFailure &failure, const std::string &where, const std::string &what) {
  failure = {where, what};
  return false;
}

// The CSV as a stream that can be read twice: a regular file, or standard
// input copied into an anonymous temporary file.
bool openCsv(const std::string &path, File &file, ImportFailure &failure) {
  if (path == "-") {
    const std::string in = "standard input";
    file.reset(std::tmpfile());
    if (!file) return refuse(failure, in, std::string("cannot make a spool file: ") + std::strerror(errno));
    std::vector<char> buf(1 << 16);
    for (;;) {
      size_t n = std::fread(buf.data(), 1, buf.size(), stdin);
      if (n && std::fwrite(buf.data(), 1, n, file.get()) != n)
        return refuse(failure, in, std::string("cannot spool it: ") + std::strerror(errno));
      if (n < buf.size()) break;
    }
    if (std::ferror(stdin)) return refuse(failure, in, "read error");
    if (std::fflush(file.get()) != 0 || std::fseek(file.get(), 0, SEEK_SET) != 0)
      return refuse(failure, in, std::string("cannot spool it: ") + std::strerror(errno));
    return true;
  }
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    errno = ENOENT;
    return refuse(failure, path, std::string("cannot open: ") + std::strerror(errno));
  }
  // A FIFO or a device would block or be read once only; '-' reads a pipe.
  if (!std::filesystem::is_regular_file(status))
    return refuse(failure, path, "not a regular file (give '-' to read standard input)");
  file.reset(std::fopen(path.c_str(), "rb"));
  if (!file) return refuse(failure, path, std::string("cannot open: ") + std::strerror(errno));
  return true;
}

// The CSV's stream, asking the hooks before each read whether to go on.
class WatchedSource : public CsvSource {
 public:
  WatchedSource(CsvSource &source, ImportHooks &hooks) : source_(source), hooks_(hooks) {}
  int64_t read(char *to, size_t size) override {
    if (stopped_ || !hooks_.proceed()) {
      stopped_ = true;
      return -1;
    }
    return source_.read(to, size);
  }
  bool rewind() override { return source_.rewind(); }
  bool stopped() const { return stopped_; }

 private:
  CsvSource &source_;
  ImportHooks &hooks_;
  bool stopped_ = false;
};

// Asks the hooks every 4096 records whether to go on and tells them how far
// the writing is; store() writes one record.
class WatchedSink : public RecordSink {
 public:
  explicit WatchedSink(ImportHooks &hooks) : hooks_(hooks) {}
  bool put(uint32_t *words, int64_t index, std::string &what) override {
    if ((index & kEveryRecords) == 0 && !hooks_.proceed()) {
      stopped = true;
      what = kStopped;
      return false;
    }
    if (!store(words, index, what)) {
      failed = true;
      return false;
    }
    if ((index & kEveryRecords) == 0) hooks_.written(index);
    return true;
  }
  bool failed = false, stopped = false;

 protected:
  virtual bool store(uint32_t *words, int64_t index, std::string &what) = 0;

 private:
  ImportHooks &hooks_;
};

// Records into the set library's shard writer: gathered into large writes.
class DatasetSink : public WatchedSink {
 public:
  DatasetSink(DIOShardWriter *w, int32_t nIn, ImportHooks &hooks) : WatchedSink(hooks), w_(w), nIn_(nIn) {}

 private:
  bool store(uint32_t *words, int64_t index, std::string &what) override {
    const int32_t rc = eDIOSetShardPut(w_, 1, words, 0, words + 1, 0, reinterpret_cast<const float *>(words + 1 + nIn_), 0);
    if (rc == DIO_OK) return true;
    what = codeText(rc) + " (writing record " + std::to_string(index) + ")";
    return false;
  }
  DIOShardWriter *w_;
  int32_t nIn_;
};

class SetSink : public WatchedSink {
 public:
  SetSink(SetOutput &set, ImportHooks &hooks) : WatchedSink(hooks), set_(set) {}

 private:
  bool store(uint32_t *words, int64_t index, std::string &what) override { return set_.put(words, index, what); }
  SetOutput &set_;
};

// OUT may be replaced only with --force, and never when it is a directory
// (a symbolic link counts as there, even one that leads nowhere).
bool outputFree(const std::string &out, bool force, ImportFailure &failure) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(out, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return refuse(failure, out, "cannot look at it: " + ec.message());
  if (std::filesystem::is_directory(status)) return refuse(failure, out, "is a directory");
  if (std::filesystem::exists(status) && !force) return refuse(failure, out, "exists already (--force replaces it)");
  return true;
}

bool renameInto(const std::string &from, const std::string &to, bool force, ImportHooks &hooks, std::string &why) {
  std::error_code ec;
  if (hooks.fault("import-rename", EXDEV))
    ec = std::make_error_code(std::errc::cross_device_link);
  else
    std::filesystem::rename(from, to, ec);
#if defined(_WIN32)
  // Only where rename refuses to replace a file: the old OUT goes first.
  // Elsewhere rename replaces it, and a failure must leave it in place.
  if (ec && force && std::filesystem::is_regular_file(to)) {
    std::error_code ignored;
    std::filesystem::remove(to, ignored);
    ec.clear();
    std::filesystem::rename(from, to, ec);
  }
#else
  (void)force;
#endif
  if (ec) why = ec.message();
  return !ec;
}

Metadata describe(const Importer &im, const Args &args, const std::string &csvPath) {
  Metadata m;
  m.nIn = im.nIn();
  m.nOut = im.nOut();
  m.nRecs = im.rows();
  m.tag = im.tag();
  m.inputs = im.inputNames();
  if (im.label()) {
    m.label = im.labelName();
    m.classes.assign(im.classes().begin(), im.classes().end());
  } else {
    m.outputs = im.outputNames();
  }
  for (size_t c : im.inputColumns()) m.inputColumns.push_back(static_cast<int64_t>(c + 1));
  for (size_t c : im.outputColumns()) m.outputColumns.push_back(static_cast<int64_t>(c + 1));
  m.options.push_back({"source", csvPath == "-" ? "standard input" : csvPath});
  m.options.push_back({"delimiter", im.delimiter() == '\t' ? "tab" : std::string(1, im.delimiter())});
  m.options.push_back({"header", im.hasHeader() ? "yes" : "no"});
  for (const char *o : {"inputs", "outputs", "label", "classes", "list-column", "split", "seed", "tag", "shard-size"})
    if (args.has(o)) m.options.push_back({o, args.value(o)});
  return m;
}

}  // namespace

const std::vector<OptionDef> &importOptions() {
  static const std::vector<OptionDef> options = {
      {"inputs", true},     {"outputs", true},          {"label", true},       {"classes", true},
      {"list-column", true}, {"split", true},           {"seed", true},        {"delimiter", true},
      {"tag", true},        {"allow-one-class", false}, {"header", false},     {"no-header", false},
      {"force", false},     {"shard-size", true},       {"no-sync", false}};
  return options;
}

ImportResult importCsv(const Args &args, ImportHooks &hooks) {
  ImportResult r;
  auto note = [&](const std::string &n) {
    r.notes.push_back(n);
    hooks.note(n);
  };
  auto failed = [&](const std::string &where, const std::string &what) -> ImportResult & {
    r.status = ImportResult::Status::kFailed;
    r.failure = {where, what};
    return r;
  };
  auto usage = [&](const std::string &what) -> ImportResult & {
    r.status = ImportResult::Status::kUsage;
    r.usage = what;
    return r;
  };
  const std::string &csvPath = args.positional[0];
  const std::string &out = args.positional[1];
  const std::string csvName = csvPath == "-" ? "standard input" : csvPath;
  const bool force = args.has("force");
  Importer im;
  if (!im.configure(args, r.usage)) return usage(r.usage);
  const bool sharded = args.has("shard-size");
  int64_t shardBytes = 0;
  if (sharded && !parseByteSize(args.value("shard-size"), shardBytes))
    return usage("--shard-size takes a number of bytes, with K, M or G for 2^10, 2^20, 2^30 (e.g. 256M)");
  const std::string meta = sharded ? out + "/" + kSetNamesFile : metadataPath(out);
  if (sharded) {
    // Checked again when the folder is made; here so that a refusal comes
    // before the CSV is read.
    SetOutput probe(out, 0, 0, 0, 1, hooks);
    if (!probe.check(force, r.failure)) return r;
  } else {
    if (!outputFree(out, force, r.failure) || !outputFree(meta, true, r.failure)) return r;
    removeStaleTemporaries(out);
    removeStaleTemporaries(meta);
  }

  File file;
  if (!openCsv(csvPath, file, r.failure)) return r;
  StreamSource stream(file.get());
  WatchedSource source(stream, hooks);
  CsvScanner csv(source);
  ImportFailure failure;
  std::vector<std::string> notes;
  bool scanned = im.scan(csv, csvName, notes, failure);
  for (const std::string &n : notes) note(n);
  auto stopped = [&]() -> ImportResult & {
    r.status = ImportResult::Status::kStopped;
    r.failure = {csvName, kStopped};
    return r;
  };
  if (source.stopped()) return stopped();
  if (!scanned) return failed(failure.where, failure.what);
  // What stopped the second pass: the hooks, the output, or the CSV.
  auto unproduced = [&](const WatchedSink &sink) -> ImportResult & {
    if (sink.stopped || source.stopped()) return stopped();
    return failed(sink.failed ? out : failure.where, failure.what);
  };
  const bool large = csv.bytesRead() >= kProgressBytes;

  if (sharded) {
    const int64_t perShard = recordsPerShard(shardBytes, im.recWords());
    if (perShard < 1) return usage(noRecordFits(shardBytes, im.recWords()));
    SetOutput set(out, im.nIn(), im.nOut(), im.tag(), perShard, hooks, !args.has("no-sync"));
    if (!set.begin(force, r.failure)) return r;
    SetSink sink(set, hooks);
    hooks.writing(out, im.rows(), large);
    bool produced = im.produce(csv, csvName, sink, failure);
    hooks.writingDone();
    if (!produced) {
      set.abandon();
      return unproduced(sink);
    }
    const Metadata names = describe(im, args, csvPath);
    if (!set.finish(&names, r.failure)) return r;
    r.shards = set.shards();
  } else {
    const std::string temp = temporaryName(out), metaTemp = temporaryName(meta);
    hooks.temporaries(temp, metaTemp);
    auto abandon = [&]() -> ImportResult & {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      std::filesystem::remove(metaTemp, ignored);
      hooks.temporariesGone();
      return r;
    };
    DIOShardWriter *w = nullptr;
    char err[512] = "";
    const int32_t begun = eDIOSetShardBegin(temp.c_str(), im.nIn(), im.nOut(), im.tag(), 0, &w, err, sizeof err);
    if (begun != DIO_OK) {
      failed(out, codeText(DIO_ERR_OPEN) + " (" + temp + ": " + err + ")");  // err: "cannot be created: why"
      return abandon();
    }
    DatasetSink sink(w, im.nIn(), hooks);
    hooks.writing(out, im.rows(), large);
    bool produced = im.produce(csv, csvName, sink, failure);
    hooks.writingDone();
    if (!produced) {
      vDIOSetShardAbort(w);
      unproduced(sink);
      return abandon();
    }
    const int32_t rc = eDIOSetShardEnd(w, 0, nullptr, nullptr, err, sizeof err);
    if (rc != DIO_OK) {
      failed(out, codeText(rc) + " (" + temp + ": " + err + ")");
      return abandon();
    }
    // The names are written before the dataset is renamed, so that a failure
    // to write them leaves everything as it was.
    std::string why;
    if (!writeMetadata(metaTemp, describe(im, args, csvPath), why)) {
      failed(meta, "cannot write it: " + why);
      return abandon();
    }
    if (!renameInto(temp, out, force, hooks, why)) {
      failed(out, "cannot rename the finished dataset into place: " + why);
      return abandon();
    }
    if (!renameInto(metaTemp, meta, true, hooks, why)) {
      // Stale names of an older dataset must not stay beside the new one.
      std::error_code ignored;
      std::filesystem::remove(meta, ignored);
      failed(meta, "cannot rename it into place (" + why + "); " + out + " was written without it");
      return abandon();
    }
    hooks.temporariesGone();
  }

  r.status = ImportResult::Status::kOk;
  r.nIn = im.nIn();
  r.nOut = im.nOut();
  r.records = im.rows();
  r.label = im.label();
  r.namesFile = meta;
  for (int k = 0; k < 3; ++k) r.lists[k] = im.inList()[k];
  if (im.label()) {
    r.classes.assign(im.classes().begin(), im.classes().end());
    std::string list;
    for (size_t k = 0; k < im.classes().size(); ++k)
      list += (k ? ", " : "") + std::to_string(k) + " " + shownField(im.classes()[k]);
    note(std::to_string(im.classes().size()) + (im.classes().size() == 1 ? " class" : " classes") +
         " (output slot, label): " + list);
  }
  note("wrote " + out + ": " + std::to_string(r.records) + (r.records == 1 ? " record, " : " records, ") +
       std::to_string(r.nIn) + (r.nIn == 1 ? " input, " : " inputs, ") + std::to_string(r.nOut) +
       (r.nOut == 1 ? " output" : " outputs") + ", lists " + std::to_string(r.lists[0]) + "/" +
       std::to_string(r.lists[1]) + "/" + std::to_string(r.lists[2]) +
       (sharded ? ", in " + std::to_string(r.shards) + (r.shards == 1 ? " shard" : " shards") : ""));
  return r;
}

}  // namespace dtio_tool
