#include "shared/json_read.h"

#include <cstdlib>

namespace qorv_shared {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  bool document(JsonValue &v) {
    if (!value(v, 0)) return false;
    blanks();
    return pos_ == t_.size() || fail("text after the value");
  }
  std::string error;

 private:
  bool fail(const char *what) {
    error = std::string(what) + " at byte " + std::to_string(pos_);
    return false;
  }
  void blanks() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r'))
      ++pos_;
  }
  bool word(std::string_view w) {
    if (t_.substr(pos_, w.size()) != w) return fail("unknown word");
    pos_ += w.size();
    return true;
  }
  static void utf8(std::string &s, unsigned long cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool hex4(unsigned long &cp) {
    if (pos_ + 4 > t_.size()) return fail("short \\u escape");
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char c = t_[pos_++];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return fail("bad \\u escape");
      cp = cp * 16 + static_cast<unsigned long>(d);
    }
    return true;
  }
  bool string(std::string &s) {
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ >= t_.size()) return fail("unclosed string");
      char c = t_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control byte in a string");
      if (c != '\\') {
        s += c;
        continue;
      }
      if (pos_ >= t_.size()) return fail("unclosed string");
      char e = t_[pos_++];
      switch (e) {
        case '"': case '\\': case '/': s += e; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          unsigned long cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && t_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            unsigned long low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("bad surrogate pair");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          utf8(s, cp);
          break;
        }
        default: return fail("bad escape");
      }
    }
  }
  bool value(JsonValue &v, int depth) {
    if (depth > 64) return fail("nested too deep");
    blanks();
    if (pos_ >= t_.size()) return fail("missing value");
    char c = t_[pos_];
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      v.type = c == '{' ? JsonValue::Type::kObject : JsonValue::Type::kArray;
      ++pos_;
      blanks();
      if (pos_ < t_.size() && t_[pos_] == close) return ++pos_, true;
      for (;;) {
        blanks();
        if (v.type == JsonValue::Type::kObject) {
          if (pos_ >= t_.size() || t_[pos_] != '"') return fail("expected a member name");
          v.members.emplace_back();
          if (!string(v.members.back().first)) return false;
          blanks();
          if (pos_ >= t_.size() || t_[pos_] != ':') return fail("expected ':'");
          ++pos_;
          if (!value(v.members.back().second, depth + 1)) return false;
        } else {
          v.items.emplace_back();
          if (!value(v.items.back(), depth + 1)) return false;
        }
        blanks();
        if (pos_ < t_.size() && t_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < t_.size() && t_[pos_] == close) return ++pos_, true;
        return fail("expected ',' or the end of the list");
      }
    }
    if (c == '"') {
      v.type = JsonValue::Type::kString;
      return string(v.text);
    }
    if (c == 't' || c == 'f') {
      v.type = JsonValue::Type::kBool;
      v.flag = c == 't';
      return word(v.flag ? "true" : "false");
    }
    if (c == 'n') return word("null");
    size_t start = pos_;
    while (pos_ < t_.size() && std::string_view("0123456789+-.eE").find(t_[pos_]) != std::string_view::npos) ++pos_;
    if (start == pos_) return fail("unexpected byte");
    std::string token(t_.substr(start, pos_ - start));
    char *stop = nullptr;
    v.type = JsonValue::Type::kNumber;
    v.number = std::strtod(token.c_str(), &stop);
    if (stop != token.c_str() + token.size()) return fail("bad number");
    return true;
  }

  std::string_view t_;
  size_t pos_ = 0;
};

}  // namespace

const JsonValue *JsonValue::get(const std::string &key) const {
  for (const auto &m : members)
    if (m.first == key) return &m.second;
  return nullptr;
}

bool parseJson(std::string_view text, JsonValue &value, std::string &error) {
  Parser p(text);
  value = JsonValue();
  if (p.document(value)) return true;
  error = p.error;
  return false;
}

}  // namespace qorv_shared
