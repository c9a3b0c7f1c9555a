#pragma once
// The schema of the application database: twelve migrations, applied in the order of this
// list (not the order of their names).
#include <expected>
#include <string>
#include <vector>

#include "database/migration_runner.hpp"

namespace studio {

namespace migrations {
Migration m20250714_000601_initial_migration();
Migration m20250715_000001_add_command_log_table();
Migration m20250723_000001_add_training_run_table();
Migration m20250724_000001_add_unique_nickname_index_to_owned_robot();
Migration m20250725_000001_add_robot_type_to_robot();
Migration m20250726_000001_add_command_log_foreign_key_indexes();
Migration m20250109_000001_drop_cart_item_table();
Migration m20250727_000001_add_owned_robot_indexes();
Migration m20260219_000001_drop_owned_robot_profile_id();
Migration m20260219_000002_add_ai_model_table();
Migration m20260220_000001_add_ai_model_metadata();
Migration m20260913_000001_add_dataset_sync_tables();
}  // namespace migrations

struct Migrator {
  static std::vector<Migration> migrations();
  // Applies every pending migration of the list.
  static std::expected<void, std::string> up(Connection& connection);
};

}  // namespace studio
