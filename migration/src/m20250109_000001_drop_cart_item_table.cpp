/*
 * Drops the cart_item table on the way up and builds it again, empty, on the way down. The upward
 * step tolerates a database without the table. The downward step first asks the schema catalogue
 * whether the table is there and creates it with its indexes only if not; the dropped rows do not
 * come back.
 */
#include "database/connection.hpp"
#include "migration/src/migrator.hpp"

namespace studio::migrations {

Migration m20250109_000001_drop_cart_item_table() {
  return {
      "m20250109_000001_drop_cart_item_table",
      [](Connection& c) { return execute_each(c, {R"(DROP TABLE IF EXISTS "cart_item")"}); },
      [](Connection& c) -> std::expected<void, std::string> {
        auto existing = c.query_value<std::int64_t>(
            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", "cart_item");
        // A failed lookup is passed on as an error and not taken for a missing table.
        if (!existing) return std::unexpected(existing.error());
        // The CREATE statements below have no IF NOT EXISTS and would fail on an existing table.
        // Returning here leaves such a table as it is, indexes included.
        if (*existing > 0) return {};
        // SQLite has no server-side UUID function, so the recreated "id" carries no default.
        return execute_each(
            c, {
                   R"(CREATE TABLE "cart_item" (
                        "id" uuid_text NOT NULL PRIMARY KEY,
                        "account_id" varchar NOT NULL,
                        "store_item_id" uuid_text NOT NULL,
                        "quantity" integer NOT NULL,
                        "price" real NOT NULL,
                        "currency" varchar NOT NULL,
                        "status" varchar NOT NULL,
                        "time_purchased" timestamp_with_timezone_text,
                        "created_at" timestamp_with_timezone_text,
                        "updated_at" timestamp_with_timezone_text,
                        "deleted_at" timestamp_with_timezone_text
                      ))",
                   R"(CREATE INDEX "idx_cart_item_account_id" ON "cart_item" ("account_id"))",
                   R"(CREATE INDEX "idx_cart_item_store_item_id" ON "cart_item" ("store_item_id"))",
                   R"(CREATE INDEX "idx_cart_item_account_store_status" ON "cart_item" ("account_id", "store_item_id", "status"))",
               });
      },
  };
}

}  // namespace studio::migrations
