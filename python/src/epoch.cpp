// Epoch orders: a function of (seed, epoch) alone.  List 0 is shuffled by
// the library itself; since its shuffle permutes places whatever they hold,
// the permutation it applies is read off and applied to file order, so that
// earlier epochs (which left list 0 shuffled) do not change the result.
// Another process (a forked child) applies the same swap loop to file order
// itself: the block may be memory it shares with the parent, whose list 0
// the library's shuffle would move under the parent.
#include "generation.h"

#include "host/qorv_rand.h"
#include "pid.h"

namespace qorv_py {

void swapShuffle(int32_t *a, uint32_t n, uint64_t word) {
  const uint64_t state = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&word));
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t r = static_cast<uint32_t>(lNWRand(state));
    const uint32_t j = i + r % (n - i);
    const int32_t t = a[i];
    a[i] = a[j];
    a[j] = t;
  }
}

std::shared_ptr<const std::vector<int32_t>> Generation::drawListZero(uint64_t word) {
  const std::vector<int32_t> &file = fileOrder_[0];
  const size_t n = file.size();
  auto order = std::make_shared<std::vector<int32_t>>(n);
  int32_t rc = DIO_OK;
  {
    Locked held(*this);
    py::gil_scoped_release released;
    word_ = word;
    std::vector<int32_t> drawn(n);
    rc = eDIORewind(dio_, 0, 1);
    if (rc == DIO_OK && n > 0) rc = eDIODataChunk(dio_, 0, static_cast<int32_t>(n), drawn.data());
    if (rc == DIO_OK) {
      int32_t *out = order->data();
      const int32_t *place = placeOf_.data();
      for (size_t i = 0; i < n; ++i) out[i] = file[place[drawn[i]]];
      for (size_t i = 0; i < n; ++i) placeOf_[drawn[i]] = static_cast<int32_t>(i);
    }
  }
  if (rc != DIO_OK) raiseCode(rc, "drawing an epoch order of " + path_);
  return order;
}

std::shared_ptr<const std::vector<int32_t>> Generation::epochOrder(int k, uint64_t seedValue,
                                                                   uint64_t epoch, bool shuffle) {
  std::shared_ptr<const std::vector<int32_t>> order = cache_.find(k, seedValue, epoch, shuffle);
  if (order) return order;
  if (!shuffle) {
    order = std::make_shared<const std::vector<int32_t>>(fileOrder_[k]);
  } else if (k == 0 && pid_ == currentPid()) {
    order = drawListZero(epochWord(seedValue, epoch));
  } else {
    auto copy = std::make_shared<std::vector<int32_t>>(fileOrder_[k]);
    swapShuffle(copy->data(), static_cast<uint32_t>(copy->size()), epochWord(seedValue, epoch));
    order = copy;
  }
  cache_.keep(k, seedValue, epoch, shuffle, order);
  return order;
}

}  // namespace qorv_py
