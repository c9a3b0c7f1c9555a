#pragma once
// The program's SQLite connection: one connection to one file behind one lock (the "pool of
// one"), prepared statements with bound parameters, and columns read by name.
//
//   // a command declares database() (database/database_param.hpp) and receives Connection& c
//   auto changed = c.execute("UPDATE \"robot\" SET \"name\" = ? WHERE \"id\" = ?", name, id);
//   auto count = c.query_value<std::int64_t>("SELECT COUNT(*) FROM \"robot\"");
//   auto names = c.query_rows("SELECT \"name\" FROM \"robot\"",
//                           [](const Statement& s) { return s.get<std::optional<std::string>>("name"); });
//
// Values never go into SQL text: every value is a `?` parameter. Records are read and
// inserted through database/record_mapping.hpp.
//
// Locking: every call takes the connection's lock for its duration; a `Statement` holds it
// for as long as the statement lives, and `transaction` for the whole transaction. The lock
// is recursive, so statements inside a transaction body (same thread) go through. Do not
// keep a `Statement` alive while waiting for another thread that needs the database.
//
// Other programs may use the same file (several instances on one data folder): the file is
// kept in write-ahead-log mode, so readers never wait for a writer, and a statement that meets
// another program's write lock waits up to `kBusyTimeoutMilliseconds` before it fails with
// "database is locked" (`is_busy_error`). Transactions begin IMMEDIATE: the write lock is taken
// first, never upgraded from a read, which SQLite would have to refuse without waiting.
//
// Errors are plain texts: "error returned from database: (code: N) message" for SQLite's
// own failures, "error occurred while decoding column \"x\": ..." for a column that cannot
// be read as the asked type.
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "database/timestamp.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace studio {

// A value for a parameter whose type is only known at run time (filters built piece by piece).
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
// A run of parameters bound one after another in place of one argument.
using SqlParams = std::vector<SqlValue>;

enum class ColumnType { Integer, Real, Text, Blob, Null };

class Statement;

// How a C++ type is bound as a parameter and read from a column. Specialised below for
// text, bool, 32/64-bit integers, double, Timestamp, SqlValue and std::optional of those.
// Unsigned types are left out on purpose: SQLite integers are signed 64-bit.
template <class T>
struct SqlType;

template <class T>
concept SqlBindable = requires(Statement& s, const T& v) { SqlType<T>::bind(s, 1, v); };

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binds the values to the parameters from the first one on. An `SqlParams` argument binds
  // each of its elements in turn.
  template <class... A>
  std::expected<void, std::string> bind(const A&... values) {
    if constexpr (sizeof...(A) == 0) {
      return {};
    } else {
      int index = 1;
      std::expected<void, std::string> result;
      (void)((result = bind_one(index, values)) && ...);
      return result;
    }
  }

  // Advances to the next row: true when a row is ready, false when the statement is done.
  std::expected<bool, std::string> step();
  // Steps to the end and returns the number of rows changed.
  std::expected<std::uint64_t, std::string> run();

  int column_count() const;
  std::string column_name(int index) const;
  std::optional<int> column_index(std::string_view name) const;
  ColumnType column_type(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;

  // The current row's column `name` as T; an error names the column.
  template <class T>
  std::expected<T, std::string> get(std::string_view name) const {
    auto index = column_index(name);
    if (!index) return std::unexpected(fmt::format("no column found for name: {}", name));
    auto value = SqlType<T>::read(*this, *index);
    if (!value) return std::unexpected(fmt::format("error occurred while decoding column \"{}\": {}", name, value.error()));
    return value;
  }

  template <class T>
  std::expected<T, std::string> get(int index) const {
    auto value = SqlType<T>::read(*this, index);
    if (!value)
      return std::unexpected(fmt::format("error occurred while decoding column {}: {}", index, value.error()));
    return value;
  }

  // Raw binding, 1-based, used by the SqlType specialisations.
  std::expected<void, std::string> bind_null(int index);
  std::expected<void, std::string> bind_int64(int index, std::int64_t value);
  std::expected<void, std::string> bind_double(int index, double value);
  std::expected<void, std::string> bind_text(int index, std::string_view value);

 private:
  friend class Connection;
  Statement(std::unique_lock<std::recursive_mutex> lock, sqlite3* db, sqlite3_stmt* stmt);

  template <class T>
  std::expected<void, std::string> bind_one(int& index, const T& value);

  std::unique_lock<std::recursive_mutex> lock_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  mutable std::vector<std::string> names_;  // column names, filled on first lookup
};

// How long a statement waits for another connection's lock: longer than any write of the
// program holds it, even with many instances on a loaded machine.
inline constexpr int kBusyTimeoutMilliseconds = 60000;

// True for an error text of this connection that says another connection held the database
// (SQLite's busy and locked results): trying again later may succeed.
bool is_busy_error(std::string_view error);

class Connection {
 public:
  // Opens (creating when missing) the database file at `file`, taken as a plain path, never
  // as a URI, with foreign-key enforcement on. Fails when the file is not a database. Tests
  // shorten the busy wait to see what happens when it runs out.
  static std::expected<std::shared_ptr<Connection>, std::string> open(
      const std::filesystem::path& file, int busy_timeout_milliseconds = kBusyTimeoutMilliseconds);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Holds the connection for a run of calls that must not interleave with other threads'.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }

  // One SQL statement; text after it (other than blanks and semicolons) is refused.
  std::expected<Statement, std::string> prepare(std::string_view sql);

  // Runs one statement with its parameters; returns the number of rows changed.
  template <class... A>
  std::expected<std::uint64_t, std::string> execute(std::string_view sql, const A&... params) {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind(params...); !bound) return std::unexpected(bound.error());
    return statement->run();
  }

  // Every row of the query, each turned into a value by `read_row(const Statement&)`, which
  // returns std::expected<R, std::string>; the first failing row fails the query.
  template <class F, class... A>
  auto query_rows(std::string_view sql, F&& read_row, const A&... params)
      -> std::expected<std::vector<typename std::invoke_result_t<F&, const Statement&>::value_type>, std::string> {
    using R = typename std::invoke_result_t<F&, const Statement&>::value_type;
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind(params...); !bound) return std::unexpected(bound.error());
    std::vector<R> rows;
    while (true) {
      auto more = statement->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto row = read_row(std::as_const(*statement));
      if (!row) return std::unexpected(row.error());
      rows.push_back(std::move(*row));
    }
    return rows;
  }

  // The first column of the first row (COUNT(*) and the like); no row is an error.
  template <class T, class... A>
  std::expected<T, std::string> query_value(std::string_view sql, const A&... params) {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind(params...); !bound) return std::unexpected(bound.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("no rows returned by a query that expected to return at least one row"));
    return statement->template get<T>(0);
  }

  // Runs `body()` (returning std::expected<X, std::string>) in a transaction: committed when
  // it succeeds, rolled back when it fails. Inside another transaction it becomes a savepoint.
  template <class F>
  auto transaction(F&& body) -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    auto held = lock();
    auto begun = begin_transaction();
    if (!begun) return Result(std::unexpect, begun.error());
    Result result = [&]() -> Result {
      try {
        return body();
      } catch (...) {
        (void)end_transaction(*begun, false);
        throw;
      }
    }();
    auto ended = end_transaction(*begun, result.has_value());
    if (result && !ended) return Result(std::unexpect, ended.error());
    return result;
  }

  bool in_transaction();
  std::filesystem::path path() const { return path_; }

 private:
  Connection(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}

  struct TransactionLevel {
    std::optional<std::string> savepoint;  // empty: the outermost transaction
  };
  std::expected<TransactionLevel, std::string> begin_transaction();
  std::expected<void, std::string> end_transaction(const TransactionLevel& level, bool commit);

  std::recursive_mutex mutex_;
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  int savepoint_depth_ = 0;
};

// Double-quoted SQL identifier, a double quote inside doubled.
std::string quote_identifier(std::string_view name);

// A field value as a run-time parameter (for statements whose columns are chosen at run time).
template <class T>
SqlValue to_sql_value(const T& value) {
  if constexpr (is_optional<T>::value) {
    return value ? to_sql_value(*value) : SqlValue(nullptr);
  } else if constexpr (std::is_same_v<T, bool>) {
    return SqlValue(std::int64_t{value ? 1 : 0});
  } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
    return SqlValue(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_same_v<T, double>) {
    return SqlValue(value);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return SqlValue(value.database_text());
  } else {
    static_assert(std::is_same_v<T, std::string>, "no SQL form for this type");
    return SqlValue(value);
  }
}

// ---- SqlType specialisations ----

std::string column_type_name(ColumnType type);

namespace detail {
inline std::string mismatched(const char* expected, ColumnType found) {
  return fmt::format("mismatched types; expected {}, found {}", expected, column_type_name(found));
}
inline constexpr const char* kUnexpectedNull = "unexpected null; try decoding as an `Option`";
}  // namespace detail

template <>
struct SqlType<std::string> {
  static std::expected<void, std::string> bind(Statement& s, int i, const std::string& v) { return s.bind_text(i, v); }
  static std::expected<std::string, std::string> read(const Statement& s, int i) {
    auto type = s.column_type(i);
    if (type == ColumnType::Null) return std::unexpected(std::string(detail::kUnexpectedNull));
    if (type != ColumnType::Text) return std::unexpected(detail::mismatched("TEXT", type));
    return s.column_text(i);
  }
};

template <>
struct SqlType<std::string_view> {
  static std::expected<void, std::string> bind(Statement& s, int i, std::string_view v) { return s.bind_text(i, v); }
};

template <>
struct SqlType<const char*> {
  static std::expected<void, std::string> bind(Statement& s, int i, const char* v) {
    return v ? s.bind_text(i, v) : s.bind_null(i);
  }
};

template <>
struct SqlType<std::nullptr_t> {
  static std::expected<void, std::string> bind(Statement& s, int i, std::nullptr_t) { return s.bind_null(i); }
};

template <>
struct SqlType<bool> {
  static std::expected<void, std::string> bind(Statement& s, int i, bool v) { return s.bind_int64(i, v ? 1 : 0); }
  static std::expected<bool, std::string> read(const Statement& s, int i) {
    auto type = s.column_type(i);
    if (type == ColumnType::Null) return std::unexpected(std::string(detail::kUnexpectedNull));
    if (type != ColumnType::Integer) return std::unexpected(detail::mismatched("BOOLEAN", type));
    return s.column_int64(i) != 0;
  }
};

template <class I>
  requires(std::same_as<I, std::int32_t> || std::same_as<I, std::int64_t>)
struct SqlType<I> {
  static std::expected<void, std::string> bind(Statement& s, int i, I v) { return s.bind_int64(i, v); }
  static std::expected<I, std::string> read(const Statement& s, int i) {
    auto type = s.column_type(i);
    if (type == ColumnType::Null) return std::unexpected(std::string(detail::kUnexpectedNull));
    if (type != ColumnType::Integer) return std::unexpected(detail::mismatched("INTEGER", type));
    std::int64_t v = s.column_int64(i);
    if constexpr (std::same_as<I, std::int32_t>) {
      if (v < INT32_MIN || v > INT32_MAX) return std::unexpected(fmt::format("integer {} out of range for i32", v));
    }
    return static_cast<I>(v);
  }
};

template <>
struct SqlType<double> {
  static std::expected<void, std::string> bind(Statement& s, int i, double v) { return s.bind_double(i, v); }
  static std::expected<double, std::string> read(const Statement& s, int i) {
    auto type = s.column_type(i);
    if (type == ColumnType::Null) return std::unexpected(std::string(detail::kUnexpectedNull));
    if (type != ColumnType::Real && type != ColumnType::Integer) return std::unexpected(detail::mismatched("REAL", type));
    return s.column_double(i);
  }
};

// Stored in the database form; read from any of the stored forms (text, Unix seconds as
// INTEGER, Julian day as REAL).
template <>
struct SqlType<Timestamp> {
  static std::expected<void, std::string> bind(Statement& s, int i, const Timestamp& v) {
    return s.bind_text(i, v.database_text());
  }
  static std::expected<Timestamp, std::string> read(const Statement& s, int i) {
    switch (s.column_type(i)) {
      case ColumnType::Null: return std::unexpected(std::string(detail::kUnexpectedNull));
      case ColumnType::Text: return Timestamp::parse_stored(s.column_text(i));
      case ColumnType::Integer: return Timestamp::from_unix(s.column_int64(i));
      case ColumnType::Real: return Timestamp::from_julian_day(s.column_double(i));
      default: return std::unexpected(detail::mismatched("DATETIME", ColumnType::Blob));
    }
  }
};

template <>
struct SqlType<SqlValue> {
  static std::expected<void, std::string> bind(Statement& s, int i, const SqlValue& v) {
    return std::visit(
        [&](const auto& x) -> std::expected<void, std::string> {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, std::nullptr_t>) return s.bind_null(i);
          else if constexpr (std::is_same_v<X, std::int64_t>) return s.bind_int64(i, x);
          else if constexpr (std::is_same_v<X, double>) return s.bind_double(i, x);
          else return s.bind_text(i, x);
        },
        v);
  }
};

template <class T>
struct SqlType<std::optional<T>> {
  static std::expected<void, std::string> bind(Statement& s, int i, const std::optional<T>& v) {
    return v ? SqlType<T>::bind(s, i, *v) : s.bind_null(i);
  }
  static std::expected<std::optional<T>, std::string> read(const Statement& s, int i) {
    if (s.column_type(i) == ColumnType::Null) return std::optional<T>{};
    auto v = SqlType<T>::read(s, i);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }
};

template <class T>
std::expected<void, std::string> Statement::bind_one(int& index, const T& value) {
  if constexpr (std::is_same_v<T, SqlParams>) {
    for (const auto& v : value) {
      auto r = SqlType<SqlValue>::bind(*this, index++, v);
      if (!r) return r;
    }
    return {};
  } else if constexpr (std::is_array_v<T>) {  // string literals
    return bind_text(index++, std::string_view(value));
  } else {
    return SqlType<T>::bind(*this, index++, value);
  }
}

}  // namespace studio
