// A small JSON reader for files the tool wrote itself but must not trust:
// the whole text into a tree, nesting at most 64 deep, strings as UTF-8.
#ifndef QORV_SHARED_JSON_READ_H
#define QORV_SHARED_JSON_READ_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorv_shared {

struct JsonValue {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool flag = false;
  double number = 0.0;
  std::string text;
  std::vector<JsonValue> items;                             // an array's
  std::vector<std::pair<std::string, JsonValue>> members;  // an object's

  // The member named key of an object, or nullptr.
  const JsonValue *get(const std::string &key) const;
};

// False with the reason and the byte offset in error when text is not one
// JSON value (blanks around it aside).
bool parseJson(std::string_view text, JsonValue &value, std::string &error);

}  // namespace qorv_shared

#endif  // QORV_SHARED_JSON_READ_H
