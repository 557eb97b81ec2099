// The one JSON reader and writer of the manifest, the names files and the
// tool: the layout the writer gives, what the reader takes and refuses, and
// the items it hands on one by one.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "shared/json.h"
#include "shared/json_read.h"

namespace {

using qorv_shared::Json;
using qorv_shared::JsonError;
using qorv_shared::JsonReadOptions;
using qorv_shared::JsonValue;
using Type = JsonValue::Type;

TEST(JsonWrite, ItemsLineBreaksAndValues) {
  Json flat;
  flat.beginObject().value("s", "a\"b\\c\x01").value("i", int64_t{-5}).value("t", true).null("n");
  flat.value("f", 0.1f).value("inf", INFINITY).beginArray("empty").endArray();
  flat.beginArray("list").value(nullptr, 1).value(nullptr, 2).endArray().endObject();
  EXPECT_EQ(flat.text(),
            "{\"s\": \"a\\\"b\\\\c\\u0001\", \"i\": -5, \"t\": true, \"n\": null, \"f\": 0.1, \"inf\": null, "
            "\"empty\": [], \"list\": [1, 2]}");

  // A break before an item keeps its comma on the line before; one before
  // the end of a container puts the bracket on a line of its own.
  Json broken;
  broken.beginObject().value("a", 1).newLine(" ").beginArray("rows");
  for (int k = 0; k < 2; ++k) broken.newLine("  ").beginObject().value("k", k).endObject();
  broken.newLine(" ").endArray().newLine("").endObject();
  EXPECT_EQ(broken.text(), "{\"a\": 1,\n \"rows\": [\n  {\"k\": 0},\n  {\"k\": 1}\n ]\n}");
}

TEST(JsonRead, KindsOfValues) {
  JsonValue v;
  JsonError e;
  ASSERT_TRUE(qorv_shared::parseJson(
      " {\"i\": 9223372036854775807, \"big\": 9223372036854775808, \"neg\": -7, \"x\": 2.5e1,"
      " \"s\": \"\\u00e9\\ud83d\\ude00\xc3\xa9\", \"b\": false, \"z\": null, \"a\": [[], {}]}\n",
      v, e))
      << e.what;
  ASSERT_EQ(v.type, Type::kObject);
  EXPECT_EQ(v.get("i")->type, Type::kInteger);
  EXPECT_EQ(v.get("i")->integer, INT64_MAX);
  EXPECT_EQ(v.get("big")->type, Type::kNumber);
  EXPECT_EQ(v.get("neg")->type, Type::kNumber);
  EXPECT_EQ(v.get("neg")->number, -7.0);
  EXPECT_EQ(v.get("x")->number, 25.0);
  EXPECT_EQ(v.get("s")->text, "\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9");
  EXPECT_EQ(v.get("b")->type, Type::kBool);
  EXPECT_EQ(v.get("z")->type, Type::kNull);
  EXPECT_EQ(v.get("a")->items.size(), 2u);
  EXPECT_EQ(v.get("missing"), nullptr);
}

TEST(JsonRead, RefusalsSayWhatAndWhere) {
  const struct {
    std::string text;
    size_t offset;
    const char *what;
  } cases[] = {
      {"", 0, "unexpected end"},
      {"{\"a\": 1, \"a\": 2}", 12, "a member name given twice"},
      {"[01]", 1, "a number with a leading zero"},
      {"[1.]", 3, "bad number"},
      {"[+1]", 1, "unexpected character"},
      {"[\"\xe9\"]", 2, "not UTF-8"},
      {"[\"\\udc00\"]", 8, "a lone surrogate"},
      {"[\"a\nb\"]", 3, "a control character in a string"},
      {"[tru]", 1, "unexpected character"},
      {"[1 2]", 3, "expected ',' or ']'"},
      {"{\"a\" 1}", 5, "expected ':'"},
      {"[1] x", 4, "text after the end of the value"},
      {std::string(66, '[') + std::string(66, ']'), 65, "nested too deep"},
  };
  for (const auto &c : cases) {
    JsonValue v;
    JsonError e;
    EXPECT_FALSE(qorv_shared::parseJson(c.text, v, e)) << c.text;
    EXPECT_EQ(e.what, c.what) << c.text;
    EXPECT_EQ(e.offset, c.offset) << c.text;
    EXPECT_FALSE(e.refusedItem);
  }
  // 64 levels below the top are taken; the limit and the name are the caller's.
  JsonValue v;
  JsonError e;
  EXPECT_TRUE(qorv_shared::parseJson(std::string(65, '[') + std::string(65, ']'), v, e));
  JsonReadOptions shallow;
  shallow.maxDepth = 1;
  shallow.name = "the manifest";
  EXPECT_FALSE(qorv_shared::parseJson("[[[]]]", v, e, shallow));
  EXPECT_EQ(e.what, "nested too deep");
  EXPECT_FALSE(qorv_shared::parseJson("{} {}", v, e, shallow));
  EXPECT_EQ(e.what, "text after the end of the manifest");
}

TEST(JsonRead, ItemsOfTheStreamedMemberGoOneByOne) {
  std::vector<int64_t> seen;
  JsonReadOptions o;
  o.streamed = "rows";
  o.eachItem = [&](size_t k, const JsonValue &item, std::string &why) {
    if (item.type != Type::kInteger) {
      why = "row " + std::to_string(k) + " is no integer";
      return false;
    }
    seen.push_back(item.integer);
    return true;
  };
  JsonValue v;
  JsonError e;
  ASSERT_TRUE(qorv_shared::parseJson("{\"rows\": [3, 1, 2], \"other\": {\"rows\": [9]}}", v, e, o)) << e.what;
  EXPECT_EQ(seen, (std::vector<int64_t>{3, 1, 2}));  // only the top object's member
  EXPECT_TRUE(v.get("rows")->items.empty());
  EXPECT_EQ(v.get("other")->get("rows")->items.size(), 1u);
  EXPECT_FALSE(qorv_shared::parseJson("{\"rows\": [4, \"x\", 5]}", v, e, o));
  EXPECT_TRUE(e.refusedItem);
  EXPECT_EQ(e.what, "row 1 is no integer");
}

}  // namespace
