// In-memory file service with a call log and scripted faults.
#include <algorithm>
#include <cstring>
#include <map>

#include "host/qorv_file.h"
#include "tests/doubles/host_doubles.h"

namespace doubles {

namespace {

struct Descriptor {
  std::string path;
  int64_t pos;
  bool writable;
  XDIOTap tap = nullptr;
  void *tapCtx = nullptr;
};

// One scripted fault. nth counts calls of op since the last reset, not since scripting: with 3
// reads already seen, failNth(Op::Read, 2) stores 5.
struct Fault {
  Op op;
  int nth;
  int32_t result;
  bool persistent;  // this call and every later one
  bool halve;       // a short transfer of half the count asked for
};

struct FileState {
  std::map<std::string, std::vector<uint8_t>> files;
  std::map<int32_t, Descriptor> open;
  int32_t nextFd = 3;
  std::vector<Call> calls;
  std::vector<Fault> faults;
  int seen[5] = {0, 0, 0, 0, 0};
  int badCloses = 0;
  bool misreport = false;
  int32_t misreported = 0;
  std::map<std::string, uint64_t> ids;     // eXDIOFileId's index, given at first sight
  std::map<std::string, int64_t> changes;  // its modification stamp: writes and re-creations
  std::map<std::string, std::vector<uint32_t>> readCounts;  // reads of each byte
};

FileState &state() {
  static FileState s;
  return s;
}

// Hands result back so that a service can record its answer and return it in one statement; every
// exit of the services below goes through here.
int32_t log(Op op, int32_t fd, int32_t a, int32_t b, int32_t result) {
  state().calls.push_back(Call{op, fd, a, b, result});
  return result;
}

// Indexed by the Op value, so the order here must follow the enumerators of Op.
constexpr Service kServiceOf[5] = {Service::Open, Service::Close, Service::Read, Service::Write,
                                   Service::Seek};

// The fault scripted for this call of op, if any; count is the byte count
// asked for (reads and writes).
bool faultFor(Op op, const void *caller, int32_t *result, int32_t count = 0) {
  FileState &s = state();
  noteCall(kServiceOf[static_cast<int>(op)], caller);
  int n = ++s.seen[static_cast<int>(op)];
  for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
    // The first match in scripting order wins. A one-shot fault passed over because a persistent
    // one matched first never fires, since its number does not come round again. Halving 7 bytes
    // gives 3; a negative count gives -1.
    if (it->op == op && (it->nth == n || (it->persistent && it->nth < n))) {
      *result = it->halve ? (count < 0 ? -1 : count / 2) : it->result;
      // The erase invalidates it, hence *result is filled in beforehand and the loop is left at
      // once.
      if (!it->persistent) s.faults.erase(it);
      noteFault(kServiceOf[static_cast<int>(op)]);
      return true;
    }
  }
  return false;
}

Descriptor *find(int32_t fd) {
  auto it = state().open.find(fd);
  return it == state().open.end() ? nullptr : &it->second;
}

}  // namespace

void resetFiles() { state() = FileState(); }

std::vector<uint8_t> &fileBytes(const std::string &path) { return state().files[path]; }
bool fileExists(const std::string &path) { return state().files.count(path) != 0; }
const std::vector<Call> &fileCalls() { return state().calls; }
std::vector<Op> fileOps() {
  std::vector<Op> out;
  for (const Call &c : state().calls) out.push_back(c.op);
  return out;
}
void clearFileCalls() { state().calls.clear(); }
int countCalls(Op op) {
  const auto &c = state().calls;
  return static_cast<int>(std::count_if(c.begin(), c.end(), [op](const Call &x) { return x.op == op; }));
}
int countSeeks(int32_t origin) {
  const auto &c = state().calls;
  return static_cast<int>(std::count_if(
      c.begin(), c.end(), [origin](const Call &x) { return x.op == Op::Seek && x.b == origin; }));
}
int32_t openDescriptors() { return static_cast<int32_t>(state().open.size()); }
int badCloses() { return state().badCloses; }
int32_t positionOf(int32_t fd) {
  Descriptor *d = find(fd);
  return d ? static_cast<int32_t>(d->pos) : -1;
}
std::vector<uint32_t> timesRead(const std::string &path) {
  auto it = state().readCounts.find(path);
  return it == state().readCounts.end() ? std::vector<uint32_t>() : it->second;
}
void failNth(Op op, int nth, int32_t result) {
  FileState &s = state();
  s.faults.push_back(Fault{op, s.seen[static_cast<int>(op)] + nth, result, false, false});
}
void failFrom(Op op, int nth, int32_t result) {
  FileState &s = state();
  s.faults.push_back(Fault{op, s.seen[static_cast<int>(op)] + nth, result, true, false});
}
void shortNth(Op op, int nth) {
  FileState &s = state();
  s.faults.push_back(Fault{op, s.seen[static_cast<int>(op)] + nth, 0, false, true});
}
void nextDescriptor(int32_t fd) { state().nextFd = fd; }
void misreportPosition(int32_t result) {
  state().misreport = true;
  state().misreported = result;
}

}  // namespace doubles

using doubles::Op;

extern "C" {

int32_t nXDIOOpen(const char *path, int32_t mode, int32_t reserved) {
  auto &s = doubles::state();
  int32_t forced = 0;
  if (doubles::faultFor(Op::Open, __builtin_return_address(0), &forced))
    return doubles::log(Op::Open, forced, mode, reserved, forced);
  if (path == nullptr || mode < 0 || mode > 2) return doubles::log(Op::Open, -1, mode, reserved, -1);
  auto it = s.files.find(path);
  if (it == s.files.end()) {
    if (mode == XDIO_OPEN_READ) return doubles::log(Op::Open, -1, mode, reserved, -1);
    it = s.files.emplace(path, std::vector<uint8_t>()).first;
  }
  if (mode == XDIO_OPEN_CREATE) {
    it->second.clear();
    ++s.changes[path];
  }
  int32_t fd = s.nextFd++;
  s.open[fd] = doubles::Descriptor{path, 0, mode != XDIO_OPEN_READ};
  return doubles::log(Op::Open, fd, mode, reserved, fd);
}

// Opens folder/relative as nXDIOOpen in mode 0 would, logged as an open;
// the in-memory files know no links, folders or FIFOs.
int32_t nXDIOOpenIn(const char *folder, const char *relative, int32_t flags) {
  auto &s = doubles::state();
  int32_t forced = 0;
  if (doubles::faultFor(Op::Open, __builtin_return_address(0), &forced))
    return doubles::log(Op::Open, forced, 0, flags, forced);
  if (relative == nullptr) return doubles::log(Op::Open, -1, 0, flags, -1);
  std::string path = folder == nullptr ? "" : folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += relative;
  if (s.files.find(path) == s.files.end()) return doubles::log(Op::Open, -1, 0, flags, -1);
  int32_t fd = s.nextFd++;
  s.open[fd] = doubles::Descriptor{path, 0, false};
  return doubles::log(Op::Open, fd, 0, flags, fd);
}

int32_t eXDIOFileId(int32_t fd, uint64_t *volume, uint64_t *index, int64_t *modified) {
  auto &s = doubles::state();
  doubles::Descriptor *d = doubles::find(fd);
  if (d == nullptr) return -1;
  auto id = s.ids.emplace(d->path, s.ids.size() + 1).first;
  if (volume != nullptr) *volume = 1;
  if (index != nullptr) *index = id->second;
  if (modified != nullptr) *modified = s.changes[d->path];
  return 0;
}

int32_t nXDIOReopenPath(int32_t fd, char *buf, int32_t size) {
  doubles::Descriptor *d = doubles::find(fd);
  if (d == nullptr || buf == nullptr || static_cast<size_t>(size) <= d->path.size()) return -1;
  std::memcpy(buf, d->path.c_str(), d->path.size() + 1);
  return static_cast<int32_t>(d->path.size());
}

int32_t nXDIOClose(int32_t fd) {
  int32_t forced = 0;
  bool fault = doubles::faultFor(Op::Close, __builtin_return_address(0), &forced);
  auto &s = doubles::state();
  // A scripted failure changes only the answer: the descriptor is gone all the same, so a second
  // close after a failed one counts as a bad close.
  if (s.open.erase(fd) == 0) {
    ++s.badCloses;
    return doubles::log(Op::Close, fd, 0, 0, -1);
  }
  return doubles::log(Op::Close, fd, 0, 0, fault ? forced : 0);
}

int32_t nXDIORead(int32_t fd, void *buf, int32_t n) {
  int32_t forced = 0;
  bool fault = doubles::faultFor(Op::Read, __builtin_return_address(0), &forced, n);
  doubles::Descriptor *d = doubles::find(fd);
  if (d == nullptr || n < 0) return doubles::log(Op::Read, fd, n, 0, -1);
  auto &bytes = doubles::state().files[d->path];
  int64_t avail = std::max<int64_t>(0, static_cast<int64_t>(bytes.size()) - d->pos);
  int64_t want = std::min<int64_t>(n, avail);
  if (fault) want = forced < 0 ? 0 : std::min<int64_t>(want, forced);
  if (want > 0) {
    std::memcpy(buf, bytes.data() + d->pos, static_cast<size_t>(want));
    std::vector<uint32_t> &counts = doubles::state().readCounts[d->path];
    if (counts.size() < static_cast<size_t>(d->pos + want)) counts.resize(static_cast<size_t>(d->pos + want), 0);
    for (int64_t i = d->pos; i < d->pos + want; ++i) ++counts[static_cast<size_t>(i)];
    if (d->tap != nullptr) d->tap(d->tapCtx, static_cast<int32_t>(d->pos), buf, static_cast<int32_t>(want));
  }
  d->pos += want;
  return doubles::log(Op::Read, fd, n, 0, fault ? forced : static_cast<int32_t>(want));
}

// A read of a batch counts as a read (its count the records asked for): a
// scripted fault delivers that many records first (a failure: none) and
// returns the count, which reads as the first record not delivered.
int32_t nXDIOReadBatch(int32_t fd, const int64_t *positions, const int32_t *slots, int32_t count, int32_t n,
                       int32_t split, void *head, void *tail) {
  int32_t forced = 0;
  const bool fault = doubles::faultFor(Op::Read, __builtin_return_address(0), &forced, count);
  doubles::Descriptor *d = doubles::find(fd);
  if (d == nullptr || count < 0 || n < 0 || split < 0 || split > n || (count > 0 && positions == nullptr))
    return doubles::log(Op::Read, fd, count, 0, -1);
  const auto &bytes = doubles::state().files[d->path];
  const int32_t limit = fault ? std::max(0, std::min(forced, count)) : count;
  int32_t i = 0;
  for (; i < limit; ++i) {
    const int64_t at = positions[i];
    if (at < 0 || at + n > static_cast<int64_t>(bytes.size())) break;
    const int64_t k = slots != nullptr ? slots[i] : i;
    if (split > 0) std::memcpy(static_cast<uint8_t *>(head) + k * split, bytes.data() + at, static_cast<size_t>(split));
    if (n > split)
      std::memcpy(static_cast<uint8_t *>(tail) + k * (n - split), bytes.data() + at + split, static_cast<size_t>(n - split));
  }
  return doubles::log(Op::Read, fd, count, 0, i);
}

int32_t nXDIOWrite(int32_t fd, const void *buf, int32_t n) {
  int32_t forced = 0;
  bool fault = doubles::faultFor(Op::Write, __builtin_return_address(0), &forced, n);
  doubles::Descriptor *d = doubles::find(fd);
  if (d == nullptr || n < 0 || !d->writable) return doubles::log(Op::Write, fd, n, 0, -1);
  int64_t put = fault ? (forced < 0 ? 0 : std::min(forced, n)) : n;
  auto &bytes = doubles::state().files[d->path];
  if (d->pos + put > static_cast<int64_t>(bytes.size()))
    bytes.resize(static_cast<size_t>(d->pos + put));
  if (put > 0) std::memcpy(bytes.data() + d->pos, buf, static_cast<size_t>(put));
  d->pos += put;
  ++doubles::state().changes[d->path];
  return doubles::log(Op::Write, fd, n, 0, fault ? forced : n);
}

// Writes go to the in-memory file at once: the double gathers nothing, and a
// sync has nowhere further to go.
int32_t nXDIOBuffer(int32_t fd, int32_t bytes) {
  doubles::Descriptor *d = doubles::find(fd);
  return d != nullptr && d->writable && bytes >= 0 ? 0 : -1;
}
int32_t eXDIOTapReads(int32_t fd, XDIOTap tap, void *ctx) {
  doubles::Descriptor *d = doubles::find(fd);
  if (d == nullptr) return -1;
  d->tap = tap;
  d->tapCtx = tap != nullptr ? ctx : nullptr;
  return 0;
}
int32_t nXDIOFlush(int32_t fd) { return doubles::find(fd) != nullptr ? 0 : -1; }
int32_t nXDIOSync(int32_t fd) { return doubles::find(fd) != nullptr ? 0 : -1; }
int32_t nXDIOSyncFolder(const char *path) { return path != nullptr && *path != 0 ? 0 : -1; }

int32_t lXDIOSeek(int32_t fd, int32_t offset, int32_t origin) {
  int32_t forced = 0;
  bool fault = doubles::faultFor(Op::Seek, __builtin_return_address(0), &forced);
  auto &s = doubles::state();
  doubles::Descriptor *d = doubles::find(fd);
  if (d == nullptr) return doubles::log(Op::Seek, fd, offset, origin, -1);
  if (fault) return doubles::log(Op::Seek, fd, offset, origin, forced);
  // Only the position query is misreported; d->pos stays true, so later reads, writes and relative
  // seeks still start from the real place.
  if (origin == XDIO_SEEK_CUR && offset == 0 && s.misreport)
    return doubles::log(Op::Seek, fd, offset, origin, s.misreported);
  int64_t base;
  switch (origin) {
    case XDIO_SEEK_SET: base = 0; break;
    case XDIO_SEEK_CUR: base = d->pos; break;
    case XDIO_SEEK_END: base = static_cast<int64_t>(s.files[d->path].size()); break;
    default: return doubles::log(Op::Seek, fd, offset, origin, -1);
  }
  // Summed in 64 bits, so that base 2147483647 plus offset 1 gives 2147483648 and is refused below
  // instead of overflowing.
  int64_t target = base + offset;
  if (target < 0 || target > INT32_MAX) return doubles::log(Op::Seek, fd, offset, origin, -1);
  d->pos = target;
  return doubles::log(Op::Seek, fd, offset, origin, static_cast<int32_t>(target));
}

}  // extern "C"
