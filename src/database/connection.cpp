#include "database/connection.hpp"

#include <sqlite3.h>

#include <cctype>
#include <charconv>

namespace studio {

namespace {

// Without a handle only rc is left to describe the failure. With one, the message is copied into
// the text here, as a later call on the handle may replace it.
std::string database_error(sqlite3* db, int rc) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  return fmt::format("error returned from database: (code: {}) {}", code, message ? message : sqlite3_errstr(rc));
}

bool only_blanks_and_semicolons(const char* tail) {
  for (; tail && *tail; ++tail)
    if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') return false;
  return true;
}

}  // namespace

bool is_busy_error(std::string_view error) {
  // The texts carry the extended code: "error returned from database: (code: 517) ...".
  constexpr std::string_view marker = "(code: ";
  auto at = error.find(marker);
  if (at == std::string_view::npos) return false;
  int code = 0;
  auto digits = error.substr(at + marker.size());
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (ec != std::errc()) return false;
  // The low byte of an extended code is its primary code: 517 & 0xff is 5, SQLITE_BUSY.
  int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// The name a"b comes out as "a""b", so a quote inside cannot end the identifier.
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::Real: return "REAL";
    case ColumnType::Text: return "TEXT";
    case ColumnType::Blob: return "BLOB";
    case ColumnType::Null: return "NULL";
  }
  return "NULL";
}

// ---- Statement ----

Statement::Statement(std::unique_lock<std::recursive_mutex> lock, sqlite3* db, sqlite3_stmt* stmt)
    : lock_(std::move(lock)), db_(db), stmt_(stmt) {}

// The source is left with a null stmt_, so its destructor finalizes nothing, and the lock changes
// hands without being released.
Statement::Statement(Statement&& other) noexcept
    : lock_(std::move(other.lock_)),
      db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      names_(std::move(other.names_)) {}

// This body runs before the members are destroyed, so the statement is finalized while lock_ is
// still held.
Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

std::expected<bool, std::string> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(database_error(db_, rc));
}

// Rows that the statement yields are dropped. sqlite3_changes64 tells of the connection's latest
// INSERT, UPDATE or DELETE; other kinds of statement leave its count as it was.
std::expected<std::uint64_t, std::string> Statement::run() {
  while (true) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

// The names are fetched once and then reused for each row. The match is exact, case included, and
// of two columns with the same name the first is found.
std::optional<int> Statement::column_index(std::string_view name) const {
  if (names_.empty()) {
    int n = column_count();
    names_.reserve(n);
    for (int i = 0; i < n; ++i) names_.push_back(column_name(i));
  }
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return static_cast<int>(i);
  return std::nullopt;
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }
double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

// The text is asked for before its length because that call may convert the value, and the length
// must be that of the converted form. Using the length keeps zero bytes inside the text; NULL
// gives an empty string.
std::string Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  int bytes = sqlite3_column_bytes(stmt_, index);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes)) : std::string();
}

std::expected<void, std::string> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(database_error(db_, rc));
  return {};
}

std::expected<void, std::string> Statement::bind_int64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(database_error(db_, rc));
  return {};
}

std::expected<void, std::string> Statement::bind_double(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(database_error(db_, rc));
  return {};
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive it.
std::expected<void, std::string> Statement::bind_text(int index, std::string_view value) {
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(database_error(db_, rc));
  return {};
}

// ---- Connection ----

std::expected<std::shared_ptr<Connection>, std::string> Connection::open(const std::filesystem::path& file,
                                                                           int busy_timeout_milliseconds) {
  // A relative name could start with "file:", which this SQLite build would read as a URI.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  if (ec) return std::unexpected(fmt::format("error returned from database: {}", ec.message()));

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(absolute.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which holds the message and has to be closed, so the
    // text is built first.
    std::string error = database_error(db, rc);
    sqlite3_close(db);
    return std::unexpected(error);
  }
  // From here the connection owns the handle, and each early return below closes it through the
  // destructor.
  std::shared_ptr<Connection> connection(new Connection(db, absolute));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_timeout_milliseconds);
  if (auto on = connection->execute("PRAGMA foreign_keys = ON"); !on) return std::unexpected(on.error());
  // Reading the schema is what tells a database from any other file.
  if (auto schema = connection->query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master"); !schema)
    return std::unexpected(schema.error());
  // The mode stays with the file; once set, asking again only reads it. A file system that
  // cannot keep the log answers with the mode it kept, and the rollback journal serves.
  if (auto mode = connection->query_value<std::string>("PRAGMA journal_mode = WAL"); !mode)
    return std::unexpected(mode.error());
  return connection;
}

Connection::~Connection() {
  // sqlite3_close_v2 accepts a handle with unfinalized statements and frees it after the last of
  // them. A Statement must still not outlive the connection, because its lock is on this object's
  // mutex_.
  if (db_) sqlite3_close_v2(db_);
}

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
  std::unique_lock held(mutex_);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(database_error(db_, rc));
  // SQL made only of blanks or comments compiles without an error but yields no statement.
  if (stmt == nullptr) return std::unexpected(std::string("error returned from database: empty SQL statement"));
  // Built before the tail is checked, so that a refusal below also finalizes stmt and releases the
  // lock.
  Statement statement(std::move(held), db_, stmt);
  // The view need not end in a zero byte, so the rest is copied by length. "SELECT 1; " leaves a
  // blank and passes; "SELECT 1; SELECT 2" leaves " SELECT 2" and is refused, as is a trailing
  // comment.
  std::string rest(tail ? tail : "", tail ? static_cast<std::size_t>(sql.data() + sql.size() - tail) : 0);
  if (!only_blanks_and_semicolons(rest.c_str()))
    return std::unexpected(std::string("error returned from database: more than one statement in one SQL text"));
  return statement;
}

// Autocommit is off while a transaction is open. Asking SQLite instead of keeping a flag also
// notices a transaction that SQLite ended by itself.
bool Connection::in_transaction() {
  auto held = lock();
  return sqlite3_get_autocommit(db_) == 0;
}

std::expected<Connection::TransactionLevel, std::string> Connection::begin_transaction() {
  if (!in_transaction()) {
    auto begun = execute("BEGIN IMMEDIATE");
    if (!begun) return std::unexpected(begun.error());
    return TransactionLevel{};
  }
  // The depth keeps nested names apart: the first level inside the transaction is
  // studio_savepoint_1, one inside that studio_savepoint_2. It is taken back when the savepoint
  // cannot be made.
  std::string name = fmt::format("studio_savepoint_{}", ++savepoint_depth_);
  auto begun = execute("SAVEPOINT " + name);
  if (!begun) {
    --savepoint_depth_;
    return std::unexpected(begun.error());
  }
  return TransactionLevel{name};
}

std::expected<void, std::string> Connection::end_transaction(const TransactionLevel& level, bool commit) {
  if (!level.savepoint) {
    if (commit) {
      auto committed = execute("COMMIT");
      if (committed) return {};
      // A COMMIT that fails, for instance as busy, can leave the transaction open, and the next
      // begin_transaction would then only add a savepoint to it. The caller gets the COMMIT's
      // error, not the rollback's.
      if (in_transaction()) (void)execute("ROLLBACK");
      return std::unexpected(committed.error());
    }
    // A failed statement may already have ended the transaction (SQLITE_FULL and the like).
    if (in_transaction()) {
      auto rolled = execute("ROLLBACK");
      if (!rolled) return std::unexpected(rolled.error());
    }
    return {};
  }
  // Lowered first, so the depth is right even when a statement below fails.
  --savepoint_depth_;
  if (!commit) {
    // ROLLBACK TO undoes the changes but leaves the savepoint in place, so RELEASE follows in both
    // cases. Released changes become lasting only when the outermost transaction commits.
    auto rolled = execute("ROLLBACK TO " + *level.savepoint);
    if (!rolled) return std::unexpected(rolled.error());
  }
  auto released = execute("RELEASE " + *level.savepoint);
  if (!released) return std::unexpected(released.error());
  return {};
}

}  // namespace studio
