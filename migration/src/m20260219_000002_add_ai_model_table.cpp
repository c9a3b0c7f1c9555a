/*
 * Creates the ai_model table going up and drops it going down; each direction is a list of SQL
 * statements handed to execute_each on the caller's connection.
 */
#include "database/connection.hpp"
#include "migration/src/migrator.hpp"

namespace studio::migrations {

Migration m20260219_000002_add_ai_model_table() {
  return {
      "m20260219_000002_add_ai_model_table",
      [](Connection& c) {
        // Only id, name and model_path must be set. IF NOT EXISTS leaves a table that is already
        // there untouched, whatever its columns.
        return execute_each(c, {R"(CREATE TABLE IF NOT EXISTS "ai_model" (
                                     "id" varchar NOT NULL PRIMARY KEY,
                                     "name" varchar NOT NULL,
                                     "model_path" varchar NOT NULL,
                                     "created_at" timestamp_with_timezone_text,
                                     "updated_at" timestamp_with_timezone_text,
                                     "deleted_at" timestamp_with_timezone_text
                                   ))"});
      },
      [](Connection& c) { return execute_each(c, {R"(DROP TABLE "ai_model")"}); },
  };
}

}  // namespace studio::migrations
