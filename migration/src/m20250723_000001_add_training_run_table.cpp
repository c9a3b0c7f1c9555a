/*
 * Adds the training_run table together with its indexes, and removes both again on the way down. A
 * run may refer to a profile, a robot and an owned robot, so the initial tables must come first.
 * Deleting one of those parents clears the reference and keeps the run.
 */
#include "database/connection.hpp"
#include "migration/src/migrator.hpp"

namespace studio::migrations {

// The braces below fill the migration in a fixed order: its name, the step that applies it, the
// step that reverts it. The two steps have the same shape, so swapping them would still compile.
Migration m20250723_000001_add_training_run_table() {
  return {
      "m20250723_000001_add_training_run_table",
      [](Connection& c) {
        // Just id and status are required, so a run can be inserted before its progress, metrics
        // or results are known. The table has IF NOT EXISTS but the indexes do not, so an index
        // name already in use makes the step fail. The last index holds status and then
        // created_at: it can find the runs of one status already sorted by creation time, which
        // the two single-column indexes cannot do together. SQLite has no boolean storage, so
        // multi_gpu holds 0 or 1.
        return execute_each(
            c, {
                   R"(CREATE TABLE IF NOT EXISTS "training_run" (
                        "id" varchar NOT NULL PRIMARY KEY,
                        "name" varchar,
                        "description" text,
                        "model_name" varchar,
                        "dataset_name" varchar,
                        "training_config" text,
                        "status" varchar NOT NULL,
                        "current_step" bigint,
                        "total_steps" bigint,
                        "current_epoch" integer,
                        "total_epochs" integer,
                        "progress_percentage" double,
                        "loss" double,
                        "accuracy" double,
                        "learning_rate" double,
                        "validation_loss" double,
                        "validation_accuracy" double,
                        "batch_size" integer,
                        "num_workers" integer,
                        "seed" integer,
                        "output_dir" varchar,
                        "checkpoint_path" varchar,
                        "log_dir" varchar,
                        "gpu_count" integer,
                        "gpu_models" text,
                        "gpu_memory_used" bigint,
                        "gpu_utilization" double,
                        "multi_gpu" boolean,
                        "cpu_count" integer,
                        "memory_used" bigint,
                        "system_info" text,
                        "started_at" timestamp_with_timezone_text,
                        "completed_at" timestamp_with_timezone_text,
                        "duration_seconds" bigint,
                        "exit_code" integer,
                        "error_message" text,
                        "output_log" text,
                        "samples_per_second" double,
                        "steps_per_second" double,
                        "throughput" double,
                        "profile_id" varchar,
                        "robot_id" varchar,
                        "owned_robot_id" varchar,
                        "wandb_run_id" varchar,
                        "wandb_project" varchar,
                        "mlflow_run_id" varchar,
                        "tensorboard_url" varchar,
                        "created_at" timestamp_with_timezone_text,
                        "updated_at" timestamp_with_timezone_text,
                        "deleted_at" timestamp_with_timezone_text,
                        FOREIGN KEY ("profile_id") REFERENCES "profile" ("id") ON DELETE SET NULL,
                        FOREIGN KEY ("robot_id") REFERENCES "robot" ("id") ON DELETE SET NULL,
                        FOREIGN KEY ("owned_robot_id") REFERENCES "owned_robot" ("id") ON DELETE SET NULL
                      ))",
                   R"(CREATE INDEX "idx_training_run_status" ON "training_run" ("status"))",
                   R"(CREATE INDEX "idx_training_run_profile_id" ON "training_run" ("profile_id"))",
                   R"(CREATE INDEX "idx_training_run_robot_id" ON "training_run" ("robot_id"))",
                   R"(CREATE INDEX "idx_training_run_owned_robot_id" ON "training_run" ("owned_robot_id"))",
                   R"(CREATE INDEX "idx_training_run_created_at" ON "training_run" ("created_at"))",
                   R"(CREATE INDEX "idx_training_run_started_at" ON "training_run" ("started_at"))",
                   R"(CREATE INDEX "idx_training_run_status_created_at" ON "training_run" ("status", "created_at"))",
               });
      },
      [](Connection& c) {
        // The indexes must go before the table. DROP TABLE removes a table's indexes with it, and
        // a DROP INDEX without IF EXISTS would then fail on a name that is gone.
        return execute_each(c, {
                                   R"(DROP INDEX "idx_training_run_status_created_at")",
                                   R"(DROP INDEX "idx_training_run_started_at")",
                                   R"(DROP INDEX "idx_training_run_created_at")",
                                   R"(DROP INDEX "idx_training_run_owned_robot_id")",
                                   R"(DROP INDEX "idx_training_run_robot_id")",
                                   R"(DROP INDEX "idx_training_run_profile_id")",
                                   R"(DROP INDEX "idx_training_run_status")",
                                   R"(DROP TABLE "training_run")",
                               });
      },
  };
}

}  // namespace studio::migrations
