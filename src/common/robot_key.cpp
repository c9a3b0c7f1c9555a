#include "common/robot_key.hpp"

#include "common/text.hpp"

namespace studio {

std::string robot_key(std::string_view nickname) {
  // To a fixed point: "@ arm" must not key as " arm", nor "@\u00a0@arm" as "@arm".
  std::string key(nickname);
  while (true) {
    std::string next = trim_unicode_whitespace(key);
    const std::size_t at = next.find_first_not_of('@');
    next.erase(0, at == std::string::npos ? next.size() : at);
    if (next == key) return key;
    key = std::move(next);
  }
}

}  // namespace studio
