// dtio draw: the record IDs that a list's cursor hands out.
#include <cstdio>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "host/qorv_parm.h"
#include "open_dataset.h"
#include "open_set.h"
#include "report.h"

namespace dtio_tool {
namespace {

// A set is drawn from its epochs (eDIOSetEpochOrder), not from cursors,
// epoch 0 first, in file order unless --shuffle; a used-up list goes on
// with the next epoch (list 0 shuffled), unless --no-wrap stops.
int drawFromSet(const Args &args, const std::string &path, int32_t list, int64_t count, int64_t seed) {
  OpenSet s;
  if (int status = openSet(path, s, args.has(kOutsideLinksOption))) return status;
  int32_t rc = eDIOSetSetUp(s.set, DIOSET_FILE, nullptr, 0);
  if (rc != DIO_OK) return failOnSet(s, rc);
  const int64_t n = lDIOSetNumRecs(s.set, list);
  std::vector<int64_t> ids(static_cast<size_t>(n));
  bool shuffle = args.has("shuffle") && list == 0;
  uint64_t epoch = 0;
  int64_t drawn = 0, at = n;  // at == n: the next epoch's order is due
  while (drawn < count && n > 0) {
    if (at == n) {
      if (drawn > 0 && args.has("no-wrap")) break;
      if (drawn > 0) {
        ++epoch;
        shuffle = list == 0;
      }
      rc = eDIOSetEpochOrder(s.set, list, static_cast<uint64_t>(seed), epoch, shuffle ? 1 : 0, ids.data());
      if (rc != DIO_OK) return failOnSet(s, rc);
      at = 0;
    }
    std::printf("%lld\n", static_cast<long long>(ids[static_cast<size_t>(at++)]));
    ++drawn;
  }
  if (drawn < count) note("end of list " + std::to_string(list) + " after " + plural(drawn, "ID"));
  return kExitOk;
}

}  // namespace

int runDraw(const Args &args) {
  const std::string &path = args.positional[0];
  int64_t list, count, seed = 1;
  if (!args.has("list") || !parseInteger(args.value("list"), list) || list < 0 || list > 3)
    return usageError("draw", "--list takes 0, 1, 2 or 3");
  if (!args.has("count") || !parseInteger(args.value("count"), count) || count < 0)
    return usageError("draw", "--count takes a number of draws");
  if (args.has("seed") && !parseInteger(args.value("seed"), seed))
    return usageError("draw", "--seed takes an integer");
  if (namesSet(path)) return drawFromSet(args, path, static_cast<int32_t>(list), count, seed);

  FileFacts facts;
  MH h;
  if (int status = openDataset(path, facts, h)) return status;
  // Set-up keeps the ADDRESS of this word and the shuffles advance it: it
  // lives until the dataset is closed.
  uint64_t generator = static_cast<uint64_t>(seed);
  int32_t rc = eDIOSetUp(h, 0, nullptr, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&generator)));
  if (rc != DIO_OK) return closeDataset(path, h, failOnDataset(path, facts, rc));
  DIO *dio = static_cast<DIO *>(vpMH2Memt(nullptr, h));
  const int32_t k = static_cast<int32_t>(list);
  if (args.has("shuffle")) eDIORewind(dio, k, 1);
  const int32_t wrap = args.has("no-wrap") ? 0 : 1;
  int64_t drawn = 0;
  for (; drawn < count; ++drawn) {
    int32_t id;
    rc = eDIONxtDataID(dio, k, wrap, &id);
    if (rc == DIO_ERR_END) break;
    if (rc != DIO_OK) return closeDataset(path, h, failCode(path, rc));
    std::printf("%d\n", id);
  }
  if (drawn < count)
    note("end of list " + std::to_string(k) + " after " + plural(drawn, "ID"));
  return closeDataset(path, h, kExitOk);
}

}  // namespace dtio_tool
