// The tool's temporary files removed when it is interrupted (SIGINT,
// SIGTERM, SIGHUP).  Only the tool installs the handler: a program that runs
// an import in its own process keeps its own signal handling.
#ifndef DTIO_TOOL_SIGNAL_CLEANUP_H
#define DTIO_TOOL_SIGNAL_CLEANUP_H

#include <cstdint>
#include <string>

namespace dtio_tool {

// Removes path if the process is interrupted by one of the signals above
// (the signal then ends the process as it would have: exit status 128 + N
// in a shell).  Up to two paths; on Windows nothing is installed.
void removeOnSignal(const std::string &path);
// Removes the temporary folder of a set being written if the process is
// interrupted: its shards (shardFileName 0 up to the count last given to
// shardsOnSignal), its names file and manifest, then the folder.  One folder.
void removeFolderOnSignal(const std::string &folder);
void shardsOnSignal(int64_t count);
// Forgets every path and folder given, once renamed into place or removed.
void keepOnSignal();

}  // namespace dtio_tool

#endif  // DTIO_TOOL_SIGNAL_CLEANUP_H
