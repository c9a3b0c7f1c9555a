#pragma once
// Row mapping of records, derived from the same `RecordFields<T>` declaration that gives
// their JSON form. A record that maps a table names it in its declaration:
//
//   template <> struct RecordFields<robot::Model> {
//     static constexpr std::string_view name = "Model";
//     static constexpr std::string_view table = "robot";
//     static constexpr auto fields = std::make_tuple(field("id", &robot::Model::id), ...);
//   };
//
// Each field is read from the column of its key, wherever that column stands in the result.
// The table's primary key is the field "id".
//
//   auto rows = query_records<robot::Model>(c, "SELECT * FROM \"robot\" WHERE \"deleted_at\" IS NULL");
//   insert_record(c, record);                                  // every field, absent as NULL
//   update_record(c, record, {"status", "completed_at"});      // only the named columns
//
// Joined reads select both records' columns under distinct names and read the related one
// with `read_related`, which yields nothing when the join found no row:
//
//   auto sql = fmt::format("SELECT {}, {} FROM \"owned_robot\" LEFT JOIN \"robot\" ON ...",
//                          column_list<owned_robot::Model>("owned_robot"),
//                          column_list<robot::Model>("robot", "robot__"));
//   ... read_record<owned_robot::Model>(row), read_related<robot::Model>(row, "robot__")
#include <algorithm>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/json_codec.hpp"
#include "database/connection.hpp"

namespace studio {

template <class T>
concept TableRecord = Record<T> && requires { RecordFields<T>::table; };

// `"q"."key" AS "prefixkey", ...` for every field, in field order. Without a qualifier and
// a prefix just `"key", ...`.
template <Record T>
std::string column_list(std::string_view qualifier = {}, std::string_view prefix = {}) {
  std::string out;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           if (!out.empty()) out += ", ";
           if (!qualifier.empty()) out += quote_identifier(qualifier) + ".";
           out += quote_identifier(f.key);
           if (!qualifier.empty() || !prefix.empty())
             out += " AS " + quote_identifier(std::string(prefix) + std::string(f.key));
         }()),
         ...);
      },
      RecordFields<T>::fields);
  return out;
}

// The current row of `row` as a T, each field from the column `prefix` + key. A required
// field whose column is NULL, or a value of the wrong kind, fails with the column's name.
template <Record T>
std::expected<T, std::string> read_record(const Statement& row, std::string_view prefix = {}) {
  T out{};
  std::string error;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           using M = typename std::decay_t<decltype(f)>::value_type;
           auto value = row.template get<M>(std::string(prefix) + std::string(f.key));
           if (!value) {
             error = value.error();
             return false;
           }
           out.*(f.member) = std::move(*value);
           return true;
         }()) &&
         ...);
      },
      RecordFields<T>::fields);
  if (!error.empty()) return std::unexpected(error);
  return out;
}

// The related record of a joined read: absent when its columns do not form a readable
// record (the join found no row, so its "id" is NULL).
template <Record T>
std::optional<T> read_related(const Statement& row, std::string_view prefix) {
  auto record = read_record<T>(row, prefix);
  if (!record) return std::nullopt;
  return std::move(*record);
}

template <Record T, class... A>
std::expected<std::vector<T>, std::string> query_records(Connection& c, std::string_view sql, const A&... params) {
  return c.query_rows(sql, [](const Statement& row) { return read_record<T>(row); }, params...);
}

// The first row of the query as a T, or nothing when there is none.
template <Record T, class... A>
std::expected<std::optional<T>, std::string> query_record(Connection& c, std::string_view sql, const A&... params) {
  auto statement = c.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(params...); !bound) return std::unexpected(bound.error());
  auto more = statement->step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<T>{};
  auto record = read_record<T>(*statement);
  if (!record) return std::unexpected(record.error());
  return std::optional<T>(std::move(*record));
}

// Inserts every field of the record (absent ones as NULL). Columns that are not fields keep
// their defaults.
template <TableRecord T>
std::expected<void, std::string> insert_record(Connection& c, const T& record) {
  static const std::string sql = [] {
    std::string columns, marks;
    std::apply(
        [&](const auto&... f) {
          ((columns += (columns.empty() ? "" : ", ") + quote_identifier(f.key),
            marks += marks.empty() ? "?" : ", ?"),
           ...);
        },
        RecordFields<T>::fields);
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", quote_identifier(RecordFields<T>::table), columns, marks);
  }();
  auto statement = c.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  auto bound = std::apply([&](const auto&... f) { return statement->bind(record.*(f.member)...); },
                          RecordFields<T>::fields);
  if (!bound) return std::unexpected(bound.error());
  auto done = statement->run();
  if (!done) return std::unexpected(done.error());
  return {};
}

// Writes the named columns of the row whose "id" equals the record's; returns the number of
// rows changed (0 when no row has that id). Naming a column that is not a field is an error.
template <TableRecord T>
std::expected<std::uint64_t, std::string> update_record(Connection& c, const T& record,
                                                        std::span<const std::string_view> columns) {
  std::string assignments;
  SqlParams values;
  std::size_t matched = 0;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           if (std::find(columns.begin(), columns.end(), f.key) == columns.end()) return;
           ++matched;
           assignments += (assignments.empty() ? "" : ", ") + quote_identifier(f.key) + " = ?";
           values.push_back(to_sql_value(record.*(f.member)));
         }()),
         ...);
      },
      RecordFields<T>::fields);
  if (matched != columns.size() || columns.size() == 0)
    return std::unexpected(fmt::format("update of {}: unknown or missing column name", RecordFields<T>::table));
  return c.execute(fmt::format("UPDATE {} SET {} WHERE \"id\" = ?", quote_identifier(RecordFields<T>::table), assignments),
                   values, record.id);
}

template <TableRecord T>
std::expected<std::uint64_t, std::string> update_record(Connection& c, const T& record,
                                                        std::initializer_list<std::string_view> columns) {
  return update_record(c, record, std::span<const std::string_view>(columns.begin(), columns.size()));
}

// The record's JSON object followed by one more key: the flattened form of a record that
// carries a related record (`robot` after the owned robot's or command log's own keys).
template <Record T>
Json write_flattened(const T& record, std::string_view key, Json value) {
  Json out = write_json(record);
  out.get_ptr<Json::object_t*>()->emplace_back(std::string(key), std::move(value));
  return out;
}

}  // namespace studio
