/*
 * Converts battery readings between JSON and BatteryData. Text goes through parse_json and then
 * through the codec's read, which accepts two shapes: an object looked up by key, or an array of
 * exactly seven values. Both stop at the first field that fails and return its error, so no partly
 * filled reading gets out. Writing produces the object form alone.
 */
#include "modules/status/services/battery/battery_data.hpp"


#include <fmt/format.h>

namespace studio {
namespace {

// The length of the array form; it has to change together with the struct and with both branches
// of read.
constexpr std::size_t kFieldCount = 7;

// Reads one member of the object form. Missing: the default stays, unless the key is required.
template <class T>
bool read_member(const Json& object, std::string_view key, bool required, T& out, std::string& error) {
  // Looking a key up would not reveal that it is repeated, so the members are counted first. Past
  // these checks exactly one exists, which is why the result of find_member is dereferenced
  // untested.
  std::size_t n = count_key(object, key);
  if (n > 1) {
    error = fmt::format("duplicate field `{}`", key);
    return false;
  }
  if (n == 0) {
    if (!required) return true;
    error = fmt::format("missing field `{}`", key);
    return false;
  }
  auto value = JsonCodec<T>::read(*find_member(object, key));
  if (!value) {
    error = value.error();
    return false;
  }
  out = std::move(*value);
  return true;
}

// The array form has no defaults. The caller has already checked the length, so the index exists
// and each element must decode.
template <class T>
bool read_element(const Json& array, std::size_t index, T& out, std::string& error) {
  auto value = JsonCodec<T>::read(array[index]);
  if (!value) {
    error = value.error();
    return false;
  }
  out = std::move(*value);
  return true;
}

}  // namespace

std::expected<BatteryData, std::string> JsonCodec<BatteryData>::read(const Json& value) {
  BatteryData out;
  std::string error;
  if (value.is_object()) {
    // The && chain stops at the first failure, so `error` belongs to the earliest bad key in this
    // order: an empty object reports `voltage` as missing, not `state_of_charge`.
    bool ok = read_member(value, "voltage", true, out.voltage, error) &&
              read_member(value, "current_a", false, out.current_a, error) &&
              read_member(value, "remaining_capacity_ah", false, out.remaining_capacity_ah, error) &&
              read_member(value, "max_capacity_ah", false, out.max_capacity_ah, error) &&
              read_member(value, "state_of_charge", true, out.state_of_charge, error) &&
              read_member(value, "max_error", false, out.max_error, error) &&
              read_member(value, "error", false, out.error, error);
    if (!ok) return std::unexpected(error);
    return out;
  }
  if (value.is_array()) {
    if (value.size() != kFieldCount)
      return std::unexpected(fmt::format("invalid length {}, expected struct BatteryData with {} elements",
                                         value.size(), kFieldCount));
    // Positions follow the struct's member order, which puts the charge at index 4. Reordering the
    // numeric members here would misread arrays without raising an error.
    bool ok = read_element(value, 0, out.voltage, error) && read_element(value, 1, out.current_a, error) &&
              read_element(value, 2, out.remaining_capacity_ah, error) &&
              read_element(value, 3, out.max_capacity_ah, error) &&
              read_element(value, 4, out.state_of_charge, error) && read_element(value, 5, out.max_error, error) &&
              read_element(value, 6, out.error, error);
    if (!ok) return std::unexpected(error);
    return out;
  }
  return std::unexpected(invalid_type<BatteryData>(value));
}

Json JsonCodec<BatteryData>::write(const BatteryData& value) {
  Json out = Json::object();
  // emplace_back adds a member without looking for an equal key, so the names below must stay
  // distinct.
  auto* members = out.get_ptr<Json::object_t*>();
  members->emplace_back("voltage", value.voltage);
  members->emplace_back("current_a", value.current_a);
  members->emplace_back("remaining_capacity_ah", value.remaining_capacity_ah);
  members->emplace_back("max_capacity_ah", value.max_capacity_ah);
  members->emplace_back("state_of_charge", value.state_of_charge);
  members->emplace_back("max_error", value.max_error);
  // The key is written either way: a reading without error text carries an explicit null.
  members->emplace_back("error", value.error ? Json(*value.error) : Json(nullptr));
  return out;
}

std::expected<BatteryData, std::string> parse_battery_data(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return std::unexpected(json.error());
  return JsonCodec<BatteryData>::read(*json);
}

}  // namespace studio
