// The last few epoch orders drawn, so that the iterators of one epoch (and
// a sampler's) share one array instead of drawing it again.
#ifndef QORV_DTIO_PYTHON_ORDER_CACHE_H
#define QORV_DTIO_PYTHON_ORDER_CACHE_H

#include <cstdint>
#include <memory>
#include <vector>

namespace qorv_py {

template <typename Id>
class OrderCache {
 public:
  using Order = std::shared_ptr<const std::vector<Id>>;

  // The order kept for these arguments, or null (seed and epoch do not
  // matter without shuffle).
  Order find(int list, uint64_t seed, uint64_t epoch, bool shuffle) const {
    for (size_t i = cache_.size(); i-- > 0;) {
      const Cached &c = cache_[i];
      if (c.list == list && c.shuffle == shuffle && (!shuffle || (c.seed == seed && c.epoch == epoch)))
        return c.order;
    }
    return nullptr;
  }

  void keep(int list, uint64_t seed, uint64_t epoch, bool shuffle, Order order) {
    constexpr size_t kKept = 4;  // an epoch's iterators, the next epoch's, a sampler's
    if (cache_.size() == kKept) cache_.erase(cache_.begin());
    cache_.push_back(Cached{list, seed, epoch, shuffle, std::move(order)});
  }

  void clear() { cache_.clear(); }

 private:
  struct Cached {
    int list;
    uint64_t seed, epoch;
    bool shuffle;
    Order order;
  };
  std::vector<Cached> cache_;  // newest last
};

}  // namespace qorv_py

#endif
