// manifest.json: a strict reader of exactly its shape, and its writer.
// The text is untrusted: every size, count and string is checked before use,
// and nesting is bounded, so a hostile manifest gives a message, not a crash.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dtio_set/set_internal.h"

namespace dtio_set {
namespace {

constexpr int kMaxDepth = 8;  // the manifest nests four deep

struct Value {
  enum Kind { Null, Bool, Int, Num, Str, Arr, Obj } kind = Null;
  int64_t i = 0;  // Int: 0 to 2^63 - 1
  std::string s;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
};

const char *kindName(Value::Kind k) {
  switch (k) {
    case Value::Null: return "null";
    case Value::Bool: return "a boolean";
    case Value::Int: return "an integer";
    case Value::Num: return "a number that is not an integer from 0 to 2^63 - 1";
    case Value::Str: return "a string";
    case Value::Arr: return "an array";
    case Value::Obj: return "an object";
  }
  return "?";
}

class Parser {
 public:
  // each, when set, takes every item of the top-level member "shards" as it
  // is parsed (its index, the value, why on a refusal), so that the items of
  // a large manifest are never all held as values at once; the member then
  // holds an empty array.
  using Items = std::function<bool(size_t, const Value &, std::string &)>;
  explicit Parser(const std::string &t, Items each = nullptr) : t_(t), each_(std::move(each)) {}
  // Whether each refused an item (why then holds its reason).
  bool refusedItem() const { return refused_; }

  bool document(Value &v, std::string &why) {
    skipSpace();
    if (!value(v, 0)) return fail(why);
    skipSpace();
    if (pos_ != t_.size()) {
      err_ = "text after the end of the manifest";
      return fail(why);
    }
    return true;
  }

 private:
  bool fail(std::string &why) {
    why = "not valid JSON at byte " + std::to_string(pos_) + ": " + err_;
    return false;
  }
  bool bad(const char *what) {
    err_ = what;
    return false;
  }
  void skipSpace() {
    while (pos_ < t_.size() &&
           (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r'))
      ++pos_;
  }
  bool literal(const char *word) {
    size_t n = std::strlen(word);
    if (t_.compare(pos_, n, word) != 0) return bad("unexpected character");
    pos_ += n;
    return true;
  }

  bool value(Value &v, int depth) {
    if (depth > kMaxDepth) return bad("nested too deep");
    if (pos_ >= t_.size()) return bad("unexpected end");
    char c = t_[pos_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.kind = Value::Str;
      return string(v.s);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(v);
    if (c == 't' || c == 'f') {
      v.kind = Value::Bool;
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      v.kind = Value::Null;
      return literal("null");
    }
    return bad("unexpected character");
  }

  bool object(Value &v, int depth) {
    v.kind = Value::Obj;
    ++pos_;
    skipSpace();
    if (pos_ < t_.size() && t_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (pos_ >= t_.size() || t_[pos_] != '"') return bad("expected a member name");
      std::pair<std::string, Value> m;
      if (!string(m.first)) return false;
      for (const auto &other : v.members)
        if (other.first == m.first) return bad("a member name given twice");
      skipSpace();
      if (pos_ >= t_.size() || t_[pos_] != ':') return bad("expected ':'");
      ++pos_;
      skipSpace();
      const bool handOn = depth == 0 && each_ && m.first == "shards" && pos_ < t_.size() && t_[pos_] == '[';
      if (!(handOn ? array(m.second, depth + 1, true) : value(m.second, depth + 1))) return false;
      v.members.push_back(std::move(m));
      skipSpace();
      if (pos_ < t_.size() && t_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < t_.size() && t_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return bad("expected ',' or '}'");
    }
  }

  // handOn: each item goes to each_ as soon as it is parsed, and v stays
  // empty.
  bool array(Value &v, int depth, bool handOn = false) {
    v.kind = Value::Arr;
    ++pos_;
    skipSpace();
    if (pos_ < t_.size() && t_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (size_t k = 0;; ++k) {
      skipSpace();
      Value item;
      Value &into = handOn ? item : (v.items.emplace_back(), v.items.back());
      if (!value(into, depth + 1)) return false;
      if (handOn && !each_(k, item, itemWhy_)) {
        refused_ = true;
        return false;
      }
      skipSpace();
      if (pos_ < t_.size() && t_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < t_.size() && t_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return bad("expected ',' or ']'");
    }
  }

 public:
  const std::string &itemWhy() const { return itemWhy_; }

 private:
  // JSON's number grammar; only integers from 0 to 2^63 - 1 become Int.
  bool number(Value &v) {
    bool integral = true, negative = false;
    if (t_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (pos_ >= t_.size() || t_[pos_] < '0' || t_[pos_] > '9') return bad("bad number");
    if (t_[pos_] == '0' && pos_ + 1 < t_.size() && t_[pos_ + 1] >= '0' && t_[pos_ + 1] <= '9')
      return bad("a number with a leading zero");
    uint64_t acc = 0;
    bool overflow = false;
    while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') {
      uint64_t d = static_cast<uint64_t>(t_[pos_] - '0');
      if (acc > (static_cast<uint64_t>(INT64_MAX) - d) / 10) overflow = true;
      else acc = acc * 10 + d;
      ++pos_;
    }
    if (pos_ < t_.size() && t_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (pos_ >= t_.size() || t_[pos_] < '0' || t_[pos_] > '9') return bad("bad number");
      while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') ++pos_;
    }
    if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
      if (pos_ >= t_.size() || t_[pos_] < '0' || t_[pos_] > '9') return bad("bad number");
      while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') ++pos_;
    }
    if (integral && !negative && !overflow) {
      v.kind = Value::Int;
      v.i = static_cast<int64_t>(acc);
    } else {
      v.kind = Value::Num;
    }
    return true;
  }

  bool hex4(uint32_t &u) {
    if (pos_ + 4 > t_.size()) return bad("bad \\u escape");
    u = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[pos_++];
      u <<= 4;
      if (c >= '0' && c <= '9') u |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') u |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') u |= static_cast<uint32_t>(c - 'A' + 10);
      else return bad("bad \\u escape");
    }
    return true;
  }

  static void putUtf8(std::string &out, uint32_t u) {
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (u >> 18));
      out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }

  // One UTF-8 sequence starting at pos_ (well formed, shortest, no surrogates).
  bool utf8(std::string &out) {
    unsigned char c = static_cast<unsigned char>(t_[pos_]);
    int more = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
    if (more < 0 || pos_ + static_cast<size_t>(more) >= t_.size()) return bad("not UTF-8");
    uint32_t u = c & (more == 1 ? 0x1F : more == 2 ? 0x0F : 0x07);
    for (int k = 1; k <= more; ++k) {
      unsigned char d = static_cast<unsigned char>(t_[pos_ + static_cast<size_t>(k)]);
      if ((d & 0xC0) != 0x80) return bad("not UTF-8");
      u = (u << 6) | (d & 0x3F);
    }
    if ((more == 2 && u < 0x800) || (more == 3 && (u < 0x10000 || u > 0x10FFFF)) ||
        (u >= 0xD800 && u <= 0xDFFF))
      return bad("not UTF-8");
    out.append(t_, pos_, static_cast<size_t>(more) + 1);
    pos_ += static_cast<size_t>(more) + 1;
    return true;
  }

  bool string(std::string &out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ >= t_.size()) return bad("unterminated string");
      unsigned char c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return bad("a control character in a string");
      if (c >= 0x80) {
        if (!utf8(out)) return false;
        continue;
      }
      ++pos_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= t_.size()) return bad("unterminated string");
      char e = t_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t u;
          if (!hex4(u)) return false;
          if (u >= 0xDC00 && u <= 0xDFFF) return bad("a lone surrogate");
          if (u >= 0xD800 && u <= 0xDBFF) {
            uint32_t low;
            if (pos_ + 2 > t_.size() || t_[pos_] != '\\' || t_[pos_ + 1] != 'u')
              return bad("a lone surrogate");
            pos_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return bad("a lone surrogate");
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
          }
          putUtf8(out, u);  // \u0000 passes here and is refused with the path rules
          break;
        }
        default: return bad("bad escape");
      }
    }
  }

  const std::string &t_;
  Items each_;
  size_t pos_ = 0;
  std::string err_;
  bool refused_ = false;
  std::string itemWhy_;
};

// Members of an object, each expected once with its kind.
class Members {
 public:
  Members(const Value &obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  const Value *get(const char *name, Value::Kind kind, std::string &why) {
    seen_.insert(name);
    for (const auto &m : obj_.members) {
      if (m.first != name) continue;
      if (m.second.kind != kind) {
        why = where_ + "\"" + name + "\" is " + kindName(m.second.kind) + ", expected " + kindName(kind);
        return nullptr;
      }
      return &m.second;
    }
    why = where_ + "\"" + name + "\" is missing";
    return nullptr;
  }
  // A member that may be missing: present tells whether it is there; null
  // with why when it is there with another kind.
  const Value *optional(const char *name, Value::Kind kind, bool &present, std::string &why) {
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
  const Value &obj_;
  std::string where_;
  std::set<std::string> seen_;
};

bool listCounts(const Value &arr, int64_t out[3], const std::string &where, std::string &why) {
  if (arr.items.size() != 3) {
    why = where + "\"lists\" must hold 3 counts";
    return false;
  }
  for (size_t k = 0; k < 3; ++k) {
    if (arr.items[k].kind != Value::Int) {
      why = where + "\"lists\"[" + std::to_string(k) + "] is " + kindName(arr.items[k].kind) +
            ", expected an integer";
      return false;
    }
    out[k] = arr.items[k].i;
  }
  return true;
}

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
  if (v > INT64_MAX - sum) return false;
  sum += v;
  return true;
}

bool shardEntry(const Value &v, size_t index, ShardEntry &e, std::string &why) {
  std::string where = "shard " + std::to_string(index) + ": ";
  if (v.kind != Value::Obj) {
    why = where + "is " + kindName(v.kind) + ", expected an object";
    return false;
  }
  Members m(v, where);
  const Value *path = m.get("path", Value::Str, why);
  if (!path) return false;
  e.path = path->s;
  if (!relativePathOk(e.path, why)) {
    why = where + why;
    return false;
  }
  where = e.path + ": ";
  Members named(v, where);
  const Value *records = named.get("records", Value::Int, why);
  const Value *lists = records ? named.get("lists", Value::Arr, why) : nullptr;
  const Value *bytes = lists ? named.get("bytes", Value::Int, why) : nullptr;
  const Value *crc = bytes ? named.get("header_crc32", Value::Str, why) : nullptr;
  bool present = false;
  const Value *whole = crc ? named.optional("file_crc32c", Value::Str, present, why) : nullptr;
  named.get("path", Value::Str, why);
  if (!crc || (present && !whole) || !named.noOthers(why)) return false;
  e.records = records->i;
  e.bytes = bytes->i;
  if (!listCounts(*lists, e.lists, where, why)) return false;
  if (!parseCrc(crc->s, e.headerCrc)) {
    why = where + "\"header_crc32\" must be \"0x\" and 8 hexadecimal digits";
    return false;
  }
  e.hasFileCrc = whole != nullptr;
  if (whole && !parseCrc(whole->s, e.fileCrc)) {
    why = where + "\"file_crc32c\" must be \"0x\" and 8 hexadecimal digits";
    return false;
  }
  return true;
}

std::string crcText(uint32_t crc) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(crc));
  return buf;
}

void jsonString(std::string &out, const std::string &s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string listsText(const int64_t lists[3]) {
  return "[" + std::to_string(lists[0]) + ", " + std::to_string(lists[1]) + ", " +
         std::to_string(lists[2]) + "]";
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
  Value root;
  // The shards are checked and kept as entries while the text is parsed.
  out.shards.clear();
  int64_t sumRecords = 0, sumLists[3] = {0, 0, 0};
  Parser parser(text, [&](size_t k, const Value &item, std::string &itemWhy) {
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
  });
  if (!parser.document(root, why)) {
    if (parser.refusedItem()) why = parser.itemWhy();
    return DIO_ERR_READ;
  }
  if (root.kind != Value::Obj) {
    why = std::string("the manifest is ") + kindName(root.kind) + ", expected an object";
    return DIO_ERR_READ;
  }
  Members m(root, "");
  const Value *format = m.get("format", Value::Str, why);
  if (!format) return DIO_ERR_READ;
  if (format->s != "qorv-dtio-set") {
    why = "\"format\" is not \"qorv-dtio-set\"";
    return DIO_ERR_READ;
  }
  const Value *version = m.get("version", Value::Int, why);
  if (!version) return DIO_ERR_READ;
  if (version->i != 1) {
    why = "manifest version " + std::to_string(version->i) + " (this library reads version 1)";
    return DIO_ERR_READ;
  }
  const Value *nIn = m.get("n_in", Value::Int, why);
  const Value *nOut = nIn ? m.get("n_out", Value::Int, why) : nullptr;
  const Value *records = nOut ? m.get("records", Value::Int, why) : nullptr;
  const Value *lists = records ? m.get("lists", Value::Arr, why) : nullptr;
  const Value *shards = lists ? m.get("shards", Value::Arr, why) : nullptr;
  if (!shards || !m.noOthers(why)) return DIO_ERR_READ;
  if (nIn->i > INT32_MAX || nOut->i > INT32_MAX) {
    why = "\"n_in\" or \"n_out\" above 2^31 - 1";
    return DIO_ERR_READ;
  }
  out.nIn = nIn->i;
  out.nOut = nOut->i;
  out.records = records->i;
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
  std::string out = "{\"format\": \"qorv-dtio-set\", \"version\": 1, \"n_in\": " + std::to_string(m.nIn) +
                    ", \"n_out\": " + std::to_string(m.nOut) + ",\n \"records\": " + std::to_string(m.records) +
                    ", \"lists\": " + listsText(m.lists) + ",\n \"shards\": [";
  for (size_t k = 0; k < m.shards.size(); ++k) {
    const ShardEntry &e = m.shards[k];
    out += k ? ",\n  {\"path\": " : "\n  {\"path\": ";
    jsonString(out, e.path);
    out += ", \"records\": " + std::to_string(e.records) + ", \"lists\": " + listsText(e.lists) +
           ", \"bytes\": " + std::to_string(e.bytes) + ", \"header_crc32\": \"" + crcText(e.headerCrc) + "\"";
    if (e.hasFileCrc) out += ", \"file_crc32c\": \"" + crcText(e.fileCrc) + "\"";
    out += "}";
  }
  out += "\n ]}\n";
  return out;
}

}  // namespace dtio_set
