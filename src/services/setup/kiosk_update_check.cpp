/*
 * Compares the application checkout in the current directory, and the library checkout below it,
 * with their newest releases. For each, the tag and commit at HEAD are read from git, the release
 * comes from the cached listing, and is_repo_up_to_date decides when a release is known. A listing
 * that fails adds its text to the status and the check goes on. Nothing is fetched into either
 * repository.
 */
#include "services/setup/kiosk_update_check.hpp"

#include "common/text.hpp"
#include "services/directory/directory_service.hpp"
#include "services/process/program_runner.hpp"
#include "services/setup/kiosk_remote_check.hpp"
#include "services/setup/kiosk_update_service.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> git_stdout(const fs::path& dir, std::vector<std::string> args) {
  // Without this test, git run in an uninitialised library folder would report the application's
  // tags and commit as the library's.
  if (!KioskUpdateService::is_own_git_checkout(dir)) return std::nullopt;
  auto answer = KioskUpdateService::git_query(dir, std::move(args));
  if (answer.code != 0) return std::nullopt;
  return std::move(answer.out);
}

}  // namespace

namespace KioskUpdateService {

// HEAD may carry several tags: with "kiosk/1.2.0" and "kiosk/1.3.0" on it and the prefix "kiosk/",
// the result is "kiosk/1.3.0". Nullopt covers both git failing and no tag fitting.
std::optional<std::string> resolve_current_repo_tag(const fs::path& dir, std::string_view prefix) {
  auto output = git_stdout(dir, {"tag", "--points-at", "HEAD"});
  if (!output) return std::nullopt;
  std::vector<LatestTagInfo> candidates;
  std::string_view text = *output;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = trim_unicode_whitespace(text.substr(start, end - start));
    if (!line.empty()) candidates.push_back({std::move(line), std::nullopt});
    start = end + 1;
  }
  auto best = select_latest_prefixed_tag(std::move(candidates), prefix);
  if (!best) return std::nullopt;
  return best->name;
}

std::optional<std::string> resolve_ref_commit(const fs::path& dir, std::string_view ref) {
  if (blank(ref)) return std::nullopt;
  auto output = git_stdout(dir, {"rev-parse", "--verify", std::string(ref)});
  if (!output) return std::nullopt;
  std::string commit = trim_unicode_whitespace(*output);
  if (commit.empty()) return std::nullopt;
  return commit;
}

bool is_repo_up_to_date(const fs::path& dir, const std::optional<std::string>& current_tag,
                        const std::optional<LatestTagInfo>& release, std::string_view prefix) {
  if (!release) return true;
  // Both false and nullopt fall through to the tags. The comparison with true is needed because an
  // optional holding false would itself test as true.
  if (release->commit && head_contains_commit(dir, *release->commit) == true) return true;
  if (!current_tag) return false;
  auto current = parse_prefixed_semver(*current_tag, prefix);
  auto latest = parse_prefixed_semver(release->name, prefix);
  // A checkout at 1.4.0 is up to date against release 1.3.0, but not against 1.5.0. If either name
  // yields no version, only equal names count as up to date.
  if (current && latest) return *current >= *latest;
  return *current_tag == release->name;
}

void append_error(std::optional<std::string>& collected, std::string_view error) {
  if (!collected) {
    collected = std::string(error);
    return;
  }
  if (!collected->empty()) *collected += " | ";
  *collected += error;
}

std::expected<KioskUpdateStatus, std::string> check_updates(KioskTagCache& app_cache, KioskTagCache& library_cache) {
  auto checkout = DirectoryService::get_current_dir();
  if (!checkout) return std::unexpected(checkout.error());
  const fs::path library = *checkout / kLibraryDir;
  std::string app_prefix = resolve_prefix_env(kAppTagPrefixVariable, kDefaultAppTagPrefix);
  std::string library_prefix = resolve_prefix_env(kLibraryTagPrefixVariable, kDefaultLibraryTagPrefix);
  KioskUpdateStatus status;

  status.app_current = resolve_current_repo_tag(*checkout, app_prefix);
  status.app_current_commit = resolve_ref_commit(*checkout, "HEAD");
  std::optional<LatestTagInfo> app_release;
  if (auto found = resolve_latest_tag_cached(app_cache, kAppTagsUrlVariable, default_app_tags_url(), app_prefix))
    app_release = *found;
  else
    append_error(status.error, found.error());
  if (app_release) status.app_remote = app_release->name;
  // When the listing failed, had no release or gave no commit, this is what update_ref() resolves
  // to in the local repository.
  status.app_remote_commit =
      app_release && app_release->commit ? app_release->commit : resolve_ref_commit(*checkout, update_ref());
  // Without a release is_repo_up_to_date would answer true, so the two commits are compared
  // instead. Any difference counts as an update, even a HEAD that is ahead; if either commit is
  // unknown, none is reported.
  if (app_release)
    status.app_update_available = !is_repo_up_to_date(*checkout, status.app_current, app_release, app_prefix);
  else
    status.app_update_available = status.app_current_commit && status.app_remote_commit &&
                                  *status.app_current_commit != *status.app_remote_commit;

  status.lerobot_current = resolve_current_repo_tag(library, library_prefix);
  status.lerobot_current_commit = resolve_ref_commit(library, "HEAD");
  std::optional<LatestTagInfo> library_release;
  if (auto found =
          resolve_latest_tag_cached(library_cache, kLibraryTagsUrlVariable, default_library_tags_url(), library_prefix))
    library_release = *found;
  else
    append_error(status.error, found.error());
  if (library_release) {
    status.lerobot_remote = library_release->name;
    status.lerobot_remote_commit = library_release->commit;
  }
  // No commit comparison stands in here: without a release the library reports no update. With
  // one, an uninitialised library has neither commit nor tag to compare and so reports an update.
  status.lerobot_update_available = !is_repo_up_to_date(library, status.lerobot_current, library_release, library_prefix);

  status.update_available = status.app_update_available || status.lerobot_update_available;
  return status;
}

std::expected<KioskUpdateStatus, std::string> check_updates(Application& app) {
  return check_updates(app_tag_cache(app), library_tag_cache(app));
}

}  // namespace KioskUpdateService
}  // namespace studio
