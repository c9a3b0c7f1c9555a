/*
 * Indexes command_log by its three reference columns, its start time and its status, and drops
 * those indexes on the way down.
 */
#include "database/connection.hpp"
#include "migration/src/migrator.hpp"

namespace studio::migrations {

Migration m20250726_000001_add_command_log_foreign_key_indexes() {
  return {
      "m20250726_000001_add_command_log_foreign_key_indexes",
      [](Connection& c) {
        // SQLite does not index referencing columns by itself. Without these, deleting a robot
        // would scan the whole log for rows whose robot_id must be set to NULL.
        return execute_each(c, {
                                   R"(CREATE INDEX "idx_command_log_robot_id" ON "command_log" ("robot_id"))",
                                   R"(CREATE INDEX "idx_command_log_owned_robot_id" ON "command_log" ("owned_robot_id"))",
                                   R"(CREATE INDEX "idx_command_log_profile_id" ON "command_log" ("profile_id"))",
                                   R"(CREATE INDEX "idx_command_log_started_at" ON "command_log" ("started_at"))",
                                   R"(CREATE INDEX "idx_command_log_status" ON "command_log" ("status"))",
                               });
      },
      [](Connection& c) {
        // Must run while command_log still exists, since dropping the table would take the indexes
        // along and make these statements fail.
        return execute_each(c, {
                                   R"(DROP INDEX "idx_command_log_status")",
                                   R"(DROP INDEX "idx_command_log_started_at")",
                                   R"(DROP INDEX "idx_command_log_profile_id")",
                                   R"(DROP INDEX "idx_command_log_owned_robot_id")",
                                   R"(DROP INDEX "idx_command_log_robot_id")",
                               });
      },
  };
}

}  // namespace studio::migrations
