/*
 * Lays down the base tables: profile, robot, owned_robot, which ties the two together, and
 * sync_metadata, which refers to nothing. The other migrations on robots, command logs and
 * training runs build on these. Going up, a table that already exists is kept as it stands, even
 * if its columns differ. Going down, the drops have no IF EXISTS, so a missing table is an error.
 */
#include "database/connection.hpp"
#include "migration/src/migrator.hpp"

namespace studio::migrations {

Migration m20250714_000601_initial_migration() {
  return {
      "m20250714_000601_initial_migration",
      [](Connection& c) {
        // With foreign keys enforced, deleting a profile or a robot also deletes the owned_robot
        // rows that point to it. SQLite takes a column's affinity from its type name:
        // timestamp_with_timezone_text contains TEXT, so dates are kept as text, just like the
        // varchar columns.
        return execute_each(
            c, {
                   R"(CREATE TABLE IF NOT EXISTS "profile" (
                        "id" varchar NOT NULL PRIMARY KEY,
                        "account_id" varchar,
                        "handle" varchar NOT NULL UNIQUE,
                        "name" varchar,
                        "image" varchar,
                        "bio" varchar,
                        "created_at" timestamp_with_timezone_text,
                        "updated_at" timestamp_with_timezone_text,
                        "deleted_at" timestamp_with_timezone_text
                      ))",
                   R"(CREATE TABLE IF NOT EXISTS "robot" (
                        "id" varchar NOT NULL PRIMARY KEY,
                        "name" varchar,
                        "long_name" varchar,
                        "description" varchar,
                        "short_description" varchar,
                        "image" varchar,
                        "github_url" varchar,
                        "created_at" timestamp_with_timezone_text,
                        "updated_at" timestamp_with_timezone_text,
                        "deleted_at" timestamp_with_timezone_text
                      ))",
                   R"(CREATE TABLE IF NOT EXISTS "owned_robot" (
                        "id" varchar NOT NULL PRIMARY KEY,
                        "profile_id" varchar NOT NULL,
                        "robot_id" varchar NOT NULL,
                        "nickname" varchar,
                        "registration_date" timestamp_with_timezone_text NOT NULL,
                        "confirmation_date" timestamp_with_timezone_text NOT NULL,
                        "last_active_date" timestamp_with_timezone_text NOT NULL,
                        "created_at" timestamp_with_timezone_text,
                        "updated_at" timestamp_with_timezone_text,
                        "deleted_at" timestamp_with_timezone_text,
                        FOREIGN KEY ("profile_id") REFERENCES "profile" ("id") ON DELETE CASCADE,
                        FOREIGN KEY ("robot_id") REFERENCES "robot" ("id") ON DELETE CASCADE
                      ))",
                   R"(CREATE TABLE IF NOT EXISTS "sync_metadata" (
                        "id" varchar NOT NULL PRIMARY KEY,
                        "last_sync_at" timestamp_with_timezone_text,
                        "sync_status" varchar,
                        "records_synced" integer,
                        "error" varchar,
                        "device_id" varchar,
                        "created_at" timestamp_with_timezone_text,
                        "updated_at" timestamp_with_timezone_text,
                        "deleted_at" timestamp_with_timezone_text
                      ))",
               });
      },
      [](Connection& c) {
        // owned_robot goes before the tables it refers to. With foreign keys on, DROP TABLE first
        // deletes the table's rows, so dropping robot or profile earlier would set off the cascade
        // into owned_robot. sync_metadata has no references, so its place in the order is free.
        return execute_each(c, {R"(DROP TABLE "sync_metadata")", R"(DROP TABLE "owned_robot")",
                                R"(DROP TABLE "robot")", R"(DROP TABLE "profile")"});
      },
  };
}

}  // namespace studio::migrations
