#include "tests/doubles/host_doubles.h"

namespace doubles {

void resetFiles();
void resetMemory();
void resetHandles();
void resetRand();

void reset() {
  resetFiles();
  resetMemory();
  resetHandles();
  resetRand();
}

}  // namespace doubles
