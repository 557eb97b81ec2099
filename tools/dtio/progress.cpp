/*
 * Draws a percentage on stderr and wipes it at the end. The constructor settles once whether to
 * show it; otherwise update and finish return at once. finish clears that flag, so the
 * destructor's later call does nothing.
 */
#include "progress.h"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#define DTIO_ISATTY _isatty
#define DTIO_FILENO _fileno
#else
#include <unistd.h>
#define DTIO_ISATTY isatty
#define DTIO_FILENO fileno
#endif

namespace dtio_tool {

Progress::Progress(const std::string &what, int64_t total, int64_t threshold)
    : what_(what), total_(total), shown_(total >= threshold && total > 0 &&
                                         DTIO_ISATTY(DTIO_FILENO(stderr))) {}

void Progress::update(int64_t done) {
  if (!shown_) return;
  // Division rounds down, so 999 of 1000 shows 99%.
  int percent = static_cast<int>(done * 100 / total_);
  if (percent == lastPercent_) return;
  lastPercent_ = percent;
  std::fprintf(stderr, "\rdtio: %s: %3d%%", what_.c_str(), percent);
  std::fflush(stderr);
}

// The 12 counts "dtio: ", ": " and "100%".
void Progress::finish() {
  if (!shown_) return;
  // Blank out the line rather than leave a stale percentage behind.
  if (lastPercent_ >= 0) std::fprintf(stderr, "\r%*s\r", static_cast<int>(what_.size()) + 12, "");
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace dtio_tool
