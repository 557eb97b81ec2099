// Exit statuses and the one-line messages of the tool.  Every failure is one
// line on stderr naming the file; usage errors name the subcommand.
#ifndef DTIO_TOOL_REPORT_H
#define DTIO_TOOL_REPORT_H

#include <cstdint>
#include <string>

#include "dtio_import/codes.h"

namespace dtio_tool {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// "dtio: FILE: what"; returns kExitFailure.
int fail(const std::string &file, const std::string &what);

// "dtio: FILE: -131 read failed or came up short (detail)"; returns kExitFailure.
int failCode(const std::string &file, int32_t code, const std::string &detail = "");

// "dtio CMD: what (see 'dtio CMD --help')"; returns kExitUsage.
int usageError(const std::string &command, const std::string &what);

// "1 record", "3 records": the count with its noun, singular for one.
std::string plural(int64_t n, const char *noun);

// A note on stderr that is not a failure: "dtio: what".
void note(const std::string &what);

}  // namespace dtio_tool

#endif  // DTIO_TOOL_REPORT_H
