// Opening a dataset for the subcommands that read it through the library:
// the file must hold a header that begins with the dataset magic.
#ifndef DTIO_TOOL_OPEN_DATASET_H
#define DTIO_TOOL_OPEN_DATASET_H

#include <string>

#include "dataset_file.h"
#include "dtio/dtio.h"

namespace dtio_tool {

// "not a dataset: its first word is 0x..., a dataset's is 0x44493031"
std::string notDatasetText(const FileFacts &facts);

// Inspects and opens path.  On failure prints the one-line message and returns
// kExitFailure with h == 0; kExitOk otherwise.
int openDataset(const std::string &path, FileFacts &facts, MH &h);

// The failure line for a library call on an open dataset, explained by what
// the file shows: a writer that never closed it, a file shorter than its
// header says.
int failOnDataset(const std::string &path, const FileFacts &facts, int32_t code);

// Closes h and returns status, or a failure when the close itself fails.
int closeDataset(const std::string &path, MH h, int status);

}  // namespace dtio_tool

#endif  // DTIO_TOOL_OPEN_DATASET_H
