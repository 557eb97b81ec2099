// A minimal JSON writer for the --json outputs: objects, arrays, strings,
// integers, booleans and floats (non-finite floats become null).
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
  const std::string &text() const { return out_; }

 private:
  void prefix(const char *key);
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
};

std::string jsonQuote(const std::string &text);

}  // namespace qorv_shared

#endif  // QORV_SHARED_JSON_H
