// manifest.json: a strict reader of exactly its shape, and its writer, on
// the project's one JSON reader and writer (shared/).  The text is
// untrusted: every size, count and string is checked before use, and
// nesting is bounded, so a hostile manifest gives a message, not a crash.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dtio_set/set_internal.h"
#include "shared/json.h"
#include "shared/json_read.h"

namespace dtio_set {
namespace {

// Turns manifest text into a Manifest and back. Reading has two stages: Parser builds a tree of
// Value nodes from the bytes, then parseManifest and shardEntry take the expected members out
// through Members, which also refuses unknown ones. The shards' counts are then added up and
// compared with the totals. A failing step leaves its message in why and the callers above it stop
// at once. formatManifest writes the same members in a fixed order and checks nothing itself.
constexpr int kMaxDepth = 8;  // the manifest nests four deep

using qorv_shared::Json;
using qorv_shared::JsonValue;
using Kind = JsonValue::Type;

const char *kindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "a boolean";
    case Kind::kInteger: return "an integer";
    case Kind::kNumber: return "a number that is not an integer from 0 to 2^63 - 1";
    case Kind::kString: return "a string";
    case Kind::kArray: return "an array";
    case Kind::kObject: return "an object";
  }
  return "?";
}

// Members of an object, each expected once with its kind.
class Members {
 public:
  Members(const JsonValue &obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  const JsonValue *get(const char *name, Kind kind, std::string &why) {
    seen_.insert(name);
    for (const auto &m : obj_.members) {
      if (m.first != name) continue;
      if (m.second.type != kind) {
        why = where_ + "\"" + name + "\" is " + kindName(m.second.type) + ", expected " + kindName(kind);
        return nullptr;
      }
      return &m.second;
    }
    why = where_ + "\"" + name + "\" is missing";
    return nullptr;
  }
  // A member that may be missing: present tells whether it is there; null
  // with why when it is there with another kind.
  const JsonValue *optional(const char *name, Kind kind, bool &present, std::string &why) {
    present = false;
    for (const auto &m : obj_.members)
      if (m.first == name) present = true;
    return present ? get(name, kind, why) : nullptr;
  }
  bool noOthers(std::string &why) const {
    for (const auto &m : obj_.members)
      if (!seen_.count(m.first)) {
        why = where_ + "unknown member \"" + m.first + "\"";
        return false;
      }
    return true;
  }

 private:
  const JsonValue &obj_;
  std::string where_;
  std::set<std::string> seen_;
};

bool listCounts(const JsonValue &arr, int64_t out[3], const std::string &where, std::string &why) {
  if (arr.items.size() != 3) {
    why = where + "\"lists\" must hold 3 counts";
    return false;
  }
  for (size_t k = 0; k < 3; ++k) {
    if (arr.items[k].type != Kind::kInteger) {
      why = where + "\"lists\"[" + std::to_string(k) + "] is " + kindName(arr.items[k].type) +
            ", expected an integer";
      return false;
    }
    out[k] = arr.items[k].integer;
  }
  return true;
}

// Takes exactly "0x" and eight digits, so the shifts fill the 32 bits without losing any:
// "0x0000001f" gives 31.
bool parseCrc(const std::string &s, uint32_t &crc) {
  if (s.size() != 10 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  crc = 0;
  for (size_t k = 2; k < 10; ++k) {
    char c = s[k];
    crc <<= 4;
    if (c >= '0' && c <= '9') crc |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') crc |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') crc |= static_cast<uint32_t>(c - 'A' + 10);
    else return false;
  }
  return true;
}

// a + b within 0 to 2^63 - 1.
bool addCount(int64_t &sum, int64_t v) {
  // Both values are at least 0, so the subtraction cannot overflow, whereas testing sum + v could.
  if (v > INT64_MAX - sum) return false;
  sum += v;
  return true;
}

bool shardEntry(const JsonValue &v, size_t index, ShardEntry &e, std::string &why) {
  std::string where = "shard " + std::to_string(index) + ": ";
  if (v.type != Kind::kObject) {
    why = where + "is " + kindName(v.type) + ", expected an object";
    return false;
  }
  Members m(v, where);
  const JsonValue *path = m.get("path", Kind::kString, why);
  if (!path) return false;
  e.path = path->text;
  if (!relativePathOk(e.path, why)) {
    why = where + why;
    return false;
  }
  where = e.path + ": ";
  Members named(v, where);
  const JsonValue *records = named.get("records", Kind::kInteger, why);
  const JsonValue *lists = records ? named.get("lists", Kind::kArray, why) : nullptr;
  const JsonValue *bytes = lists ? named.get("bytes", Kind::kInteger, why) : nullptr;
  const JsonValue *crc = bytes ? named.get("header_crc32", Kind::kString, why) : nullptr;
  bool present = false;
  const JsonValue *whole = crc ? named.optional("file_crc32c", Kind::kString, present, why) : nullptr;
  named.get("path", Kind::kString, why);
  if (!crc || (present && !whole) || !named.noOthers(why)) return false;
  e.records = records->integer;
  e.bytes = bytes->integer;
  if (!listCounts(*lists, e.lists, where, why)) return false;
  if (!parseCrc(crc->text, e.headerCrc)) {
    why = where + "\"header_crc32\" must be \"0x\" and 8 hexadecimal digits";
    return false;
  }
  e.hasFileCrc = whole != nullptr;
  if (whole && !parseCrc(whole->text, e.fileCrc)) {
    why = where + "\"file_crc32c\" must be \"0x\" and 8 hexadecimal digits";
    return false;
  }
  return true;
}

// Eight digits padded with zeros, the length parseCrc demands.
std::string crcText(uint32_t crc) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(crc));
  return buf;
}

// lists as a JSON array of three counts.
void putLists(Json &j, const int64_t lists[3]) {
  j.beginArray("lists");
  for (int k = 0; k < 3; ++k) j.value(nullptr, lists[k]);
  j.endArray();
}

}  // namespace

bool relativePathOk(const std::string &path, std::string &why) {
  if (path.empty()) {
    why = "empty shard path";
    return false;
  }
  if (path.size() > DIOSET_MAX_PATH) {
    why = "shard path longer than " + std::to_string(DIOSET_MAX_PATH) + " bytes";
    return false;
  }
  if (path.find('\0') != std::string::npos) {
    why = "shard path holds a NUL character";
    return false;
  }
  if (path[0] == '/' || path[0] == '\\' || (path.size() >= 2 && path[1] == ':')) {
    why = path + ": absolute shard path (paths are relative to the set's folder)";
    return false;
  }
  if (path.back() == '/' || path.back() == '\\') {
    why = path + ": shard path names a folder";
    return false;
  }
  // One spelling per file: no "." or empty components (a/./b, a//b, ./a
  // name a/b and a again), and no ".." (which could leave the folder).
  size_t start = 0;
  for (;;) {
    size_t end = path.find_first_of("/\\", start);
    std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") {
      why = path + ": shard path with a \"..\" component";
      return false;
    }
    if (part == "." || part.empty()) {
      why = path + ": shard path with a \".\" or empty component (name each shard one way)";
      return false;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

int32_t parseManifest(const std::string &text, Manifest &out, std::string &why) {
  JsonValue root;
  // The shards are checked and kept as entries while the text is parsed.
  out.shards.clear();
  int64_t sumRecords = 0, sumLists[3] = {0, 0, 0};
  qorv_shared::JsonReadOptions options;
  options.maxDepth = kMaxDepth;
  options.name = "the manifest";
  options.streamed = "shards";
  options.eachItem = [&](size_t k, const JsonValue &item, std::string &itemWhy) {
    if (k >= DIOSET_MAX_SHARDS) {
      itemWhy = "\"shards\" must hold 1 to " + std::to_string(DIOSET_MAX_SHARDS) + " shards";
      return false;
    }
    out.shards.emplace_back();
    ShardEntry &e = out.shards.back();
    if (!shardEntry(item, k, e, itemWhy)) return false;
    // A shard is one dataset file: its counts are 32-bit.
    if (e.records > INT32_MAX || e.lists[0] > e.records || e.lists[1] > e.records ||
        e.lists[2] > e.records || e.bytes > INT32_MAX) {
      itemWhy = e.path + ": counts or size beyond what one dataset file holds";
      return false;
    }
    bool ok = addCount(sumRecords, e.records);
    for (int j = 0; j < 3; ++j) ok = ok && addCount(sumLists[j], e.lists[j]);
    if (!ok) {
      itemWhy = "the shards' counts add up past 2^63 - 1";
      return false;
    }
    return true;
  };
  qorv_shared::JsonError error;
  if (!qorv_shared::parseJson(text, root, error, options)) {
    why = error.refusedItem ? error.what : "not valid JSON at byte " + std::to_string(error.offset) + ": " + error.what;
    return DIO_ERR_READ;
  }
  if (root.type != Kind::kObject) {
    why = std::string("the manifest is ") + kindName(root.type) + ", expected an object";
    return DIO_ERR_READ;
  }
  Members m(root, "");
  const JsonValue *format = m.get("format", Kind::kString, why);
  if (!format) return DIO_ERR_READ;
  if (format->text != "qorv-dtio-set") {
    why = "\"format\" is not \"qorv-dtio-set\"";
    return DIO_ERR_READ;
  }
  const JsonValue *version = m.get("version", Kind::kInteger, why);
  if (!version) return DIO_ERR_READ;
  if (version->integer != 1) {
    why = "manifest version " + std::to_string(version->integer) + " (this library reads version 1)";
    return DIO_ERR_READ;
  }
  const JsonValue *nIn = m.get("n_in", Kind::kInteger, why);
  const JsonValue *nOut = nIn ? m.get("n_out", Kind::kInteger, why) : nullptr;
  const JsonValue *records = nOut ? m.get("records", Kind::kInteger, why) : nullptr;
  const JsonValue *lists = records ? m.get("lists", Kind::kArray, why) : nullptr;
  const JsonValue *shards = lists ? m.get("shards", Kind::kArray, why) : nullptr;
  if (!shards || !m.noOthers(why)) return DIO_ERR_READ;
  if (nIn->integer > INT32_MAX || nOut->integer > INT32_MAX) {
    why = "\"n_in\" or \"n_out\" above 2^31 - 1";
    return DIO_ERR_READ;
  }
  out.nIn = nIn->integer;
  out.nOut = nOut->integer;
  out.records = records->integer;
  if (!listCounts(*lists, out.lists, "", why)) return DIO_ERR_READ;
  if (out.shards.empty()) {
    why = "\"shards\" must hold 1 to " + std::to_string(DIOSET_MAX_SHARDS) + " shards";
    return DIO_ERR_READ;
  }
  // A name given twice: the shards in the order of their names.
  std::vector<uint32_t> byName(out.shards.size());
  for (size_t k = 0; k < byName.size(); ++k) byName[k] = static_cast<uint32_t>(k);
  std::sort(byName.begin(), byName.end(), [&](uint32_t a, uint32_t b) {
    const int c = out.shards[a].path.compare(out.shards[b].path);
    return c != 0 ? c < 0 : a < b;
  });
  for (size_t k = 1; k < byName.size(); ++k)
    if (out.shards[byName[k]].path == out.shards[byName[k - 1]].path) {
      why = out.shards[byName[k]].path + ": shard named twice";
      return DIO_ERR_READ;
    }
  if (sumRecords != out.records) {
    why = "\"records\" is " + std::to_string(out.records) + ", the shards hold " + std::to_string(sumRecords);
    return DIO_ERR_READ;
  }
  for (int j = 0; j < 3; ++j)
    if (sumLists[j] != out.lists[j]) {
      why = "\"lists\"[" + std::to_string(j) + "] is " + std::to_string(out.lists[j]) + ", the shards hold " +
            std::to_string(sumLists[j]);
      return DIO_ERR_READ;
    }
  return DIO_OK;
}

std::string formatManifest(const Manifest &m) {
  // One line for the set, one for its counts, one for each shard.
  Json j;
  j.beginObject().value("format", "qorv-dtio-set").value("version", 1);
  j.value("n_in", m.nIn).value("n_out", m.nOut).newLine(" ").value("records", m.records);
  putLists(j, m.lists);
  j.newLine(" ").beginArray("shards");
  for (const ShardEntry &e : m.shards) {
    j.newLine("  ").beginObject().value("path", e.path).value("records", e.records);
    putLists(j, e.lists);
    j.value("bytes", e.bytes).value("header_crc32", crcText(e.headerCrc));
    if (e.hasFileCrc) j.value("file_crc32c", crcText(e.fileCrc));
    j.endObject();
  }
  j.newLine(" ").endArray().endObject();
  return j.text() + "\n";
}

}  // namespace dtio_set
