#pragma once
// One message from a page's bridge: {"t": window token, "c": command name, "a": arguments}.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace studio {

// Deeper nesting than any command's arguments need; it keeps the recursive walks over the
// value (conversion, serialisation) far from the end of the main thread's stack.
inline constexpr std::size_t kPageMessageMaxDepth = 64;

struct PageMessage {
  std::string token;
  std::string command;
  Json args;  // an object; absent or null arguments read as {}
};

// Fails with "page message nested deeper than 64 levels" before parsing a deeper text, and
// with "invalid message from the page" for anything that is not the bridge's envelope.
std::expected<PageMessage, std::string> parse_page_message(std::string_view text);

}  // namespace studio
