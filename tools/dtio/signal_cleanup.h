// The tool's temporary files removed when it is interrupted (SIGINT,
// SIGTERM, SIGHUP).  Only the tool installs the handler: a program that runs
// an import in its own process keeps its own signal handling.
#ifndef DTIO_TOOL_SIGNAL_CLEANUP_H
#define DTIO_TOOL_SIGNAL_CLEANUP_H

#include <string>

namespace dtio_tool {

// Removes path if the process is interrupted by one of the signals above
// (the signal then ends the process as it would have: exit status 128 + N
// in a shell).  Up to two paths; on Windows nothing is installed.
void removeOnSignal(const std::string &path);
// Forgets every path given, once it has been renamed into place or removed.
void keepOnSignal();

}  // namespace dtio_tool

#endif  // DTIO_TOOL_SIGNAL_CLEANUP_H
