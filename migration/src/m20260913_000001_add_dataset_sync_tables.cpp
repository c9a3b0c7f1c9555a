/*
 * Sets up the tables of a stored upload queue: one holds the installation identity, the other a
 * row per payload with its state, attempt count and next attempt time. A foreign key ties each
 * upload to an identity, and that fixes the order of the statements in both directions.
 */
#include "database/connection.hpp"
#include "migration/src/migrator.hpp"

namespace studio::migrations {

Migration m20260913_000001_add_dataset_sync_tables() {
  return {
      "m20260913_000001_add_dataset_sync_tables",
      [](Connection& c) {
        // The identity table comes first because uploads refer to it, and its installation_id is
        // UNIQUE because a foreign key needs a unique target. RESTRICT refuses to delete an
        // identity that an upload still names. The unique index refuses a second row with the same
        // installation, robot, dataset and payload hash, while a changed payload gets a row of its
        // own.
        return execute_each(
            c, {
                   R"(CREATE TABLE IF NOT EXISTS "installation_identity" (
                        "singleton_key" integer NOT NULL PRIMARY KEY,
                        "installation_id" varchar NOT NULL UNIQUE,
                        "customer_id" varchar,
                        "created_at" timestamp_with_timezone_text NOT NULL,
                        "updated_at" timestamp_with_timezone_text NOT NULL
                      ))",
                   R"(CREATE TABLE IF NOT EXISTS "dataset_metadata_upload" (
                        "id" varchar NOT NULL PRIMARY KEY,
                        "installation_id" varchar NOT NULL,
                        "customer_id" varchar,
                        "robot_id" varchar NOT NULL,
                        "dataset_id" varchar NOT NULL,
                        "object_key" varchar NOT NULL,
                        "payload_sha256" varchar NOT NULL,
                        "payload_json" text NOT NULL,
                        "state" varchar NOT NULL DEFAULT 'queued',
                        "attempt_count" integer NOT NULL DEFAULT 0,
                        "last_error" text,
                        "etag" varchar,
                        "next_attempt_at" timestamp_with_timezone_text,
                        "created_at" timestamp_with_timezone_text NOT NULL,
                        "updated_at" timestamp_with_timezone_text NOT NULL,
                        "uploaded_at" timestamp_with_timezone_text,
                        FOREIGN KEY ("installation_id") REFERENCES "installation_identity" ("installation_id") ON DELETE RESTRICT
                      ))",
                   R"(CREATE UNIQUE INDEX "uq_dataset_metadata_upload_payload" ON "dataset_metadata_upload" ("installation_id", "robot_id", "dataset_id", "payload_sha256"))",
                   R"(CREATE INDEX "ix_dataset_metadata_upload_state" ON "dataset_metadata_upload" ("state", "updated_at"))",
               });
      },
      [](Connection& c) {
        // The referring table goes first, and its two indexes go with it.
        return execute_each(c, {R"(DROP TABLE "dataset_metadata_upload")", R"(DROP TABLE "installation_identity")"});
      },
  };
}

}  // namespace studio::migrations
