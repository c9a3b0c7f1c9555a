// The shared JSON reader: nesting is bounded, repeated keys are kept, and values built while
// an object grows are moved, not copied.
#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"

namespace studio {
namespace {

// `depth` containers, alternating arrays and objects, around a number; then one more member
// at the top so the outer object grows after the deep value is in it.
std::string nested(std::size_t depth, bool trailing_member) {
  std::string open, close;
  for (std::size_t level = 1; level < depth; ++level) {
    open += level % 2 ? "[" : "{\"k\":";
    close.insert(close.begin(), level % 2 ? ']' : '}');
  }
  return "{\"deep\":" + open + "1" + close + (trailing_member ? ",\"after\":2}" : "}");
}

std::size_t depth_of(const Json& value) {
  std::size_t depth = 0;
  for (const Json* at = &value; at->is_structured(); ++depth)
    at = &at->front();  // an object's front() is its first member's value
  return depth;
}

TEST(JsonReader, NestingBeyondTheLimitIsAParseErrorAtAnyDepth) {
  struct Case {
    std::size_t depth;
    bool read;
  };
  const Case cases[] = {{1, true}, {127, true}, {128, true}, {129, false}, {100000, false}};
  for (const auto& c : cases) {
    for (bool trailing : {false, true}) {
      const std::string text = nested(c.depth, trailing);
      auto plain = parse_json(text);
      auto located = parse_json_located(text);
      SCOPED_TRACE(testing::Message() << "depth " << c.depth << (trailing ? " with a member after" : ""));
      ASSERT_EQ(plain.has_value(), c.read) << (plain ? "" : plain.error());
      ASSERT_EQ(located.has_value(), c.read) << (located ? "" : located.error());
      if (c.read) {
        EXPECT_EQ(depth_of(*plain), c.depth);
        EXPECT_EQ(*located->root, *plain);
        if (trailing) {
          EXPECT_EQ((*plain)["after"], 2);
        }
        EXPECT_EQ(to_json_text(*plain), text);
      } else {
        EXPECT_EQ(plain.error(), "nesting deeper than 128 levels");
        EXPECT_EQ(located.error(), plain.error());
      }
    }
  }
}

TEST(JsonReader, RepeatedKeysStayAndPlacesFollowTheMovedValues) {
  const std::string text = "{\"a\": [1, {\"b\": true}],\n \"a\": \"x\", \"c\": {\"d\": null}}";
  auto plain = parse_json(text);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(count_key(*plain, "a"), 2u);
  EXPECT_EQ(*find_member(*plain, "a"), *parse_json(R"([1, {"b": true}])"));
  EXPECT_EQ(to_json_text(*plain), R"({"a":[1,{"b":true}],"a":"x","c":{"d":null}})");

  auto located = parse_json_located(text);
  ASSERT_TRUE(located) << located.error();
  const Json& root = *located->root;
  const Json* second_a = &(root.get_ptr<const Json::object_t*>()->begin() + 1)->second;
  EXPECT_EQ(located->where(second_a), " at line 2 column 9");
  EXPECT_EQ(located->where(&(*find_member(root, "a"))[1]["b"]), " at line 1 column 20");
  EXPECT_EQ(located->where(&root["c"]["d"]), " at line 2 column 26");
}

}  // namespace
}  // namespace studio
