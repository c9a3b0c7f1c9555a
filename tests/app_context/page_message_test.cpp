/*
 * Checks that text from the page becomes a token, a command and arguments only when it has the
 * right shape. The helpers wrap an arguments object in an envelope and fill it with arrays of a
 * chosen depth, so the tests can approach the nesting limit from both sides.
 */
#include "web/page_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace studio {
namespace {

std::string nested_payload(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

std::string envelope(const std::string& args) { return R"({"t":"tok","c":"plugin:event|emit","a":)" + args + "}"; }

TEST(PageMessage, ReadsTheBridgesEnvelope) {
  auto m = parse_page_message(R"({"t":"tok","c":"get_app_mode"})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->token, "tok");
  EXPECT_EQ(m->command, "get_app_mode");
  EXPECT_EQ(m->args, Json::object());

  auto with_args = parse_page_message(envelope(R"({"event":"x","payload":{"text":"[[[{{{"}})"));
  ASSERT_TRUE(with_args) << with_args.error();
  EXPECT_EQ(with_args->args["payload"]["text"], "[[[{{{");

  // Empty text, a non-object, a missing or non-string token and broken JSON share one message, so
  // a caller cannot tell them apart by it.
  for (const char* text : {"", "[]", R"({"c":"get_app_mode"})", R"({"t":1,"c":"x"})", "{not json"})
    EXPECT_EQ(parse_page_message(text).error(), "invalid message from the page") << text;
}

TEST(PageMessage, RefusesDeepNestingBeforeParsing) {
  // The envelope and the arguments object take two levels.
  EXPECT_TRUE(parse_page_message(envelope(R"({"payload":)" + nested_payload(kPageMessageMaxDepth - 2) + "}")));
  // One level past the limit, counting the two outer ones, and then a million levels must give the
  // same message.
  for (std::size_t levels : {kPageMessageMaxDepth - 1, std::size_t{1'000'000}}) {
    auto m = parse_page_message(envelope(R"({"payload":)" + nested_payload(levels) + "}"));
    ASSERT_FALSE(m) << levels;
    EXPECT_EQ(m.error(), "page message nested deeper than 64 levels");
  }
  // Brackets inside strings do not count; an unclosed nest still does.
  EXPECT_TRUE(parse_page_message(envelope(R"({"payload":")" + std::string(1000, '[') + R"("})")));
  EXPECT_FALSE(parse_page_message(std::string(100, '{')));
}

}  // namespace
}  // namespace studio
