// dtio info: the header fields and what the file's size says about them.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "dataset_file.h"
#include "dtio_import/metadata.h"
#include "open_dataset.h"
#include "open_set.h"
#include "report.h"
#include "shared/json.h"

namespace dtio_tool {

using qorv_shared::Json;

namespace {

// Zero-padded to eight digits, so 0x2C comes out as 0x0000002C; with the prefix and the terminator
// that is 11 of the 16 bytes.
std::string hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(v));
  return text;
}

// What the stored dataOff word tells about the writer.
const char *headerState(int32_t dataOff) {
  // The two known values are matched exactly. Anything else gets the last text and is only
  // reported: runInfo does not fail a file over its dataOff.
  if (dataOff == kDataOffAfterClose) return "written back at close";
  if (dataOff == kDataOffAtCreation) return "as written at creation: the writer has not closed the file";
  return "dataOff holds an unusual value";
}

// Prints the stored fields whatever they hold, then what follows from comparing them with the
// file's size. A wrong magic or shape is flagged in the text here; the failing exit status comes
// later, from runInfo.
void printText(const std::string &path, const FileFacts &f) {
  const DIOHdr &h = f.hdr;
  std::printf("file       %s\n", path.c_str());
  std::printf("magic      %s (%s)\n", hex32(h.magic).c_str(), f.magicOk ? "right" : "WRONG: not a dataset");
  std::printf("tag        %d\n", h.tag);
  std::printf("nRecs      %d\n", h.nRecs);
  std::printf("recWords   %d (1 flag word + %d input%s + %d output%s)%s\n", h.recWords, h.nIn,
              h.nIn == 1 ? "" : "s", h.nOut, h.nOut == 1 ? "" : "s", f.shapeOk ? "" : ": INCONSISTENT");
  std::printf("nSet       %d %d %d %d (lists 0, 1, 2, 3)\n", h.nSet[0], h.nSet[1], h.nSet[2],
              h.nSet[3]);
  std::printf("dataOff    %d (%s)\n", h.dataOff, headerState(h.dataOff));
  std::printf("file size  %lld bytes\n", static_cast<long long>(f.size));
  // The lines below all rest on the record size, which a header with an inconsistent shape does
  // not give.
  if (!f.shapeOk) return;
  std::printf("record     %lld bytes\n", static_cast<long long>(f.recordBytes));
  std::printf("present    %s", plural(f.wholeRecords, "whole record").c_str());
  if (f.partialBytes > 0)
    std::printf(" and %lld bytes of a truncated record", static_cast<long long>(f.partialBytes));
  std::printf("\n");
  // At most one "implies" line appears, so the order decides. The dead continuation is tested
  // before plain surplus records because only its text points to 'dtio repair'. The last test
  // keeps a negative nRecs from being reported as complete.
  if (f.truncated())
    std::printf("implies    TRUNCATED: %lld bytes short of the %s counted\n",
                static_cast<long long>(f.countedBytes - f.size), plural(h.nRecs, "record").c_str());
  else if (f.recordsOfDeadContinuation() > 0)
    std::printf("implies    %s beyond nRecs: a writer that continued the dataset may have died "
                "('dtio repair' counts them in)\n", plural(f.recordsBeyond(), "whole record").c_str());
  else if (f.recordsBeyond() > 0)
    std::printf("implies    %s beyond nRecs\n", plural(f.recordsBeyond(), "whole record").c_str());
  else if (h.nRecs >= 0)
    std::printf("implies    the counted records are all present\n");
  // Stands apart from the chain above, so an oversized file gets this line in addition to its
  // "implies" line.
  if (f.tooLarge()) std::printf("size       more than 2^31 - 1 bytes: set-up refuses the file\n");
}

// The names of the metadata file beside the dataset.
void printNames(const Metadata &m) {
  // An unnamed column shows as "-" so that the later names keep their positions: "a", "", "c"
  // gives "a, -, c".
  auto list = [](const std::vector<std::string> &v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + (v[i].empty() ? "-" : v[i]);
    return s;
  };
  std::printf("inputs     %s\n", list(m.inputs).c_str());
  if (m.hasLabel())
    std::printf("label      %s, classes by slot: %s\n", m.label.empty() ? "-" : m.label.c_str(),
                list(m.classes).c_str());
  else
    std::printf("outputs    %s\n", list(m.outputs).c_str());
}

// Adds a "names" member to the object the caller has open, so it must run before the caller's
// endObject. Metadata with a label yields "label" and "classes", metadata without one yields
// "outputs"; a reader can tell the two kinds apart by the key.
void namesJson(Json &j, const Metadata &m) {
  j.beginObject("names");
  j.beginArray("inputs");
  for (const std::string &n : m.inputs) j.value(nullptr, n);
  j.endArray();
  if (m.hasLabel()) j.value("label", m.label);
  // The key and the loop below choose by the same hasLabel test and must change together, or class
  // names would appear under "outputs".
  j.beginArray(m.hasLabel() ? "classes" : "outputs");
  for (const std::string &n : m.hasLabel() ? m.classes : m.outputs) j.value(nullptr, n);
  j.endArray().endObject();
}

// The object is built whole and printed in one go at the end. A null m leaves the "names" member
// out altogether.
void printJson(const std::string &path, const FileFacts &f, const Metadata *m) {
  const DIOHdr &h = f.hdr;
  Json j;
  j.beginObject();
  // Widened to 64 bits before it is written, so a magic with its top bit set stays positive:
  // 0x80000001 gives 2147483649.
  j.value("file", path).value("magic", static_cast<int64_t>(h.magic)).value("magicOk", f.magicOk);
  j.value("tag", h.tag).value("nRecs", h.nRecs).value("recWords", h.recWords);
  j.value("nIn", h.nIn).value("nOut", h.nOut);
  j.beginArray("nSet");
  for (int k = 0; k < 4; ++k) j.value(nullptr, h.nSet[k]);
  j.endArray();
  // "closed" is true for the one value written back at close; false covers the creation value and
  // unusual ones alike.
  j.value("dataOff", h.dataOff).value("closed", h.dataOff == kDataOffAfterClose);
  j.value("fileSize", f.size).value("shapeOk", f.shapeOk);
  // These keys are absent, not zero, when the shape is inconsistent: a consumer has to look at
  // "shapeOk" first.
  if (f.shapeOk) {
    j.value("recordBytes", f.recordBytes).value("wholeRecords", f.wholeRecords);
    j.value("partialBytes", f.partialBytes).value("recordsBeyond", f.recordsBeyond());
    j.value("truncated", f.truncated());
  }
  if (m != nullptr) namesJson(j, *m);
  j.endObject();
  std::printf("%s\n", j.text().c_str());
}

// Reads exactly three entries, so 70, 20 and 10 become "70/20/10". List 3 is left out because it
// is list 0 followed by list 1.
std::string listsText(const int64_t *lists) {
  return std::to_string(lists[0]) + "/" + std::to_string(lists[1]) + "/" + std::to_string(lists[2]);
}

// A set: its shape and totals, then one line per shard.
void printSetText(const OpenSet &s) {
  std::printf("set        %s\n", s.path.c_str());
  std::printf("shards     %zu\n", s.shards.size());
  std::printf("shape      %d input%s, %d output%s (%d words a record)\n", s.nIn, s.nIn == 1 ? "" : "s", s.nOut,
              s.nOut == 1 ? "" : "s", s.recWords);
  std::printf("records    %lld, lists %s (lists 0, 1, 2)\n", static_cast<long long>(s.records),
              listsText(s.lists).c_str());
  std::printf("bytes      %lld in the shards\n", static_cast<long long>(s.bytes));
  // The gaps in this heading match the field widths of the row format below (10, 12, 12, 20 and
  // 12, each plus a space); change both together.
  std::printf("shard      first ID     records      lists                bytes        path\n");
  for (size_t k = 0; k < s.shards.size(); ++k) {
    const ShardFile &f = s.shards[k];
    // The header's counts are copied into 64-bit words because listsText takes the same type as
    // the set's totals.
    const int64_t lists[3] = {f.facts.hdr.nSet[0], f.facts.hdr.nSet[1], f.facts.hdr.nSet[2]};
    std::printf("%-10zu %-12lld %-12lld %-20s %-12lld %s\n", k, static_cast<long long>(f.firstId),
                static_cast<long long>(f.nRecs), listsText(lists).c_str(), static_cast<long long>(f.facts.size),
                f.name.c_str());
  }
}

void printSetJson(const OpenSet &s, const Metadata *m) {
  Json j;
  j.beginObject();
  j.value("set", s.path).value("nIn", s.nIn).value("nOut", s.nOut).value("recWords", s.recWords);
  j.value("records", s.records);
  j.beginArray("lists");
  // Four entries for the set, list 3 included, whereas each shard below gives only lists 0 to 2.
  for (int k = 0; k < 4; ++k) j.value(nullptr, s.lists[k]);
  j.endArray();
  j.value("bytes", s.bytes);
  j.beginArray("shards");
  for (const ShardFile &f : s.shards) {
    j.beginObject().value("path", f.name).value("firstId", f.firstId).value("records", f.nRecs);
    j.beginArray("lists");
    for (int k = 0; k < 3; ++k) j.value(nullptr, f.facts.hdr.nSet[k]);
    j.endArray().value("bytes", f.facts.size).value("tag", f.facts.hdr.tag).endObject();
  }
  j.endArray();
  if (m != nullptr) namesJson(j, *m);
  j.endObject();
  std::printf("%s\n", j.text().c_str());
}

int infoOfSet(const Args &args, const std::string &path) {
  OpenSet s;
  if (int status = openSet(path, s, args.has(kOutsideLinksOption))) return status;
  Metadata names;
  std::string problem;
  const bool named = s.names(names, problem);
  if (args.has("json")) {
    printSetJson(s, named ? &names : nullptr);
  } else {
    printSetText(s);
    if (named) printNames(names);
    if (!problem.empty()) std::printf("names      none: %s\n", problem.c_str());
  }
  return kExitOk;
}

}  // namespace

int runInfo(const Args &args) {
  const std::string &path = args.positional[0];
  if (namesSet(path)) return infoOfSet(args, path);
  FileFacts facts;
  std::string detail;
  // Only a failed inspection stops the command here. A wrong magic, a bad shape or a truncated
  // file comes back in facts, so its fields can still be shown.
  int32_t rc = inspectFile(path, facts, detail);
  if (rc != DIO_OK) return failCode(path, rc, detail);
  Metadata names;
  std::string problem;
  // The shape is tested first because nIn and nOut are passed on to match the names against; with
  // a bad shape the metadata is not read and problem stays empty.
  const bool named = facts.shapeOk && readMetadata(path, facts.hdr.nIn, facts.hdr.nOut, facts.hdr.nRecs, names, problem);
  if (args.has("json")) {
    printJson(path, facts, named ? &names : nullptr);
  } else {
    printText(path, facts);
    if (named) printNames(names);
    if (!problem.empty()) std::printf("names      none: %s\n", problem.c_str());
  }
  // The fields are shown either way; a file that is no usable dataset fails.
  if (!facts.magicOk) return fail(path, notDatasetText(facts));
  // Checked before truncation, which is reckoned from the record size. With nIn 4 and nOut 3, for
  // example, recWords has to be 8.
  if (!facts.shapeOk) return failCode(path, DIO_ERR_READ, "recWords is not 1 + nIn + nOut");
  if (facts.truncated()) return failCode(path, DIO_ERR_READ, describeShortfall(facts));
  return kExitOk;
}

}  // namespace dtio_tool
