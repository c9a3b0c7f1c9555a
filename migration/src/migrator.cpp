/*
 * Fixes the order of the schema migrations and passes that list, built afresh for each call, to
 * run_pending_migrations.
 */
#include "migration/src/migrator.hpp"

namespace studio {

std::vector<Migration> Migrator::migrations() {
  using namespace migrations;
  // Position matters: add_ai_model_metadata alters the table that add_ai_model_table creates, so
  // it must stay behind it.
  return {
      m20250714_000601_initial_migration(),
      m20250715_000001_add_command_log_table(),
      m20250723_000001_add_training_run_table(),
      m20250724_000001_add_unique_nickname_index_to_owned_robot(),
      m20250725_000001_add_robot_type_to_robot(),
      m20250726_000001_add_command_log_foreign_key_indexes(),
      // Dated earliest, but written after the sixth and run after it.
      m20250109_000001_drop_cart_item_table(),
      m20250727_000001_add_owned_robot_indexes(),
      m20260219_000001_drop_owned_robot_profile_id(),
      m20260219_000002_add_ai_model_table(),
      m20260220_000001_add_ai_model_metadata(),
      m20260913_000001_add_dataset_sync_tables(),
  };
}

// Hands back the runner's result unchanged, error text included.
std::expected<void, std::string> Migrator::up(Connection& connection) {
  return run_pending_migrations(connection, migrations());
}

}  // namespace studio
