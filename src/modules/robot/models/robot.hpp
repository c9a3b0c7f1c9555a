#pragma once
// The robot record: one row of `robot`, a robot template.
#include <optional>
#include <string>

#include "common/json_codec.hpp"
#include "database/timestamp.hpp"

namespace studio::robot {

struct Model {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> long_name;
  std::optional<std::string> description;
  std::optional<std::string> short_description;
  std::optional<std::string> image;
  std::optional<std::string> robot_type;  // seventh here, although the column came last
  std::optional<std::string> github_url;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  std::optional<Timestamp> deleted_at;  // set: the template counts as deleted
};

// A new identifier, creation and update times (read one after the other), nothing else.
Model new_record();

}  // namespace studio::robot

namespace studio {

template <>
struct RecordFields<robot::Model> {
  using M = robot::Model;
  static constexpr std::string_view name = "Model";
  static constexpr std::string_view table = "robot";
  static constexpr auto fields = std::make_tuple(
      field("id", &M::id), field("name", &M::name), field("long_name", &M::long_name),
      field("description", &M::description), field("short_description", &M::short_description),
      field("image", &M::image), field("robot_type", &M::robot_type), field("github_url", &M::github_url),
      field("created_at", &M::created_at), field("updated_at", &M::updated_at), field("deleted_at", &M::deleted_at));
};

}  // namespace studio
