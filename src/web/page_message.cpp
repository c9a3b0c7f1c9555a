/*
 * Turns the text of a page's message into a token, a command and arguments. Bracket depth is
 * measured on the raw text first, because parsing and later walks over the value may recurse.
 */
#include "web/page_message.hpp"

#include <fmt/format.h>

namespace studio {

namespace {

// The deepest bracket nesting of JSON text, strings skipped; a scan, so any depth is safe.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

}  // namespace

std::expected<PageMessage, std::string> parse_page_message(std::string_view text) {
  // A depth of exactly 64 still passes.
  if (nesting_depth(text) > kPageMessageMaxDepth)
    return std::unexpected(fmt::format("page message nested deeper than {} levels", kPageMessageMaxDepth));
  auto invalid = [] { return std::unexpected(std::string("invalid message from the page")); };
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return invalid();
  const Json* token = find_member(*parsed, "t");
  const Json* command = find_member(*parsed, "c");
  if (!token || !token->is_string() || !command || !command->is_string()) return invalid();
  const Json* args = find_member(*parsed, "a");
  return PageMessage{token->get<std::string>(), command->get<std::string>(),
                     args && !args->is_null() ? *args : Json::object()};
}

}  // namespace studio
