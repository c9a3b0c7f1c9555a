// The model hub's own rules for a repository id, checked before the id names a folder or
// reaches the download script.
#include <string_view>

#include "modules/ai_model/services/ai_model_service.hpp"

namespace studio {
namespace {

constexpr std::size_t kMaxPartLength = 96;

// A letter, digit or underscore (ASCII only).
bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_valid_part(std::string_view part) {
  if (part.empty() || part.size() > kMaxPartLength) return false;
  // Each part begins and ends with a word character; the first also keeps "-rf" and
  // "--help" from reading as options.
  if (!is_word(part.front()) || !is_word(part.back())) return false;
  for (char c : part)
    if (!is_word(c) && c != '-' && c != '.') return false;
  return part.find("--") == std::string_view::npos && part.find("..") == std::string_view::npos &&
         !part.ends_with(".git");
}

}  // namespace

bool is_safe_repo_id(std::string_view repo_id) {
  auto slash = repo_id.find('/');
  if (slash == std::string_view::npos) return is_valid_part(repo_id);
  return is_valid_part(repo_id.substr(0, slash)) && is_valid_part(repo_id.substr(slash + 1));
}

}  // namespace studio
