// Set-up modes, and a fixture that opens datasets from the in-memory file
// system, sets them up and closes every handle after the test.
#ifndef QORV_TESTS_SETUP_FIXTURE_H
#define QORV_TESTS_SETUP_FIXTURE_H

#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "tests/doubles/fixture.h"
#include "tests/support/dataset.h"

struct SetUpMode {
  const char *name;
  int32_t inMemory;
  const uint32_t *selection;
};

// The three modes on the shared example: file, memory, and packed keeping
// inputs 0 and 2.
inline const uint32_t kInputs0And2[1] = {0x5};
inline const SetUpMode kModes[3] = {
    {"file", 0, nullptr}, {"memory", 1, nullptr}, {"packed", 1, kInputs0And2}};

// The generator state handed to set-up; never dereferenced by the doubles.
inline constexpr uint64_t kRandState = 0x0123456789ABCDEFull;

// An object that is not set up: only its open flags, every set-up field null
// or 0, and no findings.
inline void expectNotSetUp(const DIO *d, uint32_t openFlags = DIO_READ) {
  EXPECT_EQ(d->flags, openFlags);
  EXPECT_EQ(d->block, nullptr);
  EXPECT_EQ(d->scratch, nullptr);
  EXPECT_EQ(d->data, nullptr);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(d->recPtr[k], nullptr) << k;
    EXPECT_EQ(d->recOff[k], nullptr) << k;
  }
  EXPECT_EQ(d->outMean, nullptr);
  EXPECT_EQ(d->outWeight, nullptr);
  EXPECT_EQ(d->outAux, nullptr);
  EXPECT_EQ(d->outMin, nullptr);
  EXPECT_EQ(d->outMax, nullptr);
  EXPECT_EQ(d->selStore, nullptr);
  EXPECT_EQ(d->selActive, nullptr);
  EXPECT_EQ(d->selWords, 0);
  EXPECT_EQ(d->stride, 0);
  EXPECT_EQ(d->nInUsed, 0);
  EXPECT_EQ(d->randState, 0u);
  EXPECT_EQ(d->classTabOwn, nullptr);
  EXPECT_EQ(d->classTab, nullptr);
  int32_t c = 9, p = 9, o = 9, s = 9;
  EXPECT_EQ(eDIOCheckFlags(const_cast<DIO *>(d), &c, &p, &o, &s), DIO_ERR_NODATA);
}

class DatasetTest : public DoublesTest {
 protected:
  void TearDown() override {
    for (MH h : handles_) eDIOClose(h);
    handles_.clear();
    DoublesTest::TearDown();
  }

  // Puts `file` under a fresh name and opens it.
  MH open(const std::vector<uint8_t> &file) {
    const std::string path = "ds" + std::to_string(handles_.size());
    doubles::fileBytes(path) = file;
    MH h = mhDIOOpen(path.c_str());
    EXPECT_NE(h, 0u);
    if (h != 0) handles_.push_back(h);
    return h;
  }

  // Opens `file` and sets it up; null on failure.
  DIO *setUp(const std::vector<uint8_t> &file, const SetUpMode &mode) {
    MH h = open(file);
    if (h == 0) return nullptr;
    const int32_t rc = eDIOSetUp(h, mode.inMemory, mode.selection, kRandState);
    if (rc != DIO_OK) {
      ADD_FAILURE() << "set-up failed with " << rc;
      return nullptr;
    }
    return testdata::objectOf(h);
  }

  MH lastHandle() const { return handles_.back(); }

  std::vector<MH> handles_;
};

#endif  // QORV_TESTS_SETUP_FIXTURE_H
