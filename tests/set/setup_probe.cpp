// A set's file-mode set-up in a process of its own, so that its memory
// figures are the set-up's alone: opens the set named by argv[1], sets it
// up, and prints the kernel's counters of this process (kB) before and
// after, as "name=value" words on one line.  Exit status 0, or 1 with a
// message.  Linux only (/proc/self/status).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "dtio_set/dtio_set.h"

namespace {

std::map<std::string, long> status() {
  std::map<std::string, long> kb;
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream value(line.substr(colon + 1));
    long v = 0;
    if (value >> v) kb[line.substr(0, colon)] = v;
  }
  return kb;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dtio_set_setup_probe SET\n");
    return 1;
  }
  std::map<std::string, long> before = status();
  DIOSet *set = nullptr;
  char err[512];
  if (eDIOSetOpen(argv[1], &set, err, sizeof err) != DIO_OK) {
    std::fprintf(stderr, "open: %s\n", err);
    return 1;
  }
  if (eDIOSetSetUp(set, DIOSET_FILE, nullptr, 0) != DIO_OK) {
    std::fprintf(stderr, "set-up: %s\n", vpDIOSetError(set));
    eDIOSetClose(set);
    return 1;
  }
  std::map<std::string, long> after = status();
  std::printf("base_anon=%ld base_file=%ld hwm=%ld rss=%ld anon=%ld file=%ld\n", before["RssAnon"],
              before["RssFile"], after["VmHWM"], after["VmRSS"], after["RssAnon"], after["RssFile"]);
  eDIOSetClose(set);
  return 0;
}
