// Scripted generator: hands out the scripted values in order, then 0.
#include "host/qorv_rand.h"
#include "tests/doubles/host_doubles.h"

namespace doubles {

namespace {

struct RandState {
  std::vector<int32_t> script;
  size_t next = 0;
  std::vector<uint64_t> states;
};

RandState &state() {
  static RandState s;
  return s;
}

}  // namespace

void resetRand() { state() = RandState(); }
void scriptRand(const std::vector<int32_t> &values) {
  // Replaces whatever was left of the previous script; states is kept, so randCalls goes on
  // counting across scripts.
  state().script = values;
  state().next = 0;
}
int randCalls() { return static_cast<int>(state().states.size()); }
const std::vector<uint64_t> &randStates() { return state().states; }

}  // namespace doubles

extern "C" int32_t lNWRand(uint64_t st) {
  auto &s = doubles::state();
  s.states.push_back(st);
  // next stops at the end of the script, so {5, 9} answers 5, 9, 0, 0 and so on.
  return s.next < s.script.size() ? s.script[s.next++] : 0;
}
