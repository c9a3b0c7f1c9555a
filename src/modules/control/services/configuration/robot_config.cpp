#include "modules/control/services/configuration/robot_config.hpp"

namespace studio {

Json keep_last_of_repeated_keys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(keep_last_of_repeated_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  const auto* members = value.get_ptr<const Json::object_t*>();
  // Assigning by key keeps the first position and the last value, as a merged map does.
  for (const auto& [key, item] : *members) out[key] = keep_last_of_repeated_keys(item);
  return out;
}

}  // namespace studio
