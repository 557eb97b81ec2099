// The JSON reader of the set library's manifest and of the import library's
// names files: the whole text into a tree, strictly (RFC 8259's grammar,
// strings that are well-formed UTF-8 without lone surrogates, no member
// name given twice in one object), with the nesting bounded.  The text is
// untrusted: a hostile one gives a message, never a crash.
#ifndef QORV_SHARED_JSON_READ_H
#define QORV_SHARED_JSON_READ_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorv_shared {

struct JsonValue {
  // kInteger: a number written without sign, fraction or exponent that fits
  // 0 to 2^63 - 1; every other number is kNumber.
  enum class Type { kNull, kBool, kInteger, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool flag = false;
  int64_t integer = 0;   // kInteger
  double number = 0.0;   // kInteger and kNumber: the value, as strtod reads it
  std::string text;      // kString
  std::vector<JsonValue> items;                            // an array's
  std::vector<std::pair<std::string, JsonValue>> members;  // an object's, in order

  // The member named key of an object, or nullptr.
  const JsonValue *get(const std::string &key) const;
};

struct JsonReadOptions {
  // The deepest nesting taken: the top value is at depth 0.
  int maxDepth = 64;
  // What the text is, for the message about text after its end ("the
  // value": "text after the end of the value").
  const char *name = "the value";
  // When eachItem is set, the items of the top object's member streamed (an
  // array) go to it one by one as they are parsed (its index, the value,
  // why on a refusal), so that a long array is never held whole: the member
  // then holds an empty array.  false refuses the item and stops the read.
  std::string streamed;
  std::function<bool(size_t, const JsonValue &, std::string &)> eachItem;
};

struct JsonError {
  size_t offset = 0;  // the byte at which the text failed
  std::string what;   // why, or eachItem's why when refusedItem
  bool refusedItem = false;
};

// False with error set when text is not one JSON value (blanks around it
// aside) within options' limits, or when eachItem refused an item.
bool parseJson(std::string_view text, JsonValue &value, JsonError &error,
               const JsonReadOptions &options = JsonReadOptions());

}  // namespace qorv_shared

#endif  // QORV_SHARED_JSON_READ_H
