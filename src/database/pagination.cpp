#include "database/pagination.hpp"

namespace studio {

PageWindow page_window(const PaginationParameters& parameters) {
  PageWindow window;
  window.page = parameters.page.value_or(1);
  window.page_size = parameters.page_size.value_or(20);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // SQLite takes LIMIT and OFFSET as signed 64-bit values: an offset beyond that lies past
  // any row there can be, and must not wrap round to a small (or negative) number.
  std::uint64_t skipped_pages = window.page - 1;
  if (window.page == 0 || window.page_size == 0 || (skipped_pages > 0 && window.page_size > kMax / skipped_pages)) {
    window.reads_rows = false;
    return window;
  }
  window.offset = static_cast<std::int64_t>(skipped_pages * window.page_size);
  window.limit = static_cast<std::int64_t>(std::min(window.page_size, kMax));
  return window;
}

std::uint64_t total_pages(std::uint64_t total, std::uint64_t page_size) {
  if (page_size == 0) return 0;
  return total / page_size + (total % page_size != 0 ? 1 : 0);
}

}  // namespace studio
