// The memory service over the platform allocator.
#include "qorv_mem.h"

#include <cstdlib>

#include "qorv_parm.h"

extern "C" {

void *vpMalloc(uint32_t size) { return std::malloc(size == 0 ? 1 : size); }

void vFree(void *p) {
  if (p == nullptr) return;
  vMHRetireMemt(p);  // no handle may name the block once it is gone
  std::free(p);
}

}  // extern "C"
