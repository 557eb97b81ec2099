// dtio stats: set the dataset up and show what set-up found.
#include <cstdio>
#include <string>
#include <vector>

#include "columns.h"
#include "commands.h"
#include "floats.h"
#include "host/qorv_parm.h"
#include "json.h"
#include "metadata.h"
#include "open_dataset.h"
#include "report.h"

namespace dtio_tool {
namespace {

struct Findings {
  int32_t classes = 0, probs = 0, onehot = 0, stats = 0;
  int32_t slots = 0;  // nCls
  DIO *dio = nullptr;
  const Metadata *names = nullptr;  // the names import kept, if any
};

// The label of class c: the name of the one slot its one-hot pattern sets.
std::string className(const Metadata &m, const DIOClassTab &t, int32_t c) {
  if (!m.hasLabel()) return "";
  int32_t hot = -1;
  for (int32_t w = 0; w < t.width; ++w) {
    float v = t.pattern[static_cast<size_t>(c) * t.width + w];
    if (v == 1.0f && hot < 0) hot = w;
    else if (v != 0.0f) return "";
  }
  return hot < 0 ? "" : m.outputName(static_cast<size_t>(hot));
}

void printText(const std::string &mode, const Findings &f) {
  const DIO &d = *f.dio;
  std::printf("set-up      %s, %s, lists %d/%d/%d\n", mode.c_str(), plural(d.hdr.nRecs, "record").c_str(), d.hdr.nSet[0],
              d.hdr.nSet[1], d.hdr.nSet[2]);
  std::printf("flags       classes %s, probabilities %s, one-hot %s, statistics %s\n",
              f.classes ? "yes" : "no", f.probs ? "yes" : "no", f.onehot ? "yes" : "no",
              f.stats ? "yes" : "no");
  if (f.slots > 0) {
    std::printf("slot        mean          min           max           weight\n");
    for (int32_t k = 0; k < f.slots; ++k)
      std::printf("%-11d %-13s %-13s %-13s %s\n", k, formatFloat(d.outMean[k]).c_str(),
                  formatFloat(d.outMin[k]).c_str(), formatFloat(d.outMax[k]).c_str(),
                  formatFloat(d.outWeight[k]).c_str());
  }
  if (!f.classes || d.classTab == nullptr) {
    std::printf("classes     none\n");
    return;
  }
  const DIOClassTab &t = *d.classTab;
  std::printf("classes     %d\n", t.nClasses);
  for (int32_t c = 0; c < t.nClasses; ++c) {
    std::string pattern;
    for (int32_t w = 0; w < t.width; ++w)
      pattern += (w ? " " : "") + formatFloat(t.pattern[static_cast<size_t>(c) * t.width + w]);
    std::string name = f.names ? className(*f.names, t, c) : "";
    std::printf("class %-5d pattern %s, count %d%s\n", c, pattern.c_str(), t.count[c],
                name.empty() ? "" : (" (" + name + ")").c_str());
  }
}

void printJson(const std::string &mode, const Findings &f) {
  const DIO &d = *f.dio;
  Json j;
  j.beginObject();
  j.value("mode", mode).value("nRecs", d.hdr.nRecs);
  j.beginArray("nSet");
  for (int k = 0; k < 4; ++k) j.value(nullptr, d.hdr.nSet[k]);
  j.endArray();
  j.beginObject("flags");
  j.value("classes", f.classes != 0).value("probabilities", f.probs != 0);
  j.value("onehot", f.onehot != 0).value("statistics", f.stats != 0);
  j.endObject();
  j.beginArray("slots");
  for (int32_t k = 0; k < f.slots; ++k) {
    j.beginObject().value("mean", d.outMean[k]).value("min", d.outMin[k]);
    j.value("max", d.outMax[k]).value("weight", d.outWeight[k]).endObject();
  }
  j.endArray();
  j.beginArray("classes");
  if (f.classes && d.classTab != nullptr) {
    const DIOClassTab &t = *d.classTab;
    for (int32_t c = 0; c < t.nClasses; ++c) {
      j.beginObject().beginArray("pattern");
      for (int32_t w = 0; w < t.width; ++w) j.value(nullptr, t.pattern[static_cast<size_t>(c) * t.width + w]);
      j.endArray().value("count", t.count[c]);
      if (f.names && !className(*f.names, t, c).empty()) j.value("name", className(*f.names, t, c));
      j.endObject();
    }
  }
  j.endArray();
  j.endObject();
  std::printf("%s\n", j.text().c_str());
}

}  // namespace

int runStats(const Args &args) {
  const std::string &path = args.positional[0];
  int modes = args.has("memory") + args.has("packed") + args.has("file");
  if (modes > 1) return usageError("stats", "give one of --memory, --packed and --file");

  FileFacts facts;
  MH h;
  if (int status = openDataset(path, facts, h)) return status;
  const int32_t nIn = facts.hdr.nIn;
  std::vector<uint32_t> selection;
  std::string mode = args.has("file") ? "file" : "memory";
  if (args.has("packed")) {
    std::vector<size_t> picked;
    std::string error;
    if (!facts.shapeOk) return closeDataset(path, h, failOnDataset(path, facts, DIO_ERR_READ));
    if (nIn <= 0) {
      eDIOClose(h);
      return usageError("stats", "--packed needs a dataset with inputs");
    }
    if (!resolveColumns(args.value("packed"), {}, static_cast<size_t>(nIn), picked, error)) {
      eDIOClose(h);
      return usageError("stats", "--packed: " + error);
    }
    selection.assign(static_cast<size_t>(((nIn - 1) >> 5) + 1), 0);
    for (size_t i : picked) selection[i >> 5] |= 1u << (i & 31);
    mode = "memory, packed (" + std::to_string(picked.size()) + " of " + std::to_string(nIn) + " inputs)";
  }
  // Set-up shuffles nothing here, but the generator word is handed over by
  // address and must outlive the set-up all the same.
  uint64_t generator = 1;
  int32_t rc = eDIOSetUp(h, args.has("file") ? 0 : 1, selection.empty() ? nullptr : selection.data(),
                         static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&generator)));
  if (rc != DIO_OK) return closeDataset(path, h, failOnDataset(path, facts, rc));

  Findings f;
  f.dio = static_cast<DIO *>(vpMH2Memt(nullptr, h));
  eDIOCheckFlags(f.dio, &f.classes, &f.probs, &f.onehot, &f.stats);
  const int32_t nOut = f.dio->hdr.nOut;
  f.slots = f.stats ? (nOut == 1 ? 2 : nOut) : 0;
  Metadata names;
  std::string problem;
  if (readMetadata(path, f.dio->hdr.nIn, nOut, f.dio->hdr.nRecs, names, problem)) f.names = &names;
  if (args.has("json"))
    printJson(mode, f);
  else
    printText(mode, f);
  return closeDataset(path, h, kExitOk);
}

}  // namespace dtio_tool
