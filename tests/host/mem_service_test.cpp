// The real memory service: blocks of every size class are usable end to end
// and released the way they were obtained, large blocks commit memory only
// as it is touched, and threads allocate and release side by side.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "host/qorv_mem.h"
#include "host/qorv_parm.h"

namespace {

TEST(MemoryServiceTest, BlocksOfEverySizeAreUsableAndReleasedWithTheirHandles) {
  // Around the size where blocks stop coming from the platform allocator.
  const uint32_t sizes[] = {0, 1, 4096, (8u << 20) - 1, 8u << 20, (8u << 20) + 1, 100u << 20};
  for (uint32_t size : sizes) {
    SCOPED_TRACE(size);
    void *a = vpMalloc(size), *b = vpMalloc(size);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b) << "every block is distinct, size 0 included";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(std::max_align_t), 0u);
#if defined(__linux__)
    if (size >= (8u << 20)) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % (2u << 20), 0u) << "huge-page aligned";
    }
#endif
    if (size > 0) {
      auto *p = static_cast<unsigned char *>(a);
      p[size - 1] = 2;
      p[0] = 1;
      EXPECT_EQ(p[0], 1);
      EXPECT_EQ(p[size - 1], size == 1 ? 1 : 2);
    }
    void *object = a;
    const MH h = mhMemt2MH(&object);
    ASSERT_NE(h, 0u);
    vFree(a);
    EXPECT_EQ(vpMH2Memt(nullptr, h), nullptr) << "the handle goes with the block";
    vFree(b);
  }
  vFree(nullptr);
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
int64_t residentBytes() {
  FILE *f = std::fopen("/proc/self/statm", "r");
  long long pages = 0, resident = 0;
  const int got = f ? std::fscanf(f, "%lld %lld", &pages, &resident) : 0;
  if (f) std::fclose(f);
  return got == 2 ? resident * 4096 : -1;
}

TEST(MemoryServiceTest, ALargeBlockCommitsOnlyWhatIsTouched) {
  const int64_t before = residentBytes();
  auto *p = static_cast<unsigned char *>(vpMalloc(1u << 30));
  ASSERT_NE(p, nullptr);
  EXPECT_LT(residentBytes() - before, 8 << 20) << "nothing committed up front";
  std::memset(p, 1, 32 << 20);
  const int64_t touched = residentBytes() - before;
  EXPECT_GE(touched, 32 << 20);
  EXPECT_LT(touched, 48 << 20);
  vFree(p);
  EXPECT_LT(residentBytes() - before, 8 << 20) << "released to the system";
}
#endif

TEST(MemoryServiceTest, ThreadsAllocateAndReleaseSideBySide) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(6, 0);
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        const uint32_t size = (round % 3 == 0) ? (9u << 20) : 1000u + static_cast<uint32_t>(t);
        auto *p = static_cast<unsigned char *>(vpMalloc(size));
        if (p == nullptr) {
          ++wrong[static_cast<size_t>(t)];
          continue;
        }
        p[0] = static_cast<unsigned char>(t);
        p[size - 1] = static_cast<unsigned char>(round);
        if (p[0] != t || p[size - 1] != round) ++wrong[static_cast<size_t>(t)];
        vFree(p);
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(6, 0));
}

}  // namespace
