#include "shared/json_read.h"

#include <cstdlib>
#include <cstring>

namespace qorv_shared {
namespace {

using Type = JsonValue::Type;

class Parser {
 public:
  Parser(std::string_view t, const JsonReadOptions &options) : t_(t), o_(options) {}

  bool document(JsonValue &v, JsonError &error) {
    skipSpace();
    bool ok = value(v, 0);
    if (ok) {
      skipSpace();
      if (pos_ != t_.size()) ok = bad((std::string("text after the end of ") + o_.name).c_str());
    }
    if (ok) return true;
    error.offset = pos_;
    error.what = refused_ ? itemWhy_ : err_;
    error.refusedItem = refused_;
    return false;
  }

 private:
  bool bad(const char *what) {
    err_ = what;
    return false;
  }
  void skipSpace() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r'))
      ++pos_;
  }
  bool literal(const char *word) {
    const size_t n = std::strlen(word);
    if (t_.substr(pos_, n) != word) return bad("unexpected character");
    pos_ += n;
    return true;
  }

  bool value(JsonValue &v, int depth) {
    if (depth > o_.maxDepth) return bad("nested too deep");
    if (pos_ >= t_.size()) return bad("unexpected end");
    const char c = t_[pos_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth, false);
    if (c == '"') {
      v.type = Type::kString;
      return string(v.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(v);
    if (c == 't' || c == 'f') {
      v.type = Type::kBool;
      v.flag = c == 't';
      return literal(v.flag ? "true" : "false");
    }
    if (c == 'n') {
      v.type = Type::kNull;
      return literal("null");
    }
    return bad("unexpected character");
  }

  bool object(JsonValue &v, int depth) {
    v.type = Type::kObject;
    ++pos_;
    skipSpace();
    if (pos_ < t_.size() && t_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (pos_ >= t_.size() || t_[pos_] != '"') return bad("expected a member name");
      std::pair<std::string, JsonValue> m;
      if (!string(m.first)) return false;
      for (const auto &other : v.members)
        if (other.first == m.first) return bad("a member name given twice");
      skipSpace();
      if (pos_ >= t_.size() || t_[pos_] != ':') return bad("expected ':'");
      ++pos_;
      skipSpace();
      const bool handOn = depth == 0 && o_.eachItem && m.first == o_.streamed && pos_ < t_.size() && t_[pos_] == '[';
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

  // handOn: each item goes to eachItem as soon as it is parsed, and v stays
  // empty.
  bool array(JsonValue &v, int depth, bool handOn) {
    v.type = Type::kArray;
    ++pos_;
    skipSpace();
    if (pos_ < t_.size() && t_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (size_t k = 0;; ++k) {
      skipSpace();
      JsonValue item;
      JsonValue &into = handOn ? item : (v.items.emplace_back(), v.items.back());
      if (!value(into, depth + 1)) return false;
      if (handOn && !o_.eachItem(k, item, itemWhy_)) {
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

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // JSON's number grammar; only integers from 0 to 2^63 - 1 become kInteger.
  bool number(JsonValue &v) {
    const size_t start = pos_;
    bool integral = true, negative = false;
    if (t_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (pos_ >= t_.size() || !digit(t_[pos_])) return bad("bad number");
    if (t_[pos_] == '0' && pos_ + 1 < t_.size() && digit(t_[pos_ + 1])) return bad("a number with a leading zero");
    uint64_t acc = 0;
    bool overflow = false;
    while (pos_ < t_.size() && digit(t_[pos_])) {
      const uint64_t d = static_cast<uint64_t>(t_[pos_] - '0');
      if (acc > (static_cast<uint64_t>(INT64_MAX) - d) / 10)
        overflow = true;
      else
        acc = acc * 10 + d;
      ++pos_;
    }
    if (pos_ < t_.size() && t_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (pos_ >= t_.size() || !digit(t_[pos_])) return bad("bad number");
      while (pos_ < t_.size() && digit(t_[pos_])) ++pos_;
    }
    if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
      if (pos_ >= t_.size() || !digit(t_[pos_])) return bad("bad number");
      while (pos_ < t_.size() && digit(t_[pos_])) ++pos_;
    }
    const std::string token(t_.substr(start, pos_ - start));
    v.number = std::strtod(token.c_str(), nullptr);
    if (integral && !negative && !overflow) {
      v.type = Type::kInteger;
      v.integer = static_cast<int64_t>(acc);
    } else {
      v.type = Type::kNumber;
    }
    return true;
  }

  bool hex4(uint32_t &u) {
    if (pos_ + 4 > t_.size()) return bad("bad \\u escape");
    u = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t_[pos_++];
      u <<= 4;
      if (c >= '0' && c <= '9')
        u |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        u |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        u |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return bad("bad \\u escape");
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
    const unsigned char c = static_cast<unsigned char>(t_[pos_]);
    const int more = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
    if (more < 0 || pos_ + static_cast<size_t>(more) >= t_.size()) return bad("not UTF-8");
    uint32_t u = c & (more == 1 ? 0x1F : more == 2 ? 0x0F : 0x07);
    for (int k = 1; k <= more; ++k) {
      const unsigned char d = static_cast<unsigned char>(t_[pos_ + static_cast<size_t>(k)]);
      if ((d & 0xC0) != 0x80) return bad("not UTF-8");
      u = (u << 6) | (d & 0x3F);
    }
    if ((more == 2 && u < 0x800) || (more == 3 && (u < 0x10000 || u > 0x10FFFF)) || (u >= 0xD800 && u <= 0xDFFF))
      return bad("not UTF-8");
    out.append(t_.data() + pos_, static_cast<size_t>(more) + 1);
    pos_ += static_cast<size_t>(more) + 1;
    return true;
  }

  bool string(std::string &out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ >= t_.size()) return bad("unterminated string");
      const unsigned char c = static_cast<unsigned char>(t_[pos_]);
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
      const char e = t_[pos_++];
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
            if (pos_ + 2 > t_.size() || t_[pos_] != '\\' || t_[pos_ + 1] != 'u') return bad("a lone surrogate");
            pos_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return bad("a lone surrogate");
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
          }
          putUtf8(out, u);  // \u0000 passes: what the text means is its reader's to judge
          break;
        }
        default: return bad("bad escape");
      }
    }
  }

  std::string_view t_;
  const JsonReadOptions &o_;
  size_t pos_ = 0;
  std::string err_;
  bool refused_ = false;
  std::string itemWhy_;
};

}  // namespace

const JsonValue *JsonValue::get(const std::string &key) const {
  for (const auto &m : members)
    if (m.first == key) return &m.second;
  return nullptr;
}

bool parseJson(std::string_view text, JsonValue &value, JsonError &error, const JsonReadOptions &options) {
  value = JsonValue();
  error = JsonError();
  Parser p(text, options);
  return p.document(value, error);
}

}  // namespace qorv_shared
