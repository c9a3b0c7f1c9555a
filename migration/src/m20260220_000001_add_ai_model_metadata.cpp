/*
 * Adds two nullable columns to ai_model and, in the reverse step, drops them again, so the table
 * must exist before either step runs.
 */
#include "database/connection.hpp"
#include "migration/src/migrator.hpp"

namespace studio::migrations {

Migration m20260220_000001_add_ai_model_metadata() {
  return {
      "m20260220_000001_add_ai_model_metadata",
      [](Connection& c) {
        // Neither column has a default, so rows that already exist read NULL in both, and readers
        // must accept that.
        return execute_each(c, {
                                   R"(ALTER TABLE "ai_model" ADD COLUMN "model_path_relative" varchar)",
                                   R"(ALTER TABLE "ai_model" ADD COLUMN "latest_checkpoint" bigint)",
                               });
      },
      [](Connection& c) {
        return execute_each(c, {
                                   R"(ALTER TABLE "ai_model" DROP COLUMN "model_path_relative")",
                                   R"(ALTER TABLE "ai_model" DROP COLUMN "latest_checkpoint")",
                               });
      },
  };
}

}  // namespace studio::migrations
