/*
 * Makes nicknames in owned_robot unique. SQLite counts NULLs as distinct, so many rows may lack
 * one, but two equal nicknames already stored make the step fail.
 */
#include "database/connection.hpp"
#include "migration/src/migrator.hpp"

namespace studio::migrations {

Migration m20250724_000001_add_unique_nickname_index_to_owned_robot() {
  return {
      "m20250724_000001_add_unique_nickname_index_to_owned_robot",
      [](Connection& c) {
        return execute_each(c, {R"(CREATE UNIQUE INDEX "idx_owned_robot_nickname_unique" ON "owned_robot" ("nickname"))"});
      },
      [](Connection& c) { return execute_each(c, {R"(DROP INDEX "idx_owned_robot_nickname_unique")"}); },
  };
}

}  // namespace studio::migrations
