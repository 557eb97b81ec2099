#include "shared/json.h"

#include <cmath>
#include <cstdio>

#include "shared/floats.h"

namespace qorv_shared {

std::string jsonQuote(const std::string &text) {
  std::string q = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      q += esc;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

void Json::lineBreak() {
  if (!breakPending_) return;
  out_ += "\n" + indent_;
  breakPending_ = false;
}

void Json::prefix(const char *key) {
  bool first = true;
  if (!first_.empty()) {
    first = first_.back();
    if (!first) out_ += ",";
    first_.back() = false;
  }
  if (breakPending_)
    lineBreak();
  else if (!first)
    out_ += " ";
  if (key != nullptr) out_ += jsonQuote(key) + ": ";
}

Json &Json::newLine(const char *indent) {
  breakPending_ = true;
  indent_ = indent;
  return *this;
}

Json &Json::null(const char *key) {
  prefix(key);
  out_ += "null";
  return *this;
}

Json &Json::beginObject(const char *key) {
  prefix(key);
  out_ += "{";
  first_.push_back(true);
  return *this;
}

Json &Json::endObject() {
  first_.pop_back();
  lineBreak();
  out_ += "}";
  return *this;
}

Json &Json::beginArray(const char *key) {
  prefix(key);
  out_ += "[";
  first_.push_back(true);
  return *this;
}

Json &Json::endArray() {
  first_.pop_back();
  lineBreak();
  out_ += "]";
  return *this;
}

Json &Json::value(const char *key, const std::string &text) {
  prefix(key);
  out_ += jsonQuote(text);
  return *this;
}

Json &Json::value(const char *key, int64_t number) {
  prefix(key);
  out_ += std::to_string(number);
  return *this;
}

Json &Json::value(const char *key, bool flag) {
  prefix(key);
  out_ += flag ? "true" : "false";
  return *this;
}

Json &Json::value(const char *key, float number) {
  prefix(key);
  out_ += std::isfinite(number) ? formatFloat(number) : "null";
  return *this;
}

}  // namespace qorv_shared
