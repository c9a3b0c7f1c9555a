#pragma once
// The paged list shape shared by the command log and the model library.
//
// Every paged read goes through `query_page`, which counts, works out the window and reads
// one page:
//
//   return query_page<CommandLogWithRobot>(c, pagination,
//       "SELECT COUNT(*) FROM \"command_log\" WHERE ...",
//       "SELECT ... FROM \"command_log\" ... ORDER BY \"started_at\" DESC",  // no LIMIT
//       params, read_command_log_with_robot);
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_codec.hpp"
#include "database/connection.hpp"

namespace studio {

struct PaginationParameters {
  std::optional<std::uint64_t> page;       // counted from 1; absent means 1
  std::optional<std::uint64_t> page_size;  // absent means 20
};

template <>
struct RecordFields<PaginationParameters> {
  static constexpr std::string_view name = "PaginationParameters";
  static constexpr auto fields =
      std::make_tuple(field("page", &PaginationParameters::page), field("page_size", &PaginationParameters::page_size));
};

template <class T>
struct PaginatedResponse {
  std::vector<T> data;
  std::uint64_t total = 0;
  std::uint64_t page = 0;
  std::uint64_t page_size = 0;
  std::uint64_t total_pages = 0;
  bool has_next = false;
  bool has_previous = false;
};

template <class T>
struct RecordFields<PaginatedResponse<T>> {
  using R = PaginatedResponse<T>;
  static constexpr std::string_view name = "PaginatedResponse";
  static constexpr auto fields =
      std::make_tuple(field("data", &R::data), field("total", &R::total), field("page", &R::page),
                      field("page_size", &R::page_size), field("total_pages", &R::total_pages),
                      field("has_next", &R::has_next), field("has_previous", &R::has_previous));
};

// The page asked for, with defaults filled in, and where it lies in the query's rows.
struct PageWindow {
  std::uint64_t page = 1;
  std::uint64_t page_size = 20;
  // Whether the page can hold rows at all. Page 0 (before the first page), a page size of
  // 0, and an offset past what SQLite can address (signed 64-bit) read nothing.
  bool reads_rows = true;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
};

PageWindow page_window(const PaginationParameters& parameters);

// total_pages = ceil(total / page_size), 0 for a page size of 0.
std::uint64_t total_pages(std::uint64_t total, std::uint64_t page_size);

template <class T>
PaginatedResponse<T> paginated_response(std::vector<T> data, std::uint64_t total, const PageWindow& window) {
  PaginatedResponse<T> out;
  out.data = std::move(data);
  out.total = total;
  out.page = window.page;
  out.page_size = window.page_size;
  out.total_pages = total_pages(total, window.page_size);
  out.has_next = window.page < out.total_pages;
  out.has_previous = window.page > 1;
  return out;
}

// Runs `count_sql` (one integer) and, when the window holds rows, `rows_sql` with
// " LIMIT ? OFFSET ?" appended; both take `params`. `read_row(const Statement&)` returns
// std::expected<T, std::string>.
template <class T, class F>
std::expected<PaginatedResponse<T>, std::string> query_page(Connection& c, const PaginationParameters& parameters,
                                                            std::string_view count_sql, std::string_view rows_sql,
                                                            const SqlParams& params, F&& read_row) {
  PageWindow window = page_window(parameters);
  auto total = c.query_value<std::int64_t>(count_sql, params);
  if (!total) return std::unexpected(total.error());
  std::vector<T> data;
  if (window.reads_rows) {
    auto rows = c.query_rows(std::string(rows_sql) + " LIMIT ? OFFSET ?", read_row, params, window.limit, window.offset);
    if (!rows) return std::unexpected(rows.error());
    data = std::move(*rows);
  }
  return paginated_response(std::move(data), static_cast<std::uint64_t>(std::max<std::int64_t>(*total, 0)), window);
}

}  // namespace studio
