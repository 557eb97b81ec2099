// The JSON writer of the set library's manifest, the import library's names
// files and the tool's --json outputs: objects, arrays, strings, integers,
// booleans, null and floats (the shortest text that reads back to the same
// float; non-finite floats become null), items separated by ", " and keys
// by ": ", with line breaks where the caller asks for them.
#ifndef QORV_SHARED_JSON_H
#define QORV_SHARED_JSON_H

#include <cstdint>
#include <string>
#include <vector>

namespace qorv_shared {

class Json {
 public:
  Json &beginObject(const char *key = nullptr);
  Json &endObject();
  Json &beginArray(const char *key = nullptr);
  Json &endArray();
  Json &value(const char *key, const std::string &text);
  Json &value(const char *key, const char *text) { return value(key, std::string(text)); }
  Json &value(const char *key, int64_t number);
  Json &value(const char *key, int32_t number) { return value(key, static_cast<int64_t>(number)); }
  Json &value(const char *key, bool flag);
  Json &value(const char *key, float number);
  Json &null(const char *key);
  // The next item, or the end of the container, starts a new line indented
  // by indent (the comma before an item stays on the line it ends).
  Json &newLine(const char *indent);
  const std::string &text() const { return out_; }

 private:
  void prefix(const char *key);
  void lineBreak();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool breakPending_ = false;
  std::string indent_;
};

// text as a JSON string, quotes included: " and \ escaped, control bytes as
// \u00XX, every other byte as it is.
std::string jsonQuote(const std::string &text);

}  // namespace qorv_shared

#endif  // QORV_SHARED_JSON_H
