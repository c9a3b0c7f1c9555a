// The stored schema, compared with tables of expected rows (columns, indexes, foreign keys)
// rather than with the SQL that made it.
#include <gtest/gtest.h>

#include <set>

#include "database_fixtures.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

using test_support::open_database;

// One expected row of SQLite's table_info. Only whether a column belongs to the primary key is
// kept, not its position within the key.
struct Column {
  const char* name;
  const char* type;
  bool not_null;
  const char* default_value;  // as SQLite shows it, nullptr for none
  bool primary_key;
};

struct Index {
  const char* name;  // nullptr: one SQLite makes itself for a PRIMARY KEY or UNIQUE column
  bool unique;
  const char* origin;  // "c" CREATE INDEX, "u" UNIQUE, "pk" PRIMARY KEY
  // In index order, since the actual side is read by seqno. For (status, created_at) the reversed
  // order would be a different index and fails the comparison.
  std::vector<std::string> columns;
};

// There is no field for the update action, because expected_foreign_keys writes NO ACTION for
// every key.
struct ForeignKey {
  const char* from;
  const char* table;
  const char* to;
  const char* on_delete;
};

// Columns and foreign keys are compared in order, so their position in these lists matters.
// Indexes are compared as a multiset and may be listed in any order.
struct Table {
  const char* name;
  std::vector<Column> columns;
  std::vector<Index> indexes;
  std::vector<ForeignKey> foreign_keys;  // in the order of the table definition
};

// SQLite keeps the type name as it was declared, so different spellings are different
// expectations. The final owned_robot uses TEXT_T and TZ, while its form after migration 8 uses V
// and TS, which lets the tests tell the rebuilt table from the earlier one.
constexpr const char* V = "varchar";
constexpr const char* TS = "timestamp_with_timezone_text";
constexpr const char* TEXT_T = "TEXT";
constexpr const char* TZ = "TIMESTAMP WITH TIME ZONE";

Column col(const char* name, const char* type, bool not_null = false) { return {name, type, not_null, nullptr, false}; }
// Expects NOT NULL as well. In an ordinary SQLite table, PRIMARY KEY alone does not set the
// notnull flag in table_info, so a key column declared without NOT NULL would fail.
Column key(const char* name, const char* type) { return {name, type, true, nullptr, true}; }
// The name is null because SQLite numbers such indexes itself. An INTEGER PRIMARY KEY is the rowid
// and gets no index, which is why installation_identity lists only its UNIQUE one.
Index pk(const char* column) { return {nullptr, true, "pk", {column}}; }
// Covers plain CREATE INDEX only. Unique indexes made by CREATE UNIQUE INDEX are written out in
// full in the tables, also with origin "c".
Index idx(const char* name, std::vector<std::string> columns) { return {name, false, "c", std::move(columns)}; }

const std::vector<Column> kTimes = {col("created_at", TS), col("updated_at", TS), col("deleted_at", TS)};

// Appends the three time columns to its own copy of the list, so it fits only where they directly
// follow the columns passed in. ai_model has columns after them and is therefore listed by hand.
std::vector<Column> with_times(std::vector<Column> columns) {
  columns.insert(columns.end(), kTimes.begin(), kTimes.end());
  return columns;
}

// The whole schema after the last migration, built on the first call and shared by reference
// afterwards. A migration that adds or alters a table needs the same change here.
// schema_migrations is listed too, because the test compares the complete set of table names.
const std::vector<Table>& final_schema() {
  static const std::vector<Table> tables = {
      {"profile",
       with_times({key("id", V), col("account_id", V), col("handle", V, true), col("name", V), col("image", V),
                   col("bio", V)}),
       {pk("id"), {nullptr, true, "u", {"handle"}}},
       {}},
      {"robot",
       [] {
         auto c = with_times({key("id", V), col("name", V), col("long_name", V), col("description", V),
                              col("short_description", V), col("image", V), col("github_url", V)});
         // robot_type comes after deleted_at because a column added to an existing table goes to
         // the end. It cannot be passed to with_times, which would put it before the time columns.
         c.push_back(col("robot_type", V));
         return c;
       }(),
       {pk("id")},
       {}},
      {"owned_robot",
       {key("id", TEXT_T), col("robot_id", TEXT_T, true), col("nickname", TEXT_T), col("registration_date", TZ, true),
        col("confirmation_date", TZ, true), col("last_active_date", TZ, true), col("created_at", TZ),
        col("updated_at", TZ), col("deleted_at", TZ)},
       {pk("id"),
        {"idx_owned_robot_nickname_unique", true, "c", {"nickname"}},
        idx("idx_owned_robot_robot_id", {"robot_id"}),
        idx("idx_owned_robot_last_active_date", {"last_active_date"}),
        idx("idx_owned_robot_registration_date", {"registration_date"}),
        idx("idx_owned_robot_created_at", {"created_at"})},
       {{"robot_id", "robot", "id", "CASCADE"}}},
      {"sync_metadata",
       with_times({key("id", V), col("last_sync_at", TS), col("sync_status", V), col("records_synced", "integer"),
                   col("error", V), col("device_id", V)}),
       {pk("id")},
       {}},
      {"command_log",
       {key("id", V), col("command", V, true), col("description", V), col("status", V, true),
        col("exit_code", "integer"), col("output", "text"), col("error_message", "text"), col("robot_id", V),
        col("owned_robot_id", V), col("profile_id", V), col("execution_time_ms", "bigint"),
        col("started_at", TS, true), col("completed_at", TS), col("created_at", TS), col("updated_at", TS),
        col("deleted_at", TS)},
       {pk("id"), idx("idx_command_log_robot_id", {"robot_id"}),
        idx("idx_command_log_owned_robot_id", {"owned_robot_id"}), idx("idx_command_log_profile_id", {"profile_id"}),
        idx("idx_command_log_started_at", {"started_at"}), idx("idx_command_log_status", {"status"})},
       {{"robot_id", "robot", "id", "SET NULL"},
        {"owned_robot_id", "owned_robot", "id", "SET NULL"},
        {"profile_id", "profile", "id", "SET NULL"}}},
      {"training_run",
       {key("id", V),
        col("name", V),
        col("description", "text"),
        col("model_name", V),
        col("dataset_name", V),
        col("training_config", "text"),
        col("status", V, true),
        col("current_step", "bigint"),
        col("total_steps", "bigint"),
        col("current_epoch", "integer"),
        col("total_epochs", "integer"),
        col("progress_percentage", "double"),
        col("loss", "double"),
        col("accuracy", "double"),
        col("learning_rate", "double"),
        col("validation_loss", "double"),
        col("validation_accuracy", "double"),
        col("batch_size", "integer"),
        col("num_workers", "integer"),
        col("seed", "integer"),
        col("output_dir", V),
        col("checkpoint_path", V),
        col("log_dir", V),
        col("gpu_count", "integer"),
        col("gpu_models", "text"),
        col("gpu_memory_used", "bigint"),
        col("gpu_utilization", "double"),
        col("multi_gpu", "boolean"),
        col("cpu_count", "integer"),
        col("memory_used", "bigint"),
        col("system_info", "text"),
        col("started_at", TS),
        col("completed_at", TS),
        col("duration_seconds", "bigint"),
        col("exit_code", "integer"),
        col("error_message", "text"),
        col("output_log", "text"),
        col("samples_per_second", "double"),
        col("steps_per_second", "double"),
        col("throughput", "double"),
        col("profile_id", V),
        col("robot_id", V),
        col("owned_robot_id", V),
        col("wandb_run_id", V),
        col("wandb_project", V),
        col("mlflow_run_id", V),
        col("tensorboard_url", V),
        col("created_at", TS),
        col("updated_at", TS),
        col("deleted_at", TS)},
       {pk("id"), idx("idx_training_run_status", {"status"}), idx("idx_training_run_profile_id", {"profile_id"}),
        idx("idx_training_run_robot_id", {"robot_id"}), idx("idx_training_run_owned_robot_id", {"owned_robot_id"}),
        idx("idx_training_run_created_at", {"created_at"}), idx("idx_training_run_started_at", {"started_at"}),
        idx("idx_training_run_status_created_at", {"status", "created_at"})},
       {{"profile_id", "profile", "id", "SET NULL"},
        {"robot_id", "robot", "id", "SET NULL"},
        {"owned_robot_id", "owned_robot", "id", "SET NULL"}}},
      {"ai_model",
       {key("id", V), col("name", V, true), col("model_path", V, true), col("created_at", TS), col("updated_at", TS),
        col("deleted_at", TS), col("model_path_relative", V), col("latest_checkpoint", "bigint")},
       {pk("id")},
       {}},
      {"installation_identity",
       {key("singleton_key", "integer"), col("installation_id", V, true), col("customer_id", V),
        col("created_at", TS, true), col("updated_at", TS, true)},
       {{nullptr, true, "u", {"installation_id"}}},
       {}},
      {"dataset_metadata_upload",
       {key("id", V), col("installation_id", V, true), col("customer_id", V), col("robot_id", V, true),
        col("dataset_id", V, true), col("object_key", V, true), col("payload_sha256", V, true),
        col("payload_json", "text", true), Column{"state", V, true, "'queued'", false},
        Column{"attempt_count", "integer", true, "0", false}, col("last_error", "text"), col("etag", V),
        col("next_attempt_at", TS), col("created_at", TS, true), col("updated_at", TS, true), col("uploaded_at", TS)},
       {pk("id"),
        {"uq_dataset_metadata_upload_payload", true, "c", {"installation_id", "robot_id", "dataset_id", "payload_sha256"}},
        idx("ix_dataset_metadata_upload_state", {"state", "updated_at"})},
       {{"installation_id", "installation_identity", "installation_id", "RESTRICT"}}},
      {"schema_migrations", {key("version", V), col("applied_at", "bigint", true)}, {pk("version")}, {}},
  };
  return tables;
}

// owned_robot as migration 8 leaves it, before the rebuild drops profile_id.
Table owned_robot_after_eight() {
  // Compared with the final table, this one has profile_id as its second column, two more indexes
  // that use it, and a cascading foreign key to profile.
  return {"owned_robot",
          with_times({key("id", V), col("profile_id", V, true), col("robot_id", V, true), col("nickname", V),
                      col("registration_date", TS, true), col("confirmation_date", TS, true),
                      col("last_active_date", TS, true)}),
          {pk("id"),
           {"idx_owned_robot_nickname_unique", true, "c", {"nickname"}},
           idx("idx_owned_robot_profile_id", {"profile_id"}),
           idx("idx_owned_robot_robot_id", {"robot_id"}),
           idx("idx_owned_robot_last_active_date", {"last_active_date"}),
           idx("idx_owned_robot_registration_date", {"registration_date"}),
           idx("idx_owned_robot_created_at", {"created_at"}),
           idx("idx_owned_robot_profile_id_last_active_date", {"profile_id", "last_active_date"})},
          {{"profile_id", "profile", "id", "CASCADE"}, {"robot_id", "robot", "id", "CASCADE"}}};
}

// ---- rendering both sides as lines, so a failure shows expected beside actual ----

// table_info shows SQLite's own type names (INTEGER, TEXT) in upper case whatever the
// declaration said, so types compare without letter case.
std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char can hold.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Renders one line per column; col("name", V) becomes "name varchar notnull=false default=-
// pk=false". The format string must stay the same as the one in actual_columns, or every table
// fails.
std::vector<std::string> expected_columns(const Table& t) {
  std::vector<std::string> out;
  for (const auto& c : t.columns)
    out.push_back(fmt::format("{} {} notnull={} default={} pk={}", c.name, lower(c.type), c.not_null,
                              c.default_value ? c.default_value : "-", c.primary_key));
  return out;
}

std::vector<std::string> actual_columns(Connection& c, const std::string& table) {
  auto rows = c.query_rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid",
                           [](const Statement& s) -> std::expected<std::string, std::string> {
                             // dflt_value is the SQL text of the default, so a string keeps its
                             // quotes: state shows 'queued' with them, attempt_count shows 0. A
                             // column without a default gives NULL and is rendered as "-".
                             auto dflt = s.get<std::optional<std::string>>("dflt_value");
                             // pk is the column's position within the key, starting at 1, or 0
                             // outside it, so it is reduced to a yes or no. notnull becomes a bool
                             // too, so that both sides print true or false.
                             return fmt::format("{} {} notnull={} default={} pk={}", s.column_text(0), lower(s.column_text(1)),
                                                s.column_int64(2) != 0, dflt && *dflt ? **dflt : "-",
                                                s.column_int64(4) != 0);
                           },
                           table);
  // ASSERT_TRUE would not compile here, as it returns from the function without a value. A failed
  // query is reported and yields an empty list, so the comparison in expect_table fails as well.
  EXPECT_TRUE(rows.has_value()) << rows.error();
  return rows ? *rows : std::vector<std::string>{};
}

// A multiset ignores the order in which SQLite lists the indexes but still counts duplicates. That
// matters because automatic indexes share the name "(auto)".
std::multiset<std::string> expected_indexes(const Table& t) {
  std::multiset<std::string> out;
  for (const auto& i : t.indexes)
    out.insert(fmt::format("{} unique={} origin={} ({})", i.name ? i.name : "(auto)", i.unique, i.origin,
                           fmt::join(i.columns, ", ")));
  return out;
}

// Works in two steps: the first query lists the table's indexes, then a second one per index
// fetches its columns.
std::multiset<std::string> actual_indexes(Connection& c, const std::string& table) {
  auto rows = c.query_rows(
      "SELECT name, \"unique\", origin FROM pragma_index_list(?)",
      [](const Statement& s) {
        // Each row becomes name, unique flag and origin, used below as r[0], r[1] and r[2]. The
        // type is spelled out because a bare braced list could not be deduced as the lambda's
        // return type.
        return std::expected<std::vector<std::string>, std::string>(
            {s.column_text(0), std::to_string(s.column_int64(1)), s.column_text(2)});
      },
      table);
  EXPECT_TRUE(rows.has_value()) << rows.error();
  std::multiset<std::string> out;
  for (const auto& r : rows ? *rows : std::vector<std::vector<std::string>>{}) {
    // seqno is the position of the column within the index, so sorting by it makes the line show
    // the true column order.
    auto columns = c.query_rows("SELECT name FROM pragma_index_info(?) ORDER BY seqno",
                                [](const Statement& s) { return s.get<std::string>("name"); }, r[0]);
    EXPECT_TRUE(columns.has_value());
    // SQLite names its own indexes after the table and a counter, such as
    // sqlite_autoindex_profile_1. The prefix is reserved, so no declared index can carry it.
    // Replacing the name by "(auto)" keeps the counter out of the comparison, while origin and
    // columns still tell the entries apart.
    bool automatic = r[0].rfind("sqlite_autoindex_", 0) == 0;
    out.insert(fmt::format("{} unique={} origin={} ({})", automatic ? "(auto)" : r[0], r[1] == "1", r[2],
                           fmt::join(columns ? *columns : std::vector<std::string>{}, ", ")));
  }
  return out;
}

// NO ACTION is what SQLite reports for a key without an ON UPDATE clause, so a migration that adds
// such a clause makes this line differ.
std::vector<std::string> expected_foreign_keys(const Table& t) {
  std::vector<std::string> out;
  for (const auto& f : t.foreign_keys)
    out.push_back(fmt::format("{} -> {}({}) on update NO ACTION on delete {}", f.from, f.table, f.to, f.on_delete));
  return out;
}

// Gives one line per key, since each key in these tables has a single column. The names from,
// table and to are SQL keywords and have to be quoted.
std::vector<std::string> actual_foreign_keys(Connection& c, const std::string& table) {
  // SQLite numbers the clauses from the last one written; descending ids give their order.
  auto rows = c.query_rows(
      "SELECT \"from\", \"table\", \"to\", on_update, on_delete FROM pragma_foreign_key_list(?) ORDER BY id DESC",
      [](const Statement& s) -> std::expected<std::string, std::string> {
        return fmt::format("{} -> {}({}) on update {} on delete {}", s.column_text(0), s.column_text(1),
                           s.column_text(2), s.column_text(3), s.column_text(4));
      },
      table);
  EXPECT_TRUE(rows.has_value()) << rows.error();
  return rows ? *rows : std::vector<std::string>{};
}

void expect_table(Connection& c, const Table& t) {
  SCOPED_TRACE(t.name);
  EXPECT_EQ(actual_columns(c, t.name), expected_columns(t));
  EXPECT_EQ(actual_indexes(c, t.name), expected_indexes(t));
  EXPECT_EQ(actual_foreign_keys(c, t.name), expected_foreign_keys(t));
}

TEST(Schema, FreshDatabaseHasEveryTableColumnIndexAndForeignKey) {
  test_support::TempDir dir;
  auto c = open_database(dir / "fresh.db");
  ASSERT_TRUE(c);
  auto migrated = Migrator::up(*c);
  ASSERT_TRUE(migrated) << migrated.error();

  std::set<std::string> expected_tables;
  for (const auto& t : final_schema()) {
    // expect_table finds what is missing or different in a known table. Collecting the names as
    // well lets the comparison with sqlite_master catch a table that nobody listed.
    expected_tables.insert(t.name);
    expect_table(*c, t);
  }
  auto tables = c->query_rows("SELECT name FROM sqlite_master WHERE type = 'table'",
                              [](const Statement& s) { return s.get<std::string>("name"); });
  ASSERT_TRUE(tables);
  // No cart_item, no left-over working table of the rebuild.
  EXPECT_EQ(std::set<std::string>(tables->begin(), tables->end()), expected_tables);
}

TEST(Schema, OwnedRobotBeforeTheRebuildStillBelongsToAProfile) {
  test_support::TempDir dir;
  auto c = open_database(dir / "eight.db");
  ASSERT_TRUE(c);
  // Stops after the eighth migration in list order, just before drop_owned_robot_profile_id, the
  // ninth. A migration inserted earlier in the list would shift this point.
  ASSERT_TRUE(run_pending_migrations(*c, test_support::first_migrations(8)));
  expect_table(*c, owned_robot_after_eight());
}

TEST(Schema, FreshDatabaseTracksTheTwelveNamesInListOrder) {
  test_support::TempDir dir;
  auto c = open_database(dir / "fresh.db");
  ASSERT_TRUE(c);
  // Both bounds are cut to whole seconds, the unit in which applied_at is compared. All three
  // values can be equal when the migrations finish within one second, so the checks below include
  // the bounds.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(Migrator::up(*c));
  auto after = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  // This is the order of the list, not of the names: m20250109_000001_drop_cart_item_table stands
  // seventh, though sorting would put it first. Sorting either side would break the test.
  const std::vector<std::string> expected = {
      "m20250714_000601_initial_migration",
      "m20250715_000001_add_command_log_table",
      "m20250723_000001_add_training_run_table",
      "m20250724_000001_add_unique_nickname_index_to_owned_robot",
      "m20250725_000001_add_robot_type_to_robot",
      "m20250726_000001_add_command_log_foreign_key_indexes",
      "m20250109_000001_drop_cart_item_table",
      "m20250727_000001_add_owned_robot_indexes",
      "m20260219_000001_drop_owned_robot_profile_id",
      "m20260219_000002_add_ai_model_table",
      "m20260220_000001_add_ai_model_metadata",
      "m20260913_000001_add_dataset_sync_tables",
  };
  // The first check covers the list in the code, the second what was recorded in the database, so
  // a failure shows which of the two went wrong.
  EXPECT_EQ(test_support::migration_names(Migrator::migrations()), expected);
  EXPECT_EQ(test_support::tracked_names(*c), expected);
  auto times = c->query_rows("SELECT applied_at FROM schema_migrations",
                             [](const Statement& s) { return s.get<std::int64_t>("applied_at"); });
  ASSERT_TRUE(times);
  for (auto t : *times) {
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
}

}  // namespace
}  // namespace studio
