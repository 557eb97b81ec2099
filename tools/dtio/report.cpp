/*
 * Prints the tool's messages on stderr and returns the matching exit status, so a caller can
 * report and return in one statement. failCode only builds the text and leaves the printing to
 * fail.
 */
#include "report.h"

#include <cstdio>

namespace dtio_tool {

int fail(const std::string &file, const std::string &what) {
  std::fprintf(stderr, "dtio: %s: %s\n", file.c_str(), what.c_str());
  return kExitFailure;
}

int failCode(const std::string &file, int32_t code, const std::string &detail) {
  std::string what = codeText(code);
  if (!detail.empty()) what += " (" + detail + ")";
  return fail(file, what);
}

// An empty command stands for the tool itself and points to 'dtio --help'.
int usageError(const std::string &command, const std::string &what) {
  std::string who = command.empty() ? "dtio" : "dtio " + command;
  std::string help = command.empty() ? "dtio --help" : "dtio " + command + " --help";
  std::fprintf(stderr, "%s: %s (see '%s')\n", who.c_str(), what.c_str(), help.c_str());
  return kExitUsage;
}

std::string plural(int64_t n, const char *noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

void note(const std::string &what) { std::fprintf(stderr, "dtio: %s\n", what.c_str()); }

}  // namespace dtio_tool
