/*
 * Checks what a page asks to have opened and returns a refusal text or the approved target,
 * opening nothing itself. Addresses are judged by characters, scheme and host. Paths are compared
 * with a list of folders that the caller passes in, such as the one program_named_folders builds.
 */
#include "web/opener_policy.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "common/text.hpp"
#include "web/access_control.hpp"
#include "services/directory/directory_service.hpp"
#include "services/log/log_service.hpp"

namespace studio {

namespace fs = std::filesystem;

std::expected<void, std::string> check_open_url(std::string_view url) {
  auto refuse = [&] { return std::unexpected("Not allowed to open url " + std::string(url)); };
  // The bytes are read as unsigned; as negative chars, UTF-8 bytes from 0x80 up would count as
  // control characters.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return refuse();
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return refuse();
  std::string scheme = ascii_lowercase(url.substr(0, colon));
  // A bare "mailto:" is refused: its colon is at 6 and its size is 7, so nothing follows.
  if (scheme == "mailto") return colon + 1 < url.size() ? std::expected<void, std::string>{} : refuse();
  if (scheme != "http" && scheme != "https") return refuse();
  std::string origin = origin_of(url);
  // An origin no longer than the scheme plus "://" has no host; for "http" that is 7 characters.
  if (origin.size() <= scheme.size() + 3) return refuse();
  return {};
}

std::vector<fs::path> program_named_folders(Application& app) {
  std::vector<fs::path> folders;
  if (auto logs = LogService::resolve_log_dir(app)) folders.push_back(*logs);
  if (auto cache = DirectoryService::get_lerobot_cache_dir()) folders.push_back(*cache / "ai_models");
  if (auto library = DirectoryService::get_lerobot_halvex_dir()) folders.push_back(library->parent_path());
  return folders;
}

std::expected<fs::path, std::string> check_open_path(std::string_view requested, const std::vector<fs::path>& allowed) {
  auto refuse = [&] { return std::unexpected("Not allowed to open path " + std::string(requested)); };
  std::error_code ec;
  fs::path path = fs::weakly_canonical(fs::path(std::string(requested)), ec);
  // Absoluteness is tested on the text as requested, because resolving can turn a relative path
  // into an absolute one.
  if (ec || requested.empty() || !fs::path(std::string(requested)).is_absolute()) return refuse();

  // Only the named folders themselves: anything inside them (a script in the modules
  // folder's checkout, a launcher dropped into the log folder) would be run by its handler.
  bool named = std::ranges::any_of(allowed, [&](const fs::path& root) {
    // The named folders are resolved too, so one reached through a link still matches. One that
    // fails to resolve is skipped without affecting the others.
    std::error_code root_ec;
    fs::path base = fs::weakly_canonical(root, root_ec);
    return !root_ec && base == path;
  });
  if (!named) return refuse();

  struct stat st {};
  // weakly_canonical accepts paths that do not exist, so existence is settled here.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected("Failed to open path " + std::string(requested) + ": " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return refuse();
  return path;
}

}  // namespace studio
