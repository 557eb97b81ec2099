// The other side of file_change_test: a process that reads a dataset while
// the test changes the file, or that meets a SIGBUS of its own beside the
// file service.  Linux only.
//
//   file_change_child draw PATH
//     Sets PATH up in file mode, tells the parent on standard output, then
//     draws (by list and by ID) until standard input reaches its end; then
//     reads every record with eDIOReadRec and compares it with what the file
//     holds now.  Exit 0 when every record agrees, 1 otherwise.
//   file_change_child cut HOW SIZE PATH [SET]
//     Sets PATH up in file mode (or, given SET, the set folder whose only
//     shard PATH is), reads every record by ID (which maps the file), then
//     shrinks PATH to SIZE bytes itself, as any other process would: HOW is
//     "truncate", or "copy" (the first SIZE bytes of PATH's other version,
//     PATH.short, written over it as cp does).  Then reads every record by
//     ID again: one wholly in the file must be what the file holds, any
//     other must fail with DIO_ERR_READ (never zeros, never torn).  Prints
//     "ok N whole M refused", or the first wrong record; exit 0 when right.
//   file_change_child signal DISPOSITION TRIGGER PATH
//     Sets SIGBUS to DISPOSITION (siginfo, plain: handlers that exit 42;
//     default; ignore), reads PATH through the service (which maps it), then
//     TRIGGER: a fault on a mapping of its own (fault), raise(SIGBUS)
//     (raise), or a service read into a mapping of its own that lost its
//     page (copy).  Exit 0 when it lives on.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "dtio_set/dtio_set.h"
#include "host/qorv_file.h"
#include "host/qorv_parm.h"

namespace {

std::vector<uint8_t> fileNow(const char *path) {
  std::vector<uint8_t> out;
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return out;
  uint8_t chunk[65536];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) out.insert(out.end(), chunk, chunk + got);
  ::close(fd);
  return out;
}

bool stopAsked() {
  pollfd p{0, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;  // a byte, or the end: either way, stop
}

int draw(const char *path) {
  MH h = mhDIOOpen(path);
  DIO *dio = h != 0 ? static_cast<DIO *>(vpMH2Memt(nullptr, h)) : nullptr;
  uint64_t generator = 7;
  if (dio == nullptr || eDIOSetUp(h, 0, nullptr, reinterpret_cast<uintptr_t>(&generator)) != DIO_OK) {
    std::fprintf(stderr, "draw: cannot set %s up\n", path);
    return 1;
  }
  const int32_t nRecs = dio->hdr.nRecs, recBytes = 4 * dio->hdr.recWords, dataOff = dio->hdr.dataOff;
  if (::write(1, "r", 1) != 1) return 1;
  long draws = 0, failed = 0;
  for (uint32_t k = 0; !(k % 64 == 0 && stopAsked()); ++k) {
    void *in = nullptr;
    float *out = nullptr;
    const int32_t rc = k % 2 ? eDIOGetNxtData(dio, static_cast<int32_t>(k % 4), 1, &in, &out)
                             : eDIODataByID(dio, static_cast<int32_t>((k * 2654435761u) % static_cast<uint32_t>(nRecs)), &in, &out);
    ++draws;
    if (rc != DIO_OK) ++failed;
  }
  // The file holds still now: the same descriptor must serve what it holds.
  // Bytes another process wrote reach a read-ahead buffer (mapping off, or a
  // file that was empty when it was mapped again) only once the reader reads
  // outside it: a seek away drops it, and filePos 0 makes the next record
  // read seek.
  lXDIOSeek(dio->fd, INT32_MAX, XDIO_SEEK_SET);
  dio->filePos = 0;
  const std::vector<uint8_t> now = fileNow(path);
  std::vector<uint8_t> rec(static_cast<size_t>(recBytes));
  int bad = 0;
  for (int32_t r = 0; r < nRecs; ++r) {
    const int64_t at = dataOff + int64_t{r} * recBytes;
    const int32_t rc = eDIOReadRec(h, rec.data(), r);
    const int64_t held = static_cast<int64_t>(now.size()) - at;  // bytes of the record the file holds
    bool ok;
    if (held >= recBytes) {
      ok = rc == DIO_OK && std::memcmp(rec.data(), now.data() + at, static_cast<size_t>(recBytes)) == 0;
    } else {
      // Not wholly in the file: a failed read, never zeros in place of what
      // was cut.
      ok = rc == DIO_ERR_READ;
    }
    if (!ok && bad++ == 0) std::fprintf(stderr, "draw: record %d gave %d, not what the file holds now\n", r, rc);
  }
  std::printf("draws %ld failed %ld wrong %d\n", draws, failed, bad);
  eDIOClose(h);
  return bad == 0 ? 0 : 1;
}

// Record r by ID from the file or the set: its inputs and outputs.
struct Reader {
  MH h = 0;
  DIO *dio = nullptr;
  DIOSet *set = nullptr;
  int32_t nRecs = 0, nIn = 0, nOut = 0;
  static constexpr int32_t dataOff = 44;  // records follow the header

  bool open(const char *path, const char *setFolder) {
    if (setFolder != nullptr) {
      if (eDIOSetOpen(setFolder, &set, nullptr, 0) != DIO_OK || eDIOSetSetUp(set, DIOSET_FILE, nullptr, 0) != DIO_OK)
        return false;
    } else {
      h = mhDIOOpen(path);
      dio = h != 0 ? static_cast<DIO *>(vpMH2Memt(nullptr, h)) : nullptr;
      if (dio == nullptr || eDIOSetUp(h, 0, nullptr, 0) != DIO_OK) return false;
    }
    return eDIOGetHdr(path, nullptr, nullptr, &nRecs, nullptr, &nIn, &nOut, nullptr, nullptr, nullptr) == DIO_OK;
  }
  int32_t get(int32_t r, void **in, float **out) {
    return set != nullptr ? eDIOSetDataByID(set, r, in, out) : eDIODataByID(dio, r, in, out);
  }
  ~Reader() {
    eDIOSetClose(set);
    if (h != 0) eDIOClose(h);
  }
};

int cut(const std::string &how, long size, const char *path, const char *setFolder) {
  Reader rd;
  if (!rd.open(path, setFolder)) {
    std::fprintf(stderr, "cut: cannot set %s up\n", path);
    return 2;
  }
  void *in = nullptr;
  float *out = nullptr;
  for (int32_t r = rd.nRecs - 1; r >= 0; --r)
    if (rd.get(r, &in, &out) != DIO_OK) return 3;
  if (how == "truncate") {
    if (::truncate(path, size) != 0) return 4;
  } else {
    std::vector<uint8_t> shorter = fileNow((std::string(path) + ".short").c_str());
    if (static_cast<long>(shorter.size()) < size) return 4;
    const int fd = ::open(path, O_WRONLY | O_TRUNC);
    if (fd < 0 || ::write(fd, shorter.data(), static_cast<size_t>(size)) != size) return 4;
    ::close(fd);
  }
  const std::vector<uint8_t> now = fileNow(path);
  const int64_t recBytes = 4 * (1 + int64_t{rd.nIn} + rd.nOut);
  int whole = 0, refused = 0;
  for (int32_t r = 0; r < rd.nRecs; ++r) {
    const int64_t at = rd.dataOff + r * recBytes;
    const int32_t rc = rd.get(r, &in, &out);
    if (at + recBytes <= static_cast<int64_t>(now.size())) {
      if (rc != DIO_OK || std::memcmp(in, now.data() + at + 4, 4 * static_cast<size_t>(rd.nIn)) != 0 ||
          std::memcmp(out, now.data() + at + 4 + 4 * rd.nIn, 4 * static_cast<size_t>(rd.nOut)) != 0) {
        std::printf("record %d, wholly in the file, gave %d and not what the file holds\n", r, rc);
        return 1;
      }
      ++whole;
    } else {
      if (rc != DIO_ERR_READ) {
        std::printf("record %d, %s the file's end, gave %d, not %d\n", r,
                    at < static_cast<int64_t>(now.size()) ? "cut by" : "past", rc, DIO_ERR_READ);
        return 1;
      }
      ++refused;
    }
  }
  std::printf("ok %d whole %d refused\n", whole, refused);
  return 0;
}

void exitHandled(int) { _exit(42); }
void exitHandledInfo(int, siginfo_t *, void *) { _exit(42); }

// A page of a file of its own, shared and writable, whose file was then cut
// to nothing: any access raises SIGBUS.
unsigned char *lostPage(const char *near) {
  const std::string scratch = std::string(near) + ".own";
  const int fd = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, 8192) != 0) return nullptr;
  void *p = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED || ::ftruncate(fd, 0) != 0) return nullptr;
  ::close(fd);
  ::unlink(scratch.c_str());
  return static_cast<unsigned char *>(p);
}

int signalCase(const std::string &disposition, const std::string &trigger, const char *path) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  if (disposition == "siginfo") {
    sa.sa_flags = SA_SIGINFO;
    sa.sa_sigaction = exitHandledInfo;
  } else if (disposition == "plain") {
    sa.sa_handler = exitHandled;
  } else {
    // "default-siginfo": SIG_DFL installed with SA_SIGINFO, which still means
    // the default action.
    sa.sa_flags = disposition == "default-siginfo" ? SA_SIGINFO : 0;
    sa.sa_handler = disposition == "ignore" ? SIG_IGN : SIG_DFL;
  }
  if (sigaction(SIGBUS, &sa, nullptr) != 0) return 2;
  const int32_t fd = nXDIOOpen(path, XDIO_OPEN_READ, 0);
  unsigned char buf[100];
  unsigned char *own = lostPage(path);
  // A first read away from the start maps the file, and so installs the
  // service's handler in front of the one above.
  if (fd < 0 || lXDIOSeek(fd, 1, XDIO_SEEK_SET) != 1 || nXDIORead(fd, buf, 99) != 99 || own == nullptr) return 3;
  if (trigger == "fault") {
    volatile unsigned char *p = own;
    buf[0] = p[100];
  } else if (trigger == "raise") {
    raise(SIGBUS);
  } else if (trigger == "copy") {
    if (lXDIOSeek(fd, 0, XDIO_SEEK_SET) != 0 || nXDIORead(fd, own + 100, 100) != 100) return 4;
  }
  nXDIOClose(fd);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "draw") == 0) return draw(argv[2]);
  if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "cut") == 0)
    return cut(argv[2], std::atol(argv[3]), argv[4], argc == 6 ? argv[5] : nullptr);
  if (argc == 5 && std::strcmp(argv[1], "signal") == 0) return signalCase(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: file_change_child draw PATH | cut HOW SIZE PATH [SET] | signal DISPOSITION TRIGGER PATH\n");
  return 2;
}
