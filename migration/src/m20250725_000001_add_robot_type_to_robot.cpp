/*
 * Adds a nullable robot_type column to robot, which reads NULL in rows already there; reverting
 * drops the column and its values.
 */
#include "database/connection.hpp"
#include "migration/src/migrator.hpp"

namespace studio::migrations {

Migration m20250725_000001_add_robot_type_to_robot() {
  return {
      "m20250725_000001_add_robot_type_to_robot",
      [](Connection& c) { return execute_each(c, {R"(ALTER TABLE "robot" ADD COLUMN "robot_type" varchar)"}); },
      [](Connection& c) { return execute_each(c, {R"(ALTER TABLE "robot" DROP COLUMN "robot_type")"}); },
  };
}

}  // namespace studio::migrations
