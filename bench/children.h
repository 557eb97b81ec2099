// Measurements made in a process of their own: the peak resident memory of a
// set-up, and the file-mode epochs with the file service's mapping turned off
// (its switch is read once per process).
#ifndef QORV_BENCH_CHILDREN_H
#define QORV_BENCH_CHILDREN_H

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Peak {
  int64_t residentBytes;  // the child's peak resident set (VmHWM)
  int64_t blockBytes;     // the set-up block and the class table (0 for "open")
};

// In the child: open path, set it up in mode ("open" only opens; "memory",
// "packed", "file"), print the peak resident set and the block's bytes.
int peakChildMain(const std::string &mode, const std::string &path);

// In the parent: runs the child above through exe; false when it failed.
bool measurePeak(const std::string &exe, const std::string &mode, const std::string &path,
                 Peak *peak);

// Runs exe with args and the environment variable name=value set; its output
// goes to ours.  Returns its exit status.
int runWithEnv(const std::string &exe, const std::vector<std::string> &args, const char *name,
               const char *value);

}  // namespace bench

#endif  // QORV_BENCH_CHILDREN_H
