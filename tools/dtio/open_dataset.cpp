/*
 * Opens and closes single dataset files for the subcommands, turning failures into an exit status.
 * openDataset inspects the header before the library opens the file, and the FileFacts gathered
 * there later let failOnDataset explain a failed library call. closeDataset ends the sequence.
 */
#include "open_dataset.h"

#include <cstdio>

#include "report.h"

namespace dtio_tool {

std::string notDatasetText(const FileFacts &facts) {
  char text[96];
  std::snprintf(text, sizeof text, "not a dataset: its first word is 0x%08X, a dataset's is 0x%08X",
                static_cast<unsigned>(facts.hdr.magic), static_cast<unsigned>(DIO_HDR_MAGIC));
  return text;
}

int openDataset(const std::string &path, FileFacts &facts, MH &h) {
  // Set before any check, so every failure return leaves the caller with 0.
  h = 0;
  std::string detail;
  int32_t rc = inspectFile(path, facts, detail);
  if (rc != DIO_OK) return failCode(path, rc, detail);
  if (!facts.magicOk) return fail(path, notDatasetText(facts));
  h = mhDIOOpen(path.c_str());
  if (h == 0) return failCode(path, DIO_ERR_OPEN);
  return kExitOk;
}

int failOnDataset(const std::string &path, const FileFacts &facts, int32_t code) {
  std::string detail;
  // Tested ahead of the code, so an unclosed writer is the explanation given whichever call
  // failed.
  if (facts.hdr.dataOff == kDataOffAtCreation && facts.recordsBeyond() > 0) {
    detail = "its header counts " + plural(facts.hdr.nRecs, "record") + ", " +
             std::to_string(facts.recordsBeyond()) +
             " more follow: the writer never closed it ('dtio repair' recounts them)";
  } else if (code == DIO_ERR_READ) {
    if (facts.tooLarge())
      detail = "the file has more than 2^31 - 1 bytes, beyond what 32-bit positions reach";
    else if (!facts.shapeOk)
      detail = "its header's shape is inconsistent";
    else if (facts.truncated())
      detail = describeShortfall(facts);
  }
  return failCode(path, code, detail);
}

int closeDataset(const std::string &path, MH h, int status) {
  int32_t rc = eDIOClose(h);
  // A failed close is reported only when the work before it succeeded; otherwise the earlier
  // status is kept.
  if (rc != DIO_OK && status == kExitOk) return failCode(path, rc);
  return status;
}

}  // namespace dtio_tool
