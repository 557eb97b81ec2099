// What a fault-sweep trial left behind and what the library promised about
// it, written by the sweep (on the doubles) and checked again by a program
// on the real services.  checkFile uses only the public interface and the
// file service, so it runs against whichever services are linked.
#ifndef QORV_TESTS_SWEEP_TRIAL_H
#define QORV_TESTS_SWEEP_TRIAL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <istream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "host/qorv_file.h"
#include "host/qorv_parm.h"

namespace sweep {

// Where the sweep leaves the listing of its trials for the program that
// checks them: the path in QORV_FAULT_SWEEP_LISTING (the test runner names one
// in the build tree), else a file in the system's temporary directory, never
// the current directory.
inline std::string listingPath() {
  const char *named = std::getenv("QORV_FAULT_SWEEP_LISTING");
  if (named != nullptr && *named != 0) return named;
  return (std::filesystem::temp_directory_path() / "qorv_dtio_fault_sweep_trials.txt").string();
}

struct Expectation {
  std::string name;
  int32_t nIn = 0, nOut = 0;
  // The header on disk: known when the last header write was acknowledged
  // (or no header write was tried since the file was known).
  bool headerKnown = false;
  int32_t nRecs = 0;
  bool countersKnown = false;  // nSet[0..2] as well
  int32_t nSet[3] = {0, 0, 0};
  // Records whose write was acknowledged, as they must stand at their
  // positions (flag word as stored).
  std::map<int32_t, std::vector<uint32_t>> records;
  bool fileExists = false;
  std::vector<uint8_t> bytes;
};

inline void write(std::ostream &out, const Expectation &e) {
  out << "trial " << e.name << "\nshape " << e.nIn << ' ' << e.nOut << "\nheader " << e.headerKnown
      << ' ' << e.nRecs << ' ' << e.countersKnown << ' ' << e.nSet[0] << ' ' << e.nSet[1] << ' '
      << e.nSet[2] << '\n';
  for (const auto &r : e.records) {
    out << "rec " << r.first << ' ' << r.second.size();
    for (uint32_t w : r.second) out << ' ' << w;
    out << '\n';
  }
  out << "file " << e.fileExists << ' ' << e.bytes.size() << ' ';
  char hex[3];
  for (uint8_t b : e.bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out << hex;
  }
  out << "\nend\n";
}

// The next trial of a listing, or false at its end (or at a malformed entry,
// which also sets *malformed).
inline bool read(std::istream &in, Expectation *e, bool *malformed) {
  *e = Expectation();
  *malformed = false;
  std::string line, word;
  if (!std::getline(in, line)) return false;
  std::istringstream t(line);
  if (!(t >> word >> e->name) || word != "trial") return !(*malformed = true);
  while (std::getline(in, line)) {
    std::istringstream l(line);
    l >> word;
    if (word == "end") return true;
    if (word == "shape") {
      l >> e->nIn >> e->nOut;
    } else if (word == "header") {
      l >> e->headerKnown >> e->nRecs >> e->countersKnown >> e->nSet[0] >> e->nSet[1] >> e->nSet[2];
    } else if (word == "rec") {
      int32_t index;
      size_t n;
      l >> index >> n;
      std::vector<uint32_t> words(n);
      for (uint32_t &w : words) l >> w;
      e->records[index] = words;
    } else if (word == "file") {
      size_t n;
      std::string hex;
      l >> e->fileExists >> n;
      if (n > 0) l >> hex;
      if (hex.size() != 2 * n) break;
      for (size_t i = 0; i < n; ++i)
        e->bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16)));
    } else {
      break;
    }
    if (l.fail()) break;
  }
  *malformed = true;
  return false;
}

inline DIO *objectOf(MH h) { return static_cast<DIO *>(vpMH2Memt(nullptr, h)); }

// The promises about the file at path (holding e.bytes): every acknowledged
// record at its position, the header as last acknowledged, and a set-up in
// file and memory mode that succeeds or fails with a documented code, and
// finds the file sound when everything the header covers was acknowledged.
inline void checkFile(const Expectation &e, const std::string &path) {
  SCOPED_TRACE(e.name);
  const int32_t recWords = 1 + e.nIn + e.nOut;
  if (!e.records.empty()) {
    const int32_t fd = nXDIOOpen(path.c_str(), XDIO_OPEN_READ, 0);
    ASSERT_GE(fd, 0) << "a file with acknowledged records is gone";
    for (const auto &r : e.records) {
      const int32_t pos = 44 + r.first * recWords * 4;
      std::vector<uint32_t> got(r.second.size(), 0xDEADBEEFu);
      const int32_t bytes = static_cast<int32_t>(4 * got.size());
      EXPECT_EQ(lXDIOSeek(fd, pos, XDIO_SEEK_SET), pos);
      EXPECT_EQ(nXDIORead(fd, got.data(), bytes), bytes) << "record " << r.first << " cut short";
      EXPECT_EQ(got, r.second) << "acknowledged record " << r.first << " lost";
    }
    nXDIOClose(fd);
  }
  if (e.headerKnown) {
    int32_t tag, magic, nRecs, rw, nIn, nOut, s0, s1, s2;
    ASSERT_EQ(eDIOGetHdr(path.c_str(), &tag, &magic, &nRecs, &rw, &nIn, &nOut, &s0, &s1, &s2), DIO_OK);
    EXPECT_EQ(static_cast<uint32_t>(magic), DIO_HDR_MAGIC);
    EXPECT_EQ(nRecs, e.nRecs);
    EXPECT_EQ(rw, recWords);
    EXPECT_EQ(nIn, e.nIn);
    EXPECT_EQ(nOut, e.nOut);
    if (e.countersKnown) {
      EXPECT_EQ((std::vector<int32_t>{s0, s1, s2}),
                (std::vector<int32_t>{e.nSet[0], e.nSet[1], e.nSet[2]}));
    }
  }
  bool allKnown = e.headerKnown && e.countersKnown;
  for (int32_t i = 0; allKnown && i < e.nRecs; ++i) allKnown = e.records.count(i) != 0;

  const MH h = mhDIOOpen(path.c_str());
  if (e.bytes.size() >= 44) {
    ASSERT_NE(h, 0u) << "a file with a header does not open";
  }
  if (h == 0) return;
  for (int32_t inMemory : {0, 1}) {
    SCOPED_TRACE(inMemory ? "memory" : "file");
    const int32_t rc = eDIOSetUp(h, inMemory, nullptr, 0);
    if (allKnown) {  // only what the records say may stop it (no records, zero frequency)
      EXPECT_TRUE(rc == DIO_OK || rc == DIO_ERR_NODATA || rc == DIO_ERR_ZEROFREQ)
          << "a file as acknowledged does not set up: " << rc;
    }
    if (rc != DIO_OK) {
      EXPECT_TRUE(rc == DIO_ERR_READ || rc == DIO_ERR_NODATA || rc == DIO_ERR_ZEROFREQ) << rc;
      EXPECT_EQ(objectOf(h)->flags & DIO_SETUP, 0u) << "a failed set-up left state";
      EXPECT_EQ(objectOf(h)->block, nullptr);
      continue;
    }
    for (const auto &r : e.records) {
      if (r.first >= objectOf(h)->hdr.nRecs) continue;
      std::vector<uint32_t> got(r.second.size());
      EXPECT_EQ(eDIOReadRec(h, got.data(), r.first), DIO_OK);
      EXPECT_EQ(got, r.second) << "record " << r.first << " read back";
      void *inputs = nullptr;
      float *outputs = nullptr;
      ASSERT_EQ(eDIODataByID(objectOf(h), r.first, &inputs, &outputs), DIO_OK);
      const std::vector<uint32_t> values(static_cast<uint32_t *>(inputs),
                                         static_cast<uint32_t *>(inputs) + recWords - 1);
      EXPECT_EQ(values, std::vector<uint32_t>(r.second.begin() + 1, r.second.end()));
    }
  }
  EXPECT_EQ(eDIOClose(h), DIO_OK);
  EXPECT_EQ(eDIOClose(h), DIO_ERR_HANDLE);
}

}  // namespace sweep

#endif  // QORV_TESTS_SWEEP_TRIAL_H
