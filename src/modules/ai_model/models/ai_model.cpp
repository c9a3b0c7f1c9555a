/*
 * Builds a fresh model record in memory, without storing it; deleted_at stays empty, so the record
 * does not count as deleted.
 */
#include "modules/ai_model/models/ai_model.hpp"

#include "database/uuid.hpp"

namespace studio::ai_model {

Model new_record(std::string name, std::string model_path, std::optional<std::string> model_path_relative,
                 std::optional<std::int64_t> latest_checkpoint) {
  Model m;
  m.id = new_uuid_v7();
  m.name = std::move(name);
  m.model_path = std::move(model_path);
  m.model_path_relative = std::move(model_path_relative);
  m.latest_checkpoint = latest_checkpoint;
  m.created_at = Timestamp::now();
  m.updated_at = Timestamp::now();
  return m;
}

}  // namespace studio::ai_model
