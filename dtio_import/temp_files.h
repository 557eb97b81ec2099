// The temporary files of a command that writes OUT under another name and
// renames it into place: named OUT.tmpPID, and removed by a later command
// when the process that made them no longer exists.  (The tool also removes
// its own when it is interrupted: signal_cleanup.h.)
#ifndef DTIO_IMPORT_TEMP_FILES_H
#define DTIO_IMPORT_TEMP_FILES_H

#include <string>

namespace dtio_tool {

// path + ".tmp" + this process's ID.
std::string temporaryName(const std::string &path);

// Removes FILE.tmpPID for each of files whose process PID no longer exists
// (another import may still be writing one of a living process); folders
// too, with everything in them, when folders is true (a set's temporaries).
void removeStaleTemporaries(const std::string &file, bool folders = false);

}  // namespace dtio_tool

#endif  // DTIO_IMPORT_TEMP_FILES_H
