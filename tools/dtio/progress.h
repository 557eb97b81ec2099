// A progress line on stderr for long runs, shown only when stderr is a
// terminal and the work is large; it rewrites itself in place.
#ifndef DTIO_TOOL_PROGRESS_H
#define DTIO_TOOL_PROGRESS_H

#include <cstdint>
#include <string>

namespace dtio_tool {

class Progress {
 public:
  // Shown when total >= threshold and stderr is a terminal.
  Progress(const std::string &what, int64_t total, int64_t threshold);
  ~Progress() { finish(); }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void update(int64_t done);
  void finish();

 private:
  std::string what_;
  int64_t total_;
  bool shown_;
  int lastPercent_ = -1;
};

}  // namespace dtio_tool

#endif  // DTIO_TOOL_PROGRESS_H
