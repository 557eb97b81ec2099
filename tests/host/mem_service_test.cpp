// The real memory service: blocks of every size class are usable end to end
// and released the way they were obtained, large blocks commit memory only
// as it is touched, live side by side with the pages of each trimmed and
// unmapped exactly, and threads allocate and release side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/qorv_mem.h"
#include "host/qorv_parm.h"

#if defined(__linux__)
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Where the next anonymous mapping asked for without an address goes (0: where
// the system puts it).  The kernel places a mapping of whole huge pages on a
// huge-page boundary by itself, which would leave the service's head trim
// unexercised: the tests put the service's mappings at chosen offsets inside
// a span they reserved, so that every trimmed or unmapped page is a known one.
// Every other mapping of the program passes straight through.
static std::atomic<uintptr_t> gNextMapping{0};

extern "C" __attribute__((visibility("default"))) void *mmap(void *addr, size_t len, int prot, int flags,
                                                             int fd, off_t off) noexcept {
  using Real = void *(*)(void *, size_t, int, int, int, off_t);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "mmap"));
  if (addr == nullptr && fd == -1 && gNextMapping.load() != 0) {
    const uintptr_t at = gNextMapping.exchange(0);
    if (at != 0) return real(reinterpret_cast<void *>(at), len, prot, flags | MAP_FIXED, fd, off);
  }
  return real(addr, len, prot, flags, fd, off);
}
#endif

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

#if defined(__linux__)
constexpr uintptr_t kPage = 4096;
constexpr uintptr_t kHuge = uintptr_t{2} << 20;
constexpr uintptr_t kMB = uintptr_t{1} << 20;

uintptr_t roundUp(uintptr_t x, uintptr_t to) { return (x + to - 1) / to * to; }

// A reserved (inaccessible) span whose pages the tests expect, one character
// each: '-' reserved, 'w' a readable and writable mapping, '.' not mapped.
class Arena {
 public:
  explicit Arena(uintptr_t bytes) : bytes_(bytes), expected_(bytes / kPage, '-') {
    raw_ = ::mmap(nullptr, bytes + kHuge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    base_ = raw_ == MAP_FAILED ? 0 : roundUp(reinterpret_cast<uintptr_t>(raw_), kHuge);
  }
  ~Arena() {
    if (raw_ != MAP_FAILED) ::munmap(raw_, bytes_ + kHuge);
  }
  bool ok() const { return base_ != 0; }
  uintptr_t at(uintptr_t offset) const { return base_ + offset; }

  void expect(uintptr_t lo, uintptr_t hi, char state) {
    expected_.replace((lo - base_) / kPage, (hi - lo) / kPage, (hi - lo) / kPage, state);
  }
  // Reserved again, as at the start.
  void reserve(uintptr_t lo, uintptr_t hi) {
    ASSERT_NE(::mmap(reinterpret_cast<void *>(lo), hi - lo, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0),
              MAP_FAILED);
    expect(lo, hi, '-');
  }

  // The first run of pages that differs from what is expected, or "".
  std::string mismatch() const {
    const std::string found = pages();
    size_t i = 0;
    while (i < found.size() && found[i] == expected_[i]) ++i;
    if (i == found.size()) return "";
    size_t j = i;
    while (j < found.size() && found[j] != expected_[j] && found[j] == found[i]) ++j;
    return "pages " + std::to_string(i) + " to " + std::to_string(j) + " of the span: expected '" +
           expected_[i] + "', found '" + found[i] + "'";
  }

 private:
  // The span's pages as /proc/self/maps lists them, read into static storage
  // so that reading them maps nothing.
  std::string pages() const {
    static char text[4 << 20];
    size_t n = 0;
    const int fd = ::open("/proc/self/maps", O_RDONLY);
    for (ssize_t got = 1; fd >= 0 && got > 0 && n < sizeof text - 1; n += static_cast<size_t>(got))
      got = ::read(fd, text + n, sizeof text - 1 - n);
    if (fd >= 0) ::close(fd);
    text[n] = 0;
    std::string out(expected_.size(), '.');
    for (char *line = text; *line != 0;) {
      char *end = nullptr;
      const uintptr_t lo = std::strtoull(line, &end, 16);
      const uintptr_t hi = std::strtoull(end + 1, &end, 16);
      const char state = end[1] == 'r' && end[2] == 'w' ? 'w' : end[1] == '-' && end[2] == '-' ? '-' : 'r';
      const uintptr_t from = lo > base_ ? lo : base_, to = hi < base_ + bytes_ ? hi : base_ + bytes_;
      if (from < to) out.replace((from - base_) / kPage, (to - from) / kPage, (to - from) / kPage, state);
      char *next = std::strchr(line, '\n');
      line = next ? next + 1 : line + std::strlen(line);
    }
    return out;
  }

  uintptr_t bytes_;
  void *raw_;
  uintptr_t base_;
  std::string expected_;
};

// A large block whose service mapping is placed at `raw`: it must start at
// the first huge-page boundary from there, with the head before it and the
// tail after its (huge-page rounded) length unmapped.
struct Placed {
  uint32_t size;
  uintptr_t raw;
  uintptr_t block, length;
};

void *placeBlock(Arena &arena, Placed &b) {
  b.length = roundUp(b.size, kHuge);
  b.block = roundUp(b.raw, kHuge);
  gNextMapping = b.raw;
  void *p = vpMalloc(b.size);
  gNextMapping = 0;
  arena.expect(b.raw, b.raw + b.length + kHuge, '.');
  arena.expect(b.block, b.block + b.length, 'w');
  return p;
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
size_t heapInUse() { return mallinfo2().uordblks + mallinfo2().hblkhd; }
#endif

TEST(MemoryServiceTest, LargeBlocksFreedInAnyOrderUnmapTheirOwnPagesAndTrimsOnly) {
  // Service mappings cut at each kind of offset from a huge page: none (no
  // head), one page, half, and one page short of it.
  const uint32_t sizes[4] = {8u << 20, (8u << 20) + 1, (20u << 20) - 4096, 64u << 20};
  const uintptr_t heads[4] = {kPage, 0, kHuge - kPage, kHuge / 2};
  const int orders[][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}, {1, 3, 0, 2}};
  Arena arena(128 * kMB);
  ASSERT_TRUE(arena.ok());
  for (const auto &order : orders) {
    SCOPED_TRACE(testing::Message() << "freed in the order " << order[0] << order[1] << order[2] << order[3]);
    Placed blocks[4];
    void *large[4];
    void *small[4];
    // Service mappings one after another, a reserved page or more between.
    uintptr_t next = arena.at(kHuge);
    for (int i = 0; i < 4; ++i) {
      blocks[i] = Placed{sizes[i], next + heads[i], 0, 0};
      large[i] = placeBlock(arena, blocks[i]);
      ASSERT_NE(large[i], nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(large[i]), blocks[i].block);
      next = roundUp(blocks[i].raw + blocks[i].length + kHuge + kPage, kHuge);
      small[i] = vpMalloc(1500u + 30000u * static_cast<uint32_t>(i));
      ASSERT_NE(small[i], nullptr);
    }
    ASSERT_LE(next, arena.at(128 * kMB));
    ASSERT_EQ(arena.mismatch(), "") << "all four live";
    for (int k = 0; k < 4; ++k) {
      const int i = order[k];
      vFree(large[i]);
      arena.expect(blocks[i].block, blocks[i].block + blocks[i].length, '.');
      ASSERT_EQ(arena.mismatch(), "") << "block " << i << " freed";
      // A block from the platform allocator, while large ones are live.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
      const size_t before = heapInUse();
      vFree(small[i]);
      EXPECT_LT(heapInUse(), before) << "small block " << i << " released";
#else
      vFree(small[i]);  // a block kept would be a leak under the sanitizers
#endif
    }
    arena.reserve(arena.at(0), arena.at(128 * kMB));
  }
}

TEST(MemoryServiceTest, AnAddressFreedAndTakenByABlockOfAnotherLengthIsFreedWithItsOwn) {
  const struct {
    uint32_t first, second;
  } pairs[] = {{64u << 20, 8u << 20}, {(8u << 20) + 1, 40u << 20}};
  Arena arena(96 * kMB);
  ASSERT_TRUE(arena.ok());
  for (const auto &pair : pairs) {
    SCOPED_TRACE(testing::Message() << pair.first << " then " << pair.second);
    const uintptr_t raw = arena.at(kHuge + kPage);
    for (uint32_t size : {pair.first, pair.second}) {
      Placed b{size, raw, 0, 0};
      void *p = placeBlock(arena, b);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p), b.block);
      ASSERT_EQ(arena.mismatch(), "") << size << " live";
      vFree(p);
      arena.expect(b.block, b.block + b.length, '.');
      ASSERT_EQ(arena.mismatch(), "") << size << " freed";
      arena.reserve(b.raw, b.raw + b.length + kHuge);
    }
  }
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

#if defined(__linux__)
// Shareable blocks: asked for per thread, mapped through their descriptor
// by anyone (here a second mapping in this process stands for another
// process), and closed with the block.
TEST(MemoryServiceTest, ShareableBlocksAreMappedThroughTheirDescriptor) {
  const uint32_t size = 9u << 20;
  void *privateBlock = vpMalloc(size);
  ASSERT_NE(privateBlock, nullptr);
  EXPECT_EQ(nMemBlockFd(privateBlock, nullptr, nullptr), -1) << "blocks are private unless asked for";

  ASSERT_EQ(nMemShareBlocks(1), 0);
  auto *p = static_cast<unsigned char *>(vpMalloc(size));
  void *small = vpMalloc(4096);
  int otherThreadFd = 0;
  std::thread([&] {
    void *q = vpMalloc(size);
    otherThreadFd = nMemBlockFd(q, nullptr, nullptr);
    vFree(q);
  }).join();
  EXPECT_EQ(nMemShareBlocks(0), 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(otherThreadFd, -1) << "the setting is the calling thread's";
  EXPECT_EQ(nMemBlockFd(small, nullptr, nullptr), -1) << "small blocks come from the allocator";

  uint64_t offset = 0, length = 0;
  const int fd = nMemBlockFd(p + 1000, &offset, &length);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(offset, 1000u);
  EXPECT_GE(length, size);
  EXPECT_EQ(nMemBlockFd(p + length, nullptr, nullptr), -1) << "past the block";

  p[1000] = 7;
  auto *other = static_cast<unsigned char *>(
      ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(other, MAP_FAILED);
  EXPECT_EQ(other[1000], 7) << "the same pages";
  other[size - 1] = 9;
  EXPECT_EQ(p[size - 1], 9);
  ::munmap(other, length);

  vFree(p);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor goes with the block";
  vFree(small);
  vFree(privateBlock);
}
#endif

}  // namespace
