// The names beside a dataset: OUT.dio.json (see docs/format.md), written by
// import and read by info, stats and export.  A dataset without one, or with
// one that describes another shape, is shown as before, by numbers.
#ifndef DTIO_IMPORT_METADATA_H
#define DTIO_IMPORT_METADATA_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dtio_tool {

struct Metadata {
  // The dataset it was written for.
  int32_t nIn = 0, nOut = 0, tag = 0;
  int64_t nRecs = 0;
  // Header names (empty without a header row) and 1-based CSV columns.
  std::vector<std::string> inputs, outputs;
  std::vector<int64_t> inputColumns, outputColumns;
  // With a label column: its name and the class labels by output slot.
  std::string label;
  std::vector<std::string> classes;
  // The import's options, as given.
  std::vector<std::pair<std::string, std::string>> options;

  bool hasLabel() const { return !classes.empty(); }
  // The name of input or output slot i, or "" when there is none.
  std::string inputName(size_t i) const { return i < inputs.size() ? inputs[i] : ""; }
  std::string outputName(size_t i) const;
};

// The dataset's path with a final ".dio" replaced by ".dio.json", or with
// ".dio.json" appended when it has none.
std::string metadataPath(const std::string &dataset);

std::string metadataText(const Metadata &m);
// Writes m to path (a temporary name: the caller renames it); false with
// the system's reason in why.
bool writeMetadata(const std::string &path, const Metadata &m, std::string &why);

// The metadata beside dataset when there is one that fits a dataset of this
// shape.  False when there is none (problem empty) or when it cannot be used
// (problem says why).
bool readMetadata(const std::string &dataset, int32_t nIn, int32_t nOut, int64_t nRecs, Metadata &m,
                  std::string &problem);
// The same from the names file at path (a set keeps its names in its folder).
bool readMetadataFile(const std::string &path, int32_t nIn, int32_t nOut, int64_t nRecs, Metadata &m,
                      std::string &problem);

}  // namespace dtio_tool

#endif  // DTIO_IMPORT_METADATA_H
