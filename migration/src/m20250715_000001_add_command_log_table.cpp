/*
 * Adds the command_log table, whose rows may point to a robot, an owned robot and a profile. It
 * relies on the initial tables being there, and must be reverted before they are. Its indexes come
 * from a later migration.
 */
#include "database/connection.hpp"
#include "migration/src/migrator.hpp"

namespace studio::migrations {

Migration m20250715_000001_add_command_log_table() {
  return {
      "m20250715_000001_add_command_log_table",
      [](Connection& c) {
        // The three reference columns have to stay nullable: ON DELETE SET NULL would make the
        // parent's delete fail on a NOT NULL column. Deleting robot 'r1' thus keeps its log rows,
        // with robot_id NULL. exit_code and completed_at are nullable too, so a row can be stored
        // with just its id, command, status and started_at.
        return execute_each(c, {R"(CREATE TABLE IF NOT EXISTS "command_log" (
                                     "id" varchar NOT NULL PRIMARY KEY,
                                     "command" varchar NOT NULL,
                                     "description" varchar,
                                     "status" varchar NOT NULL,
                                     "exit_code" integer,
                                     "output" text,
                                     "error_message" text,
                                     "robot_id" varchar,
                                     "owned_robot_id" varchar,
                                     "profile_id" varchar,
                                     "execution_time_ms" bigint,
                                     "started_at" timestamp_with_timezone_text NOT NULL,
                                     "completed_at" timestamp_with_timezone_text,
                                     "created_at" timestamp_with_timezone_text,
                                     "updated_at" timestamp_with_timezone_text,
                                     "deleted_at" timestamp_with_timezone_text,
                                     FOREIGN KEY ("robot_id") REFERENCES "robot" ("id") ON DELETE SET NULL,
                                     FOREIGN KEY ("owned_robot_id") REFERENCES "owned_robot" ("id") ON DELETE SET NULL,
                                     FOREIGN KEY ("profile_id") REFERENCES "profile" ("id") ON DELETE SET NULL
                                   ))"});
      },
      [](Connection& c) { return execute_each(c, {R"(DROP TABLE "command_log")"}); },
  };
}

}  // namespace studio::migrations
