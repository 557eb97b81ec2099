// qorv_dtio.Header: a copy of a dataset's 44-byte header, every field
// read-only.  peek_header reports a file's header without keeping it open.
#include "header.h"

#include "file_open.h"
#include "host/qorv_parm.h"

#include <cstdio>
#include <string>

namespace qorv_py {

namespace {

// Wraps the plain struct so that comparison, repr and pickling have one C++ type to bind to. A
// field added to DIOHdr has to be added to operator==, headerRepr and both pickle functions.
struct Header {
  DIOHdr h;
  bool isDataset() const { return h.magic == DIO_HDR_MAGIC; }
  py::tuple nSet() const { return py::make_tuple(h.nSet[0], h.nSet[1], h.nSet[2], h.nSet[3]); }
  bool operator==(const Header &o) const {
    const DIOHdr &a = h, &b = o.h;
    bool same = a.magic == b.magic && a.tag == b.tag && a.nRecs == b.nRecs && a.recWords == b.recWords &&
                a.nIn == b.nIn && a.nOut == b.nOut && a.dataOff == b.dataOff;
    // The list lengths count towards equality too, so two headers that differ only in how records
    // are split into lists are unequal.
    for (int k = 0; k < 4; ++k) same = same && a.nSet[k] == b.nSet[k];
    return same;
  }
};

// Shows a header with a wrong magic word as well, marked "(not a dataset)", since peek_header can
// return one.
std::string headerRepr(const Header &x) {
  const DIOHdr &h = x.h;
  char magic[16];
  // "0x", eight digits and the closing NUL take 11 of the 16 bytes.
  std::snprintf(magic, sizeof magic, "0x%08X", static_cast<unsigned>(h.magic));
  std::string s = "Header(magic=" + std::string(magic) + (x.isDataset() ? "" : " (not a dataset)") +
                  ", tag=" + std::to_string(h.tag) + ", n_records=" + std::to_string(h.nRecs) +
                  ", rec_words=" + std::to_string(h.recWords) + ", n_in=" + std::to_string(h.nIn) +
                  ", n_out=" + std::to_string(h.nOut) + ", n_set=(";
  for (int k = 0; k < 4; ++k) s += std::to_string(h.nSet[k]) + (k < 3 ? ", " : "");
  return s + "), data_offset=" + std::to_string(h.dataOff) + ")";
}

}  // namespace

// The cast needs Header registered, so bindHeader must have run before the first call.
py::object makeHeader(const DIOHdr &hdr) { return py::cast(Header{hdr}); }

void bindHeader(py::module_ &m) {
  py::class_<Header>(m, "Header",
                     "A dataset file's 44-byte header (a copy; every field read-only), as Writer.header, "
                     "Dataset.header and from_numpy give it.  Headers compare equal field by field and pickle.")
      .def_property_readonly("magic", [](const Header &x) { return x.h.magic; },
                             "The first word: 0x44493031 in a dataset file.")
      .def_property_readonly("tag", [](const Header &x) { return x.h.tag; },
                             "The writer's tag (int32; nothing to the library).")
      .def_property_readonly("n_records", [](const Header &x) { return x.h.nRecs; }, "The records of the file.")
      .def_property_readonly("rec_words", [](const Header &x) { return x.h.recWords; },
                             "Words per record: 1 + n_in + n_out.")
      .def_property_readonly("n_in", [](const Header &x) { return x.h.nIn; }, "Input words per record.")
      .def_property_readonly("n_out", [](const Header &x) { return x.h.nOut; }, "Outputs per record.")
      .def_property_readonly("n_set", &Header::nSet,
                             "The four list lengths, a tuple (n_set[3] == n_set[0] + n_set[1]).")
      .def_property_readonly("data_offset", [](const Header &x) { return x.h.dataOff; },
                             "Where the records begin (44).")
      .def_property_readonly("is_dataset", &Header::isDataset, "Whether magic is the dataset magic word.")
      .def("__eq__", [](const Header &a, const Header &b) { return a == b; }, py::is_operator(),
           "__eq__(self, other, /)\n--\n\nField by field.")
      .def("__ne__", [](const Header &a, const Header &b) { return !(a == b); }, py::is_operator(),
           "__ne__(self, other, /)\n--\n\nField by field.")
      .def("__repr__", &headerRepr, "__repr__(self, /)\n--\n\nrepr(self).")
      .def(py::pickle(
          [](const Header &x) {
            const DIOHdr &h = x.h;
            return py::make_tuple(h.magic, h.tag, h.nRecs, h.recWords, h.nIn, h.nOut, x.nSet(), h.dataOff);
          },
          [](const py::tuple &t) {
            if (t.size() != 8) throw py::value_error("a Header pickle holds 8 items");
            DIOHdr h{};
            h.magic = t[0].cast<uint32_t>();
            h.tag = t[1].cast<int32_t>();
            h.nRecs = t[2].cast<int32_t>();
            h.recWords = t[3].cast<int32_t>();
            h.nIn = t[4].cast<int32_t>();
            h.nOut = t[5].cast<int32_t>();
            py::tuple n = t[6].cast<py::tuple>();
            if (n.size() != 4) throw py::value_error("n_set holds 4 counts");
            for (size_t k = 0; k < 4; ++k) h.nSet[k] = n[k].cast<int32_t>();
            h.dataOff = t[7].cast<int32_t>();
            return Header{h};
          }));
  // Header is not hashable: it compares by value, like a tuple, but is not
  // meant as a key.
  m.attr("Header").attr("__hash__") = py::none();

  m.def(
      "peek_header",
      [](const py::bytes &path) -> py::object {
        std::string p = path;
        if (p.find('\0') != std::string::npos) throw py::value_error("the path holds a NUL character");
        DIOHdr hdr{};
        bool found = false;
        OpenFailure why;
        {
          py::gil_scoped_release release;
          MH h = openForReading(p, &why);
          if (h != 0) {
            const DIO *dio = static_cast<const DIO *>(vpMH2Memt(nullptr, h));
            if (dio != nullptr) {
              hdr = dio->hdr;
              found = true;
            }
            eDIOClose(h);
          }
        }
        if (!found && why.code == DIO_ERR_OPEN) {
          py::tuple both = py::module_::import("qorv_dtio._paths").attr("fs_path")(path);
          raiseOpenFailure(p, both[1].cast<std::string>(), why);
        }
        return found ? makeHeader(hdr) : py::object(py::none());
      },
      py::arg("path"),
      "peek_header(path)\n--\n\nThe header of the file at path (bytes), or None when it is shorter than a "
      "header; OpenError when it cannot be opened.");
}

}  // namespace qorv_py
