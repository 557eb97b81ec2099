// What a hostile file costs in memory: a 44-byte file may describe an empty
// dataset with huge records, and setting it up must not commit memory for
// records that are not there.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "dtio/dtio.h"
#include "tests/support/bytes.h"
#include "tests/support/temp_dir.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QORV_SHADOW_MEMORY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QORV_SHADOW_MEMORY 1
#endif

namespace {

#if !defined(QORV_SHADOW_MEMORY)
// Resident set size of this process in bytes, or -1 where it cannot be told.
int64_t residentBytes() {
#if defined(__linux__)
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long long pages = 0, resident = 0;
  const int got = std::fscanf(f, "%lld %lld", &pages, &resident);
  std::fclose(f);
  return got == 2 ? resident * 4096 : -1;
#else
  return -1;
#endif
}
#endif

TEST(MemoryBoundTest, AnEmptyDatasetWithHugeRecordsCostsAtMostItsSelectionStore) {
#if defined(QORV_SHADOW_MEMORY)
  GTEST_SKIP() << "sanitizers shadow every allocated byte";
#else
  if (residentBytes() < 0) GTEST_SKIP() << "no resident-set figure on this platform";
  TempDir tmp;
  const std::string path = tmp.path("huge.dio");
  const int32_t nIn = 300000000;  // 1.2 GB records; the selection store is 37.5 MB
  std::vector<uint8_t> header;
  for (uint32_t w : {DIO_HDR_MAGIC, 0u, 0u, static_cast<uint32_t>(nIn + 1),
                     static_cast<uint32_t>(nIn), 0u, 0u, 0u, 0u, 0u, 44u})
    testbytes::append(header, w);
  TempDir::write(path, header);

  for (int32_t inMemory : {0, 1}) {
    SCOPED_TRACE(inMemory ? "memory mode" : "file mode");
    MH h = mhDIOOpen(path.c_str());
    ASSERT_NE(h, 0u);
    const int64_t before = residentBytes();
    ASSERT_EQ(eDIOSetUp(h, inMemory, nullptr, 0), DIO_OK);
    const int64_t grown = residentBytes() - before;
    EXPECT_LT(grown, 64ll << 20) << "set-up committed " << (grown >> 20) << " MB";
    ASSERT_EQ(eDIOClose(h), DIO_OK);
  }
#endif
}

}  // namespace
