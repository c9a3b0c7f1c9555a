#pragma once
// The AI model record: one row of `ai_model`, one policy model of the model library.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json_codec.hpp"
#include "database/timestamp.hpp"

namespace studio::ai_model {

struct Model {
  std::string id;
  std::string name;
  std::string model_path;
  std::optional<std::string> model_path_relative;  // fourth here, although the column came last
  std::optional<std::int64_t> latest_checkpoint;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  std::optional<Timestamp> deleted_at;  // set: the model counts as deleted
};

// A new identifier, the given values, creation and update times read one after the other.
Model new_record(std::string name, std::string model_path, std::optional<std::string> model_path_relative,
                 std::optional<std::int64_t> latest_checkpoint);

}  // namespace studio::ai_model

namespace studio {

template <>
struct RecordFields<ai_model::Model> {
  using M = ai_model::Model;
  static constexpr std::string_view name = "Model";
  static constexpr std::string_view table = "ai_model";
  static constexpr auto fields = std::make_tuple(
      field("id", &M::id), field("name", &M::name), field("model_path", &M::model_path),
      field("model_path_relative", &M::model_path_relative), field("latest_checkpoint", &M::latest_checkpoint),
      field("created_at", &M::created_at), field("updated_at", &M::updated_at), field("deleted_at", &M::deleted_at));
};

}  // namespace studio
