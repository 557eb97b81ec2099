#include "dtio_import/metadata.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "shared/json.h"
#include "shared/json_read.h"

namespace dtio_tool {

using qorv_shared::Json;
using qorv_shared::JsonValue;

namespace {

constexpr int kVersion = 1;
constexpr long kMaxBytes = 64L << 20;  // more is not a file import wrote

// Bytes that are not UTF-8 become U+FFFD, so that any JSON reader takes the file.
std::string validUtf8(const std::string &s) {
  std::string v;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n == 2) ok = c >= 0xC2;
    if (ok) {
      v.append(s, i, n);
      i += n;
    } else {
      v += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return v;
}

// The {"column", "name"} objects of a list, one a line; a name of "" is null.
void putColumns(Json &j, const char *key, const std::vector<int64_t> &numbers,
                const std::vector<std::string> &names) {
  j.beginArray(key);
  for (size_t i = 0; i < numbers.size(); ++i) {
    j.newLine("    ").beginObject().value("column", numbers[i]);
    if (i < names.size() && !names[i].empty())
      j.value("name", validUtf8(names[i]));
    else
      j.null("name");
    j.endObject();
  }
  if (!numbers.empty()) j.newLine("  ");
  j.endArray();
}

bool integer(const JsonValue *v, int64_t &out) {
  if (v == nullptr || (v->type != JsonValue::Type::kNumber && v->type != JsonValue::Type::kInteger) ||
      !(v->number >= -9.2e18 && v->number <= 9.2e18))
    return false;
  out = static_cast<int64_t>(v->number);
  return static_cast<double>(out) == v->number;
}

// Names of a list of {"column", "name"} objects.
bool names(const JsonValue *list, std::vector<std::string> &out, std::vector<int64_t> &numbers) {
  if (list == nullptr || list->type != JsonValue::Type::kArray) return false;
  for (const JsonValue &item : list->items) {
    const JsonValue *name = item.get("name");
    int64_t column = 0;
    if (!integer(item.get("column"), column)) return false;
    numbers.push_back(column);
    out.push_back(name != nullptr && name->type == JsonValue::Type::kString ? name->text : "");
  }
  return true;
}

}  // namespace

std::string Metadata::outputName(size_t i) const {
  if (hasLabel()) return i < classes.size() ? classes[i] : "";
  return i < outputs.size() ? outputs[i] : "";
}

std::string metadataPath(const std::string &dataset) {
  const std::string ext = ".dio";
  if (dataset.size() > ext.size() && dataset.compare(dataset.size() - ext.size(), ext.size(), ext) == 0)
    return dataset + ".json";
  return dataset + ".dio.json";
}

std::string metadataText(const Metadata &m) {
  // A member a line, a column a line.
  Json j;
  j.beginObject().newLine("  ").value("format", "dtio dataset names").newLine("  ").value("version", kVersion);
  j.newLine("  ").beginObject("dataset").value("nIn", m.nIn).value("nOut", m.nOut).value("nRecs", m.nRecs);
  j.value("tag", m.tag).endObject().newLine("  ");
  putColumns(j, "inputs", m.inputColumns, m.inputs);
  j.newLine("  ");
  if (m.hasLabel()) {
    j.beginObject("label").value("column", m.outputColumns.empty() ? int64_t{0} : m.outputColumns[0]);
    if (m.label.empty())
      j.null("name");
    else
      j.value("name", validUtf8(m.label));
    j.newLine("    ").beginArray("classes");
    for (const std::string &c : m.classes) j.value(nullptr, validUtf8(c));
    j.endArray().endObject();
  } else {
    putColumns(j, "outputs", m.outputColumns, m.outputs);
  }
  j.newLine("  ").beginObject("import");
  for (const auto &option : m.options) j.value(validUtf8(option.first).c_str(), validUtf8(option.second));
  j.endObject().newLine("").endObject();
  return j.text() + "\n";
}

bool writeMetadata(const std::string &path, const Metadata &m, std::string &why) {
  const std::string text = metadataText(m);
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    why = std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (!ok) why = std::strerror(errno);
  if (std::fclose(f) != 0 && ok) {
    why = std::strerror(errno);
    ok = false;
  }
  return ok;
}

bool readMetadata(const std::string &dataset, int32_t nIn, int32_t nOut, int64_t nRecs, Metadata &m,
                  std::string &problem) {
  return readMetadataFile(metadataPath(dataset), nIn, nOut, nRecs, m, problem);
}

bool readMetadataFile(const std::string &path, int32_t nIn, int32_t nOut, int64_t nRecs, Metadata &m,
                      std::string &problem) {
  problem.clear();
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return false;
  if (!std::filesystem::is_regular_file(status)) return problem = path + " is not a regular file", false;
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return problem = path + ": " + std::strerror(errno), false;
  std::string text;
  char buf[1 << 14];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= static_cast<size_t>(kMaxBytes))
    text.append(buf, n);
  std::fclose(f);
  if (text.size() > static_cast<size_t>(kMaxBytes)) return problem = path + " is too large", false;
  JsonValue root;
  qorv_shared::JsonError error;
  if (!qorv_shared::parseJson(text, root, error))
    return problem = path + ": not JSON (" + error.what + " at byte " + std::to_string(error.offset) + ")", false;
  const JsonValue *d = root.get("dataset");
  int64_t version = 0, in = -1, out = -1, recs = -1, tag = 0;
  if (!integer(root.get("version"), version) || version != kVersion || d == nullptr ||
      !integer(d->get("nIn"), in) || !integer(d->get("nOut"), out) || !integer(d->get("nRecs"), recs))
    return problem = path + ": not a names file of this version", false;
  integer(d->get("tag"), tag);
  if (in != nIn || out != nOut || recs != nRecs)
    return problem = path + " describes another dataset (" + std::to_string(in) + " inputs, " +
                     std::to_string(out) + " outputs, " + std::to_string(recs) + " records): ignored",
           false;
  Metadata r;
  r.nIn = nIn;
  r.nOut = nOut;
  r.nRecs = nRecs;
  r.tag = static_cast<int32_t>(tag);
  if (!names(root.get("inputs"), r.inputs, r.inputColumns))
    return problem = path + ": no list of inputs", false;
  if (const JsonValue *label = root.get("label")) {
    const JsonValue *classes = label->get("classes"), *name = label->get("name");
    if (classes == nullptr || classes->type != JsonValue::Type::kArray)
      return problem = path + ": a label without classes", false;
    for (const JsonValue &c : classes->items) r.classes.push_back(c.type == JsonValue::Type::kString ? c.text : "");
    if (name != nullptr && name->type == JsonValue::Type::kString) r.label = name->text;
    int64_t column = 0;
    if (integer(label->get("column"), column)) r.outputColumns.push_back(column);
  } else if (!names(root.get("outputs"), r.outputs, r.outputColumns)) {
    return problem = path + ": no list of outputs", false;
  }
  if (const JsonValue *o = root.get("import"))
    for (const auto &kv : o->members)
      if (kv.second.type == JsonValue::Type::kString) r.options.push_back({kv.first, kv.second.text});
  m = r;
  return true;
}

}  // namespace dtio_tool
