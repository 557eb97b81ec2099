// Base fixture for tests on the doubles: a clean slate before each test, and
// after it no descriptor left open, no block left allocated, nothing closed
// or released twice.
#ifndef QORV_TESTS_FIXTURE_H
#define QORV_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include "tests/doubles/host_doubles.h"

class DoublesTest : public ::testing::Test {
 protected:
  void SetUp() override { doubles::reset(); }
  void TearDown() override {
    EXPECT_EQ(doubles::openDescriptors(), 0) << "a descriptor was left open";
    EXPECT_EQ(doubles::liveBlocks(), 0) << "a block was left allocated";
    EXPECT_EQ(doubles::badCloses(), 0) << "a descriptor was closed twice";
    EXPECT_EQ(doubles::badFrees(), 0) << "a block was released twice";
  }
};

#endif  // QORV_TESTS_FIXTURE_H
