/*
 * Indexes owned_robot by its two parents and its dates, and drops the indexes again on the way
 * down. The later rebuild that removes profile_id loses the two indexes on that column, and its
 * own revert creates them again.
 */
#include "database/connection.hpp"
#include "migration/src/migrator.hpp"

namespace studio::migrations {

Migration m20250727_000001_add_owned_robot_indexes() {
  return {
      "m20250727_000001_add_owned_robot_indexes",
      [](Connection& c) {
        // The last index sorts by last_active_date within one profile_id, so it can list a
        // profile's robots by activity without a separate sort.
        return execute_each(
            c, {
                   R"(CREATE INDEX "idx_owned_robot_profile_id" ON "owned_robot" ("profile_id"))",
                   R"(CREATE INDEX "idx_owned_robot_robot_id" ON "owned_robot" ("robot_id"))",
                   R"(CREATE INDEX "idx_owned_robot_last_active_date" ON "owned_robot" ("last_active_date"))",
                   R"(CREATE INDEX "idx_owned_robot_registration_date" ON "owned_robot" ("registration_date"))",
                   R"(CREATE INDEX "idx_owned_robot_created_at" ON "owned_robot" ("created_at"))",
                   R"(CREATE INDEX "idx_owned_robot_profile_id_last_active_date" ON "owned_robot" ("profile_id", "last_active_date"))",
               });
      },
      [](Connection& c) {
        // Expects all six names to exist, so the profile_id rebuild has to be reverted before this
        // step.
        return execute_each(c, {
                                   R"(DROP INDEX "idx_owned_robot_profile_id_last_active_date")",
                                   R"(DROP INDEX "idx_owned_robot_created_at")",
                                   R"(DROP INDEX "idx_owned_robot_registration_date")",
                                   R"(DROP INDEX "idx_owned_robot_last_active_date")",
                                   R"(DROP INDEX "idx_owned_robot_robot_id")",
                                   R"(DROP INDEX "idx_owned_robot_profile_id")",
                               });
      },
  };
}

}  // namespace studio::migrations
