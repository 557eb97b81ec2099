// The memory service.  Small blocks come from the platform allocator.  Large
// blocks on Linux are private anonymous mappings, aligned to a huge page and
// asking for transparent huge pages: a block that one bulk read fills then
// takes one fault per 2 MB instead of one per 4 KB page, and pages are still
// committed only when first touched.  The mapped blocks are remembered with
// their lengths so that vFree can unmap them.  A thread may ask for
// shareable blocks instead: shared mappings of an anonymous memory file,
// whose descriptor other processes can map.
#include "qorv_mem.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "qorv_parm.h"

#if defined(__linux__)
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#define QORV_MEM_MAPPED_BLOCKS 1
#endif

namespace {

#if defined(QORV_MEM_MAPPED_BLOCKS)

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kLargeBlock = size_t{8} << 20;

struct Mapped {
  void *block;
  size_t bytes;
  int fd;  // the memory file of a shareable block, else -1
};

// Per thread, so that one caller's choice never reaches another's blocks.
thread_local bool tShareBlocks = false;

struct MappedBlocks {
  std::mutex lock;
  std::vector<Mapped> live;
  std::atomic<size_t> count{0};  // lets vFree skip the lock while none is live
};

// Never destroyed: blocks may be released from static destructors.
MappedBlocks *mappedBlocks() {
  static MappedBlocks *const m = new (std::nothrow) MappedBlocks();
  return m;
}

// A fork while another thread holds the table's lock would leave it held
// for ever in the child: the forking thread takes it around the fork.
void lockForFork() {
  if (MappedBlocks *m = mappedBlocks()) m->lock.lock();
}
void unlockAfterFork() {
  if (MappedBlocks *m = mappedBlocks()) m->lock.unlock();
}
[[maybe_unused]] const bool gForkGuard = pthread_atfork(lockForFork, unlockAfterFork, unlockAfterFork) == 0;

// A mapping one huge page longer than needed, trimmed to start on a huge-page
// boundary, so that every 2 MB of the block can be one page.
// A shareable block: the pages live in an anonymous memory file, mapped
// shared, so that its descriptor lets another process map the same pages.
// Huge-page alignment buys nothing there (shared memory takes 4 KB pages).
void *mapShared(MappedBlocks *m, size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t length = (bytes + page - 1) & ~(page - 1);
  const int fd = memfd_create("qorv_mem", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  void *block = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(length)) == 0)
    block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (block == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  try {
    std::lock_guard<std::mutex> hold(m->lock);
    m->live.push_back({block, length, fd});
    m->count.fetch_add(1, std::memory_order_relaxed);
  } catch (...) {
    munmap(block, length);
    close(fd);
    return nullptr;
  }
  return block;
}

void *mapLarge(size_t bytes) {
  MappedBlocks *m = mappedBlocks();
  if (m == nullptr) return nullptr;
  if (tShareBlocks) return mapShared(m, bytes);
  const size_t length = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  void *raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const size_t tail = kHugePage - (aligned - start);
  if (tail > 0) munmap(reinterpret_cast<void *>(aligned + length), tail);
  void *block = reinterpret_cast<void *>(aligned);
  madvise(block, length, MADV_HUGEPAGE);  // a hint: without it the block still works
  try {
    std::lock_guard<std::mutex> hold(m->lock);
    m->live.push_back({block, length, -1});
    m->count.fetch_add(1, std::memory_order_relaxed);
  } catch (...) {
    munmap(block, length);
    return nullptr;
  }
  return block;
}

// True when p was a mapped block, now unmapped.
bool unmapLarge(void *p) {
  MappedBlocks *m = mappedBlocks();
  if (m == nullptr || m->count.load(std::memory_order_relaxed) == 0) return false;
  size_t bytes = 0;
  int fd = -1;
  {
    std::lock_guard<std::mutex> hold(m->lock);
    auto it = m->live.begin();
    while (it != m->live.end() && it->block != p) ++it;
    if (it == m->live.end()) return false;
    bytes = it->bytes;
    fd = it->fd;
    *it = m->live.back();
    m->live.pop_back();
    m->count.fetch_sub(1, std::memory_order_relaxed);
  }
  munmap(p, bytes);
  if (fd >= 0) close(fd);
  return true;
}

int blockFd(const void *p, uint64_t *offset, uint64_t *length) {
  MappedBlocks *m = mappedBlocks();
  if (m == nullptr || m->count.load(std::memory_order_relaxed) == 0) return -1;
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::lock_guard<std::mutex> hold(m->lock);
  for (const Mapped &b : m->live) {
    const auto start = reinterpret_cast<uintptr_t>(b.block);
    if (b.fd < 0 || at < start || at - start >= b.bytes) continue;
    if (offset != nullptr) *offset = at - start;
    if (length != nullptr) *length = b.bytes;
    return b.fd;
  }
  return -1;
}

#endif

}  // namespace

extern "C" {

void *vpMalloc(uint32_t size) {
#if defined(QORV_MEM_MAPPED_BLOCKS)
  if (size >= kLargeBlock) return mapLarge(size);
#endif
  return std::malloc(size == 0 ? 1 : size);
}

void vFree(void *p) {
  if (p == nullptr) return;
  vMHRetireMemt(p);  // no handle may name the block once it is gone
#if defined(QORV_MEM_MAPPED_BLOCKS)
  if (unmapLarge(p)) return;
#endif
  std::free(p);
}

int32_t nMemShareBlocks(int32_t on) {
#if defined(QORV_MEM_MAPPED_BLOCKS)
  const int32_t before = tShareBlocks ? 1 : 0;
  tShareBlocks = on != 0;
  return before;
#else
  (void)on;
  return -1;
#endif
}

int32_t nMemBlockFd(const void *p, uint64_t *offset, uint64_t *length) {
#if defined(QORV_MEM_MAPPED_BLOCKS)
  if (p != nullptr) return blockFd(p, offset, length);
#else
  (void)p;
  (void)offset;
  (void)length;
#endif
  return -1;
}

}  // extern "C"
