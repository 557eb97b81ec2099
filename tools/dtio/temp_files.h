// The temporary files of a command that writes OUT under another name and
// renames it into place: named OUT.tmpPID, removed when the command is
// interrupted (SIGINT, SIGTERM, SIGHUP), and removed by a later command
// when the process that made them no longer exists.
#ifndef DTIO_TOOL_TEMP_FILES_H
#define DTIO_TOOL_TEMP_FILES_H

#include <string>

namespace dtio_tool {

// path + ".tmp" + this process's ID.
std::string temporaryName(const std::string &path);

// Removes path if the process is interrupted by one of the signals above
// (the signal then ends the process as it would have: exit status 128 + N
// in a shell).  Up to two paths; on Windows nothing is installed.
void removeOnSignal(const std::string &path);
// Forgets every path given, once it has been renamed into place or removed.
void keepOnSignal();

// Removes FILE.tmpPID for each of files whose process PID no longer exists
// (another import may still be writing one of a living process).
void removeStaleTemporaries(const std::string &file);

}  // namespace dtio_tool

#endif  // DTIO_TOOL_TEMP_FILES_H
