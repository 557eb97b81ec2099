// dtio stats: set the dataset up and show what set-up found.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "dtio_import/columns.h"
#include "dtio_import/metadata.h"
#include "host/qorv_parm.h"
#include "open_dataset.h"
#include "open_set.h"
#include "report.h"
#include "shared/floats.h"
#include "shared/json.h"

namespace dtio_tool {

using qorv_shared::Json;
using qorv_shared::formatFloat;

namespace {

// What set-up found, from a file's DIO object or from a set's getters.
struct Findings {
  int64_t nRecs = 0, nSet[4] = {0, 0, 0, 0};
  int32_t classes = 0, probs = 0, onehot = 0, stats = 0;
  bool nanMean = false;  // DIO_NANMEAN
  int32_t slots = 0;  // nCls when statistics were computed
  // Borrowed pointers, like those in patterns: they are read while the dataset or set is still
  // open, so show has to run before the close. They may be null while slots is 0.
  const float *mean = nullptr, *min = nullptr, *max = nullptr, *weight = nullptr;
  int32_t nClasses = 0, width = 0;  // the class patterns: nClasses rows of width floats
  std::vector<const float *> patterns;
  std::vector<int64_t> counts;
  const Metadata *names = nullptr;  // the names import kept, if any
};

// The label of class c: the name of the one slot its one-hot pattern sets.
std::string className(const Metadata &m, const Findings &f, int32_t c) {
  // An empty result means "no label", and both printers then leave the name out.
  if (!m.hasLabel()) return "";
  int32_t hot = -1;
  for (int32_t w = 0; w < f.width; ++w) {
    float v = f.patterns[static_cast<size_t>(c)][w];
    // The values are compared exactly. The pattern 0 1 0 gives slot 1; 0 1 1 fails on the second
    // 1, because hot is already set, and 0 0.5 0 fails on the 0.5. Both of those yield no label,
    // as does a pattern of zeros.
    if (v == 1.0f && hot < 0) hot = w;
    else if (v != 0.0f) return "";
  }
  return hot < 0 ? "" : m.outputName(static_cast<size_t>(hot));
}

void printText(const std::string &mode, const Findings &f) {
  std::printf("set-up      %s, %s, lists %lld/%lld/%lld\n", mode.c_str(), plural(f.nRecs, "record").c_str(),
              static_cast<long long>(f.nSet[0]), static_cast<long long>(f.nSet[1]),
              static_cast<long long>(f.nSet[2]));
  std::printf("flags       classes %s, probabilities %s, one-hot %s, statistics %s\n",
              f.classes ? "yes" : "no", f.probs ? "yes" : "no", f.onehot ? "yes" : "no",
              f.stats ? "yes" : "no");
  if (f.nanMean) std::printf("note        an output of lists 0 and 1 holds a NaN: its mean is NaN, its weight 1\n");
  if (f.slots > 0) {
    std::printf("slot        mean          min           max           weight\n");
    for (int32_t k = 0; k < f.slots; ++k)
      std::printf("%-11d %-13s %-13s %-13s %s\n", k, formatFloat(f.mean[k]).c_str(),
                  formatFloat(f.min[k]).c_str(), formatFloat(f.max[k]).c_str(),
                  formatFloat(f.weight[k]).c_str());
  }
  if (!f.classes || f.patterns.empty()) {
    std::printf("classes     none\n");
    return;
  }
  std::printf("classes     %d\n", f.nClasses);
  for (int32_t c = 0; c < f.nClasses; ++c) {
    std::string pattern;
    for (int32_t w = 0; w < f.width; ++w) pattern += (w ? " " : "") + formatFloat(f.patterns[static_cast<size_t>(c)][w]);
    std::string name = f.names ? className(*f.names, f, c) : "";
    std::printf("class %-5d pattern %s, count %lld%s\n", c, pattern.c_str(),
                static_cast<long long>(f.counts[static_cast<size_t>(c)]),
                name.empty() ? "" : (" (" + name + ")").c_str());
  }
}

void printJson(const std::string &mode, const Findings &f) {
  Json j;
  j.beginObject();
  j.value("mode", mode).value("nRecs", f.nRecs);
  j.beginArray("nSet");
  for (int k = 0; k < 4; ++k) j.value(nullptr, f.nSet[k]);
  j.endArray();
  j.beginObject("flags");
  j.value("classes", f.classes != 0).value("probabilities", f.probs != 0);
  j.value("onehot", f.onehot != 0).value("statistics", f.stats != 0).value("nanMean", f.nanMean);
  j.endObject();
  j.beginArray("slots");
  for (int32_t k = 0; k < f.slots; ++k) {
    j.beginObject().value("mean", f.mean[k]).value("min", f.min[k]);
    j.value("max", f.max[k]).value("weight", f.weight[k]).endObject();
  }
  j.endArray();
  j.beginArray("classes");
  if (f.classes) {
    for (int32_t c = 0; c < f.nClasses; ++c) {
      j.beginObject().beginArray("pattern");
      for (int32_t w = 0; w < f.width; ++w) j.value(nullptr, f.patterns[static_cast<size_t>(c)][w]);
      j.endArray().value("count", f.counts[static_cast<size_t>(c)]);
      if (f.names && !className(*f.names, f, c).empty()) j.value("name", className(*f.names, f, c));
      j.endObject();
    }
  }
  j.endArray();
  j.endObject();
  std::printf("%s\n", j.text().c_str());
}

void show(const Args &args, const std::string &mode, const Findings &f) {
  if (args.has("json"))
    printJson(mode, f);
  else
    printText(mode, f);
}

// The selection of --packed over nIn inputs; false after a usage error.
bool packedSelection(const Args &args, int32_t nIn, std::vector<uint32_t> &selection, std::string &mode,
                     int &status) {
  std::vector<size_t> picked;
  std::string error;
  // This test comes first because nIn is converted to an unsigned count and sizes the selection
  // below.
  if (nIn <= 0) {
    status = usageError("stats", "--packed needs a dataset with inputs");
    return false;
  }
  // No header names are passed, so the items can only be 1-based input numbers or ranges of them.
  if (!resolveColumns(args.value("packed"), {}, static_cast<size_t>(nIn), picked, error)) {
    status = usageError("stats", "--packed: " + error);
    return false;
  }
  // One bit per input, 32 to a word, rounded up: 32 inputs give (31 >> 5) + 1 = 1 word, 33 give 2.
  // Input number 33 has index 32, which is bit 0 of word 1.
  selection.assign(static_cast<size_t>(((nIn - 1) >> 5) + 1), 0);
  for (size_t i : picked) selection[i >> 5] |= 1u << (i & 31);
  mode = "memory, packed (" + std::to_string(picked.size()) + " of " + std::to_string(nIn) + " inputs)";
  return true;
}

// A set: set up in file mode unless --memory or --packed ask otherwise,
// the findings merged over the shards.
int statsOfSet(const Args &args, const std::string &path) {
  OpenSet s;
  if (int status = openSet(path, s, args.has(kOutsideLinksOption))) return status;
  std::vector<uint32_t> selection;
  std::string mode = args.has("memory") ? "memory" : "file";
  int32_t setMode = args.has("memory") ? DIOSET_MEMORY : DIOSET_FILE;
  if (args.has("packed")) {
    int status = kExitOk;
    if (!packedSelection(args, s.nIn, selection, mode, status)) return status;
    setMode = DIOSET_PACKED;
  }
  int32_t rc = eDIOSetSetUp(s.set, setMode, selection.empty() ? nullptr : selection.data(), 0);
  if (rc != DIO_OK) return failOnSet(s, rc);
  Findings f;
  f.nRecs = s.records;
  for (int k = 0; k < 4; ++k) f.nSet[k] = s.lists[k];
  eDIOSetCheckFlags(s.set, &f.classes, &f.probs, &f.onehot, &f.stats);
  f.nanMean = (nDIOSetFlags(s.set) & DIO_NANMEAN) != 0;
  if (f.stats && eDIOSetFindings(s.set, &f.mean, &f.weight, &f.min, &f.max) == DIO_OK)
    f.slots = nDIOSetNumCls(s.set);
  if (f.classes) {
    f.nClasses = nDIOSetNumClasses(s.set);
    f.width = s.nOut;
    for (int32_t c = 0; c < f.nClasses; ++c) {
      const float *pattern = nullptr;
      int64_t count = 0;
      eDIOSetClass(s.set, c, &pattern, &count);
      f.patterns.push_back(pattern);
      f.counts.push_back(count);
    }
  }
  Metadata names;
  std::string problem;
  if (s.names(names, problem)) f.names = &names;
  show(args, mode, f);
  return kExitOk;
}

}  // namespace

int runStats(const Args &args) {
  const std::string &path = args.positional[0];
  int modes = args.has("memory") + args.has("packed") + args.has("file");
  if (modes > 1) return usageError("stats", "give one of --memory, --packed and --file");
  if (namesSet(path)) return statsOfSet(args, path);

  FileFacts facts;
  MH h;
  if (int status = openDataset(path, facts, h)) return status;
  const int32_t nIn = facts.hdr.nIn;
  std::vector<uint32_t> selection;
  std::string mode = args.has("file") ? "file" : "memory";
  if (args.has("packed")) {
    if (!facts.shapeOk) return closeDataset(path, h, failOnDataset(path, facts, DIO_ERR_READ));
    int status = kExitOk;
    if (!packedSelection(args, nIn, selection, mode, status)) {
      eDIOClose(h);
      return status;
    }
  }
  // Set-up shuffles nothing here, but the generator word is handed over by
  // address and must outlive the set-up all the same.
  uint64_t generator = 1;
  int32_t rc = eDIOSetUp(h, args.has("file") ? 0 : 1, selection.empty() ? nullptr : selection.data(),
                         static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&generator)));
  if (rc != DIO_OK) return closeDataset(path, h, failOnDataset(path, facts, rc));

  DIO &d = *static_cast<DIO *>(vpMH2Memt(nullptr, h));
  Findings f;
  f.nRecs = d.hdr.nRecs;
  for (int k = 0; k < 4; ++k) f.nSet[k] = d.hdr.nSet[k];
  eDIOCheckFlags(&d, &f.classes, &f.probs, &f.onehot, &f.stats);
  f.nanMean = (d.flags & DIO_NANMEAN) != 0;
  const int32_t nOut = d.hdr.nOut;
  f.slots = f.stats ? (nOut == 1 ? 2 : nOut) : 0;
  f.mean = d.outMean;
  f.min = d.outMin;
  f.max = d.outMax;
  f.weight = d.outWeight;
  if (f.classes && d.classTab != nullptr) {
    const DIOClassTab &t = *d.classTab;
    f.nClasses = t.nClasses;
    f.width = t.width;
    for (int32_t c = 0; c < t.nClasses; ++c) {
      f.patterns.push_back(t.pattern + static_cast<size_t>(c) * t.width);
      f.counts.push_back(t.count[c]);
    }
  }
  Metadata names;
  std::string problem;
  if (readMetadata(path, d.hdr.nIn, nOut, d.hdr.nRecs, names, problem)) f.names = &names;
  show(args, mode, f);
  return closeDataset(path, h, kExitOk);
}

}  // namespace dtio_tool
