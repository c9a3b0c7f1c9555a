/*
 * Checks how a battery reading is turned from JSON text into a BatteryData and back. A table pairs
 * each input with either the expected reading or a piece of the error, and one loop runs through
 * it. Voltage and state of charge must be present in an object, the other keys fall back to zero
 * or to no error, and anything but whitespace around the JSON is refused. The second test writes
 * readings and parses its own output.
 */
#include <gtest/gtest.h>

#include "modules/status/services/battery/battery_data.hpp"

namespace studio {
namespace {

struct ReadCase {
  const char* name;
  const char* text;
  std::optional<BatteryData> expected;  // nothing: refused
  // Searched for anywhere in the message, so the words around it may vary; looked at only when a
  // refusal is expected.
  const char* error_part = "";
};

// The two forms differ in what may be left out: an object with just its two required keys is read,
// while the array [12.0,80] is refused for its length. 2147483648 is one more than an i32 can
// hold.
const ReadCase kReadCases[] = {
    {"all keys", R"({"voltage":12.4,"current_a":-1.5,"remaining_capacity_ah":3.2,"max_capacity_ah":6.0,
      "state_of_charge":53,"max_error":2,"error":"gauge warm"})",
     BatteryData{12.4, -1.5, 3.2, 6.0, 53, 2, "gauge warm"}},
    {"only required keys, any order", R"({"state_of_charge":80,"voltage":12})", BatteryData{12, 0, 0, 0, 80, 0, {}}},
    {"unknown keys ignored", R"({"voltage":11.9,"state_of_charge":1,"cells":[3.9,4.0],"error":null})",
     BatteryData{11.9, 0, 0, 0, 1, 0, {}}},
    {"array form in field order", R"([12.0,0.5,1.0,2.0,40,0,null])", BatteryData{12.0, 0.5, 1.0, 2.0, 40, 0, {}}},
    {"missing voltage", R"({"state_of_charge":80})", std::nullopt, "missing field `voltage`"},
    {"missing state of charge", R"({"voltage":12.0})", std::nullopt, "missing field `state_of_charge`"},
    {"null where a number belongs", R"({"voltage":12.0,"state_of_charge":3,"current_a":null})", std::nullopt,
     "invalid type: null, expected f64"},
    {"fractional state of charge", R"({"voltage":12.0,"state_of_charge":50.5})", std::nullopt, "expected i32"},
    {"state of charge beyond i32", R"({"voltage":12.0,"state_of_charge":2147483648})", std::nullopt, "expected i32"},
    {"voltage as text", R"({"voltage":"12.0","state_of_charge":3})", std::nullopt, "expected f64"},
    {"repeated key", R"({"voltage":12.0,"voltage":13.0,"state_of_charge":3})", std::nullopt, "duplicate field `voltage`"},
    {"error as number", R"({"voltage":12.0,"state_of_charge":3,"error":5})", std::nullopt, "expected a string"},
    {"not an object", R"("12.0")", std::nullopt, "expected struct BatteryData"},
    {"short array", R"([12.0,80])", std::nullopt, "invalid length 2"},
    {"second value after the object", R"({"voltage":12.0,"state_of_charge":3} {})", std::nullopt, "parse error"},
    {"text before the object", "battery ok\n{\"voltage\":12.0,\"state_of_charge\":3}", std::nullopt, "parse error"},
    {"whitespace around", " \n\t{\"voltage\":12.0,\"state_of_charge\":3}\r\n ", BatteryData{12.0, 0, 0, 0, 3, 0, {}}},
};

TEST(BatteryDataTest, ReadsStrictly) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.name);
    auto read = parse_battery_data(c.text);
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
    }
  }
}

TEST(BatteryDataTest, WritesCompactlyInFieldOrderAndReadsBack) {
  BatteryData with_error{12.0, 0.25, 3.5, 6.0, 80, -1, "cell imbalance"};
  // Whole numbers in floating-point fields keep a decimal, 12.0 and not 12, while the integer
  // fields have none.
  EXPECT_EQ(to_json_text(write_json(with_error)),
            R"({"voltage":12.0,"current_a":0.25,"remaining_capacity_ah":3.5,"max_capacity_ah":6.0,)"
            R"("state_of_charge":80,"max_error":-1,"error":"cell imbalance"})");
  BatteryData without_error{11.1, 0, 0, 0, 0, 0, {}};
  // An absent error is written as null rather than left out, and the loop below shows that null
  // reads back as absent.
  EXPECT_EQ(to_json_text(write_json(without_error)),
            R"({"voltage":11.1,"current_a":0.0,"remaining_capacity_ah":0.0,"max_capacity_ah":0.0,)"
            R"("state_of_charge":0,"max_error":0,"error":null})");
  for (const auto& reading : {with_error, without_error}) {
    auto back = parse_battery_data(to_json_text(write_json(reading)));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, reading);
  }
}

}  // namespace
}  // namespace studio
