#pragma once
// The robot's battery reading as the battery program prints it, as the discovery reply carries
// it and as the commands return it: one record, one strict reader, snake_case keys.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_codec.hpp"

namespace studio {

struct BatteryData {
  double voltage = 0;
  double current_a = 0;
  double remaining_capacity_ah = 0;
  double max_capacity_ah = 0;
  std::int32_t state_of_charge = 0;
  std::int32_t max_error = 0;
  std::optional<std::string> error;

  bool operator==(const BatteryData&) const = default;
};

// `voltage` and `state_of_charge` are required; the other keys may be missing and then read as
// zero (or no error text). A key given as null where a number belongs is a type error, not a
// default: the battery program either sends a number or leaves the key out. Unknown keys are
// ignored, a repeated key is refused.
template <>
struct JsonCodec<BatteryData> {
  static std::string expecting() { return "struct BatteryData"; }
  static std::expected<BatteryData, std::string> read(const Json& value);
  static Json write(const BatteryData& value);
};

// One whole JSON document holding one reading; whitespace around it is allowed, nothing else.
std::expected<BatteryData, std::string> parse_battery_data(std::string_view text);

}  // namespace studio
