// The host as a small machine: blocks above a memory cap are refused, as a
// real allocator refuses what it cannot give, and a write that would make a
// file larger than a disk cap fails, as on a full disk.  Without the caps a
// header asking for gigabytes (or a record far past the end of the file)
// would make such inputs slow and measure the machine instead of the
// library.  Linked with --wrap=vpMalloc and --wrap=nXDIOWrite, in front of
// the doubles.
#include <cstdint>

#include "tests/doubles/host_doubles.h"

namespace {
constexpr uint32_t kMemoryCapBytes = 8u << 20;
constexpr int64_t kDiskCapBytes = 16 << 20;
}  // namespace

extern "C" void *__real_vpMalloc(uint32_t size);
extern "C" int32_t __real_nXDIOWrite(int32_t fd, const void *buf, int32_t n);

extern "C" void *__wrap_vpMalloc(uint32_t size) {
  return size > kMemoryCapBytes ? nullptr : __real_vpMalloc(size);
}

extern "C" int32_t __wrap_nXDIOWrite(int32_t fd, const void *buf, int32_t n) {
  const int64_t end = static_cast<int64_t>(doubles::positionOf(fd)) + n;
  return end > kDiskCapBytes ? -1 : __real_nXDIOWrite(fd, buf, n);
}
