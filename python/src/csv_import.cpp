// from_csv's compiled half: the tool's import (dtio_import/import_file.h) run
// in this process with the interpreter lock released.  The options arrive
// as the command line's strings (qorv_dtio/_csv.py converts them); the
// result goes back as a dict for _csv.py to turn into its report or its
// exception.  No signal handler is installed: the interpreter's own SIGINT
// handling is asked between reads, and an interrupted import removes its
// temporary files before KeyboardInterrupt propagates.
#include <pybind11/stl.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "dtio_import/import_file.h"

namespace qorv_py {
namespace {

using dtio_tool::ImportResult;

class PythonHooks : public dtio_tool::ImportHooks {
 public:
  // progress: None, or called as progress(done, total) with the records
  // written so far and the records to write (the import's second pass;
  // the caller reports the end).
  explicit PythonHooks(py::object progress) : progress_(std::move(progress)) {}
  ~PythonHooks() override {
    py::gil_scoped_acquire gil;
    progress_ = py::object();
  }

  // Called without the lock; the exception a signal handler (or the
  // progress callback) raised stays pending on this thread until the
  // import returns.
  bool proceed() override {
    py::gil_scoped_acquire gil;
    if (!interrupted && PyErr_CheckSignals() != 0) interrupted = true;
    return !interrupted;
  }
  void writing(const std::string &, int64_t records, bool) override {
    total_ = records;
    report(0);
  }
  void written(int64_t records) override { report(records); }
  bool interrupted = false;

 private:
  void report(int64_t done) {
    py::gil_scoped_acquire gil;
    if (interrupted || progress_.is_none()) return;
    try {
      progress_(done, total_);
    } catch (py::error_already_set &e) {
      e.restore();
      interrupted = true;  // the next proceed() stops the import
    }
  }
  py::object progress_;
  int64_t total_ = 0;
};

bool holdsNul(const std::string &s) { return s.find('\0') != std::string::npos; }

// Imports of one process share their temporary names (OUT.tmpPID), so
// they run one at a time.
std::mutex gImportLock;

py::bytes bytesOf(const std::string &s) { return py::bytes(s); }

py::list bytesList(const std::vector<std::string> &items) {
  py::list l;
  for (const std::string &s : items) l.append(bytesOf(s));
  return l;
}

py::dict importCsv(const std::string &csv, const std::string &out,
                   const std::vector<std::pair<std::string, py::object>> &options, py::object progress) {
  if (holdsNul(csv) || holdsNul(out)) throw py::value_error("a path holds a NUL character");
  dtio_tool::Args args;
  args.positional = {csv, out};
  for (const auto &option : options) {
    const dtio_tool::OptionDef *def = nullptr;
    for (const dtio_tool::OptionDef &d : dtio_tool::importOptions())
      if (option.first == d.name) def = &d;
    if (def == nullptr) throw py::value_error("import has no option --" + option.first);
    if (def->takesValue == option.second.is_none())
      throw py::value_error("option --" + option.first + (def->takesValue ? " needs a value" : " takes no value"));
    std::string value;
    if (def->takesValue) {
      if (!py::isinstance<py::str>(option.second))
        throw py::type_error("the value of --" + option.first + " must be a str");
      value = option.second.cast<std::string>();
      if (holdsNul(value)) throw py::value_error("the value of --" + option.first + " holds a NUL character");
    }
    args.set(option.first, value);
  }
  PythonHooks hooks(std::move(progress));
  ImportResult r;
  {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(gImportLock);
    r = dtio_tool::importCsv(args, hooks);
  }
  if (hooks.interrupted) throw py::error_already_set();

  py::dict d;
  d["notes"] = bytesList(r.notes);
  switch (r.status) {
    case ImportResult::Status::kOk:
      d["status"] = "ok";
      d["n_in"] = r.nIn;
      d["n_out"] = r.nOut;
      d["records"] = r.records;
      d["lists"] = py::make_tuple(r.lists[0], r.lists[1], r.lists[2]);
      d["classes"] = r.label ? py::object(bytesList(r.classes)) : py::object(py::none());
      d["names_file"] = bytesOf(r.namesFile);
      d["shards"] = r.shards > 0 ? py::object(py::int_(r.shards)) : py::object(py::none());
      break;
    case ImportResult::Status::kUsage:
      d["status"] = "usage";
      d["what"] = bytesOf(r.usage);
      break;
    default:
      d["status"] = "failed";
      d["where"] = bytesOf(r.failure.where);
      d["what"] = bytesOf(r.failure.what);
      break;
  }
  return d;
}

}  // namespace

void bindImport(py::module_ &m) {
  m.def("import_csv", &importCsv, py::arg("csv"), py::arg("out"), py::arg("options"), py::arg("progress") = py::none(),
        "import_csv(csv, out, options, progress=None)\n--\n\nRuns dtio import on CSV into OUT with options as "
        "(name, str or None) pairs, progress(done, total) called as records are written; use qorv_dtio.from_csv.");
}

}  // namespace qorv_py
