#include "common/robot_key.hpp"

#include "common/text.hpp"
#include "common/unicode_fold.hpp"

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

std::string nickname_identity(std::string_view nickname) {
  // Folded first: a fullwidth at sign or space keys as the ASCII one.
  return robot_key(fold_compatibility(nickname));
}

bool names_no_robot(std::string_view nickname) { return shows_no_letter(robot_key(without_invisible(nickname_identity(nickname)))); }

}  // namespace studio
