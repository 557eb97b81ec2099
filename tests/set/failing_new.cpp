#include "tests/set/failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> gLeft{-1};  // allocations still to succeed; -1: every one
std::atomic<bool> gFailed{false};
}  // namespace

namespace failingnew {

void failAfter(long n) {
  gFailed = false;
  gLeft = n;
}

bool failed() {
  gLeft = -1;
  return gFailed.exchange(false);
}

}  // namespace failingnew

// Every form is replaced, all with malloc and free, so that whatever form
// allocated a block, the form that frees it agrees (a sanitizer's runtime
// would otherwise keep the forms not replaced here, and see a mismatch).
// Only the throwing forms fail on cue.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t n) {
  if (gLeft.load() >= 0 && gLeft.fetch_sub(1) == 0) {
    gFailed = true;
    throw std::bad_alloc();
  }
  void *p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void *operator new[](std::size_t n) { return operator new(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return std::malloc(n ? n : 1); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
#pragma GCC diagnostic pop
