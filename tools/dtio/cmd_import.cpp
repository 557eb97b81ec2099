// dtio import: a CSV file into a new dataset.  The CSV is read twice (once to
// count rows and collect class labels, once to write the records), so memory
// does not grow with the data; the dataset is written under a temporary name
// and renamed into place only when every row was good.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "dtio/dtio.h"
#include "faults.h"
#include "import_core.h"
#include "metadata.h"
#include "progress.h"
#include "report.h"
#include "temp_files.h"

namespace dtio_tool {
namespace {

constexpr int64_t kProgressBytes = 16 << 20;

// The system's reason for the last failure, when the library's call left one.
std::string systemReason() {
  return errno != 0 ? std::string(": ") + std::strerror(errno) : std::string();
}

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The CSV as a stream that can be read twice: a regular file, or standard
// input copied into an anonymous temporary file.
bool openCsv(const std::string &path, File &file) {
  if (path == "-") {
    file.reset(std::tmpfile());
    if (!file) return fail("standard input", std::string("cannot make a spool file: ") + std::strerror(errno)), false;
    std::vector<char> buf(1 << 16);
    for (;;) {
      size_t n = std::fread(buf.data(), 1, buf.size(), stdin);
      if (n && std::fwrite(buf.data(), 1, n, file.get()) != n)
        return fail("standard input", std::string("cannot spool it: ") + std::strerror(errno)), false;
      if (n < buf.size()) break;
    }
    if (std::ferror(stdin)) return fail("standard input", "read error"), false;
    if (std::fflush(file.get()) != 0 || std::fseek(file.get(), 0, SEEK_SET) != 0)
      return fail("standard input", std::string("cannot spool it: ") + std::strerror(errno)), false;
    return true;
  }
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    errno = ENOENT;
    return fail(path, std::string("cannot open: ") + std::strerror(errno)), false;
  }
  // A FIFO or a device would block or be read once only; '-' reads a pipe.
  if (!std::filesystem::is_regular_file(status))
    return fail(path, "not a regular file (give '-' to read standard input)"), false;
  file.reset(std::fopen(path.c_str(), "rb"));
  if (!file) return fail(path, std::string("cannot open: ") + std::strerror(errno)), false;
  return true;
}

class DatasetSink : public RecordSink {
 public:
  DatasetSink(MH h, const std::string &out, int64_t rows, bool large) : h_(h), progress_("writing " + out, rows, large ? 0 : INT64_MAX) {}
  bool put(uint32_t *words, int64_t index, std::string &what) override {
    errno = 0;
    int32_t rc = eDIOWriteRec(h_, words, 0, -1);
    if (rc != DIO_OK) {
      what = codeText(rc) + " (writing record " + std::to_string(index) + systemReason() + ")";
      failed = true;
      return false;
    }
    if ((index & 0xFFF) == 0) progress_.update(index);
    return true;
  }
  void finish() { progress_.finish(); }
  bool failed = false;

 private:
  MH h_;
  Progress progress_;
};

// OUT may be replaced only with --force, and never when it is a directory
// (a symbolic link counts as there, even one that leads nowhere).
bool outputFree(const std::string &out, bool force) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(out, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(out, "cannot look at it: " + ec.message()), false;
  if (std::filesystem::is_directory(status)) return fail(out, "is a directory"), false;
  if (std::filesystem::exists(status) && !force) return fail(out, "exists already (--force replaces it)"), false;
  return true;
}

bool renameInto(const std::string &from, const std::string &to, bool force, std::string &why) {
  std::error_code ec;
  if (faultAt("import-rename", EXDEV))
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
  for (const char *o : {"inputs", "outputs", "label", "classes", "list-column", "split", "seed", "tag"})
    if (args.has(o)) m.options.push_back({o, args.value(o)});
  return m;
}

}  // namespace

int runImport(const Args &args) {
  const std::string &csvPath = args.positional[0];
  const std::string &out = args.positional[1];
  const std::string csvName = csvPath == "-" ? "standard input" : csvPath;
  Importer im;
  std::string usage;
  if (!im.configure(args, usage)) return usageError("import", usage);
  const std::string meta = metadataPath(out);
  if (!outputFree(out, args.has("force")) || !outputFree(meta, true)) return kExitFailure;
  removeStaleTemporaries(out);
  removeStaleTemporaries(meta);

  File file;
  if (!openCsv(csvPath, file)) return kExitFailure;
  StreamSource source(file.get());
  CsvScanner csv(source);
  ImportFailure failure;
  std::vector<std::string> notes;
  bool scanned = im.scan(csv, csvName, notes, failure);
  for (const std::string &n : notes) note(n);
  if (!scanned) return fail(failure.where, failure.what);

  const std::string temp = temporaryName(out), metaTemp = temporaryName(meta);
  removeOnSignal(temp);
  removeOnSignal(metaTemp);
  auto abandon = [&]() {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    std::filesystem::remove(metaTemp, ignored);
    keepOnSignal();
    return kExitFailure;
  };
  errno = 0;
  MH h = mhDIONew(temp.c_str(), im.nIn(), im.nOut(), im.tag(), 1);
  if (h == 0) {
    failCode(out, DIO_ERR_OPEN, "cannot create " + temp + systemReason());
    return abandon();
  }
  DatasetSink sink(h, out, im.rows(), csv.bytesRead() >= kProgressBytes);
  bool produced = im.produce(csv, csvName, sink, failure);
  sink.finish();
  errno = 0;
  int32_t rc = eDIOClose(h);
  if (!produced) {
    fail(sink.failed ? out : failure.where, failure.what);
    return abandon();
  }
  if (rc != DIO_OK) {
    failCode(out, rc, "closing " + temp + systemReason());
    return abandon();
  }
  // The names are written before the dataset is renamed, so that a failure
  // to write them leaves everything as it was.
  std::string why;
  if (!writeMetadata(metaTemp, describe(im, args, csvPath), why)) {
    fail(meta, "cannot write it: " + why);
    return abandon();
  }
  if (!renameInto(temp, out, args.has("force"), why)) {
    fail(out, "cannot rename the finished dataset into place: " + why);
    return abandon();
  }
  if (!renameInto(metaTemp, meta, true, why)) {
    // Stale names of an older dataset must not stay beside the new one.
    std::error_code ignored;
    std::filesystem::remove(meta, ignored);
    fail(meta, "cannot rename it into place (" + why + "); " + out + " was written without it");
    abandon();
    return kExitFailure;
  }
  keepOnSignal();

  if (im.label()) {
    std::string list;
    for (size_t k = 0; k < im.classes().size(); ++k)
      list += (k ? ", " : "") + std::to_string(k) + " " + shownField(im.classes()[k]);
    note(std::to_string(im.classes().size()) + (im.classes().size() == 1 ? " class" : " classes") +
         " (output slot, label): " + list);
  }
  const int64_t *inList = im.inList();
  note("wrote " + out + ": " + std::to_string(im.rows()) + (im.rows() == 1 ? " record, " : " records, ") +
       std::to_string(im.nIn()) + (im.nIn() == 1 ? " input, " : " inputs, ") + std::to_string(im.nOut()) +
       (im.nOut() == 1 ? " output" : " outputs") + ", lists " + std::to_string(inList[0]) + "/" +
       std::to_string(inList[1]) + "/" + std::to_string(inList[2]));
  return kExitOk;
}

}  // namespace dtio_tool
