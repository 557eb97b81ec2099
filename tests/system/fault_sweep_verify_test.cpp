// The files the fault sweep left, reopened with the shipped libraries and the
// real services: the listing that dtio_fault_sweep writes (run before this
// program) holds each trial's file and what was acknowledged in it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tests/support/sweep_trial.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(FaultSweepFiles, HoldEverythingAcknowledgedWithTheRealServices) {
  const std::string listed = sweep::listingPath();
  std::ifstream in(listed, std::ios::binary);
  ASSERT_TRUE(in.good()) << "no listing at " << listed << ": dtio_fault_sweep runs first";
  TempDir tmp;
  const std::string path = tmp.path("trial.dio");
  int trials = 0;
  sweep::Expectation e;
  bool malformed = false;
  while (sweep::read(in, &e, &malformed)) {
    std::remove(path.c_str());
    if (e.fileExists) TempDir::write(path, e.bytes);
    sweep::checkFile(e, path);
    ++trials;
    if (::testing::Test::HasFailure()) FAIL() << "stopped at " << e.name;
  }
  EXPECT_FALSE(malformed) << "the listing is malformed after " << trials << " trials";
  EXPECT_GT(trials, 0);
  std::printf("verified the files of %d trials with the real services\n", trials);
}

}  // namespace
