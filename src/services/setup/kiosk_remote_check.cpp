#include "services/setup/kiosk_remote_check.hpp"

#include <atomic>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "services/process/program_runner.hpp"
#include "services/setup/kiosk_release_tags.hpp"

namespace studio::KioskUpdateService {
namespace fs = std::filesystem;

GitAnswer git_query(const fs::path& dir, std::vector<std::string> args) {
  RunOptions options;
  options.spawn.argv = {"git"};
  options.spawn.argv.insert(options.spawn.argv.end(), args.begin(), args.end());
  options.spawn.cwd = dir;
  options.spawn.stdin_mode = StdioMode::Null;
  auto output = ProgramRunner::run(std::move(options));
  if (!output) return {};
  return {output->status.code, lossy_utf8(output->stdout_text)};
}

namespace {

constexpr std::string_view kRefusal = "Refusing to run the kiosk setup as administrator: ";
// Deeper than any real submodule tree; it only stops a loop of links.
constexpr int kMaxSubmoduleDepth = 8;

std::atomic<bool> g_local_remotes_allowed{false};


std::optional<std::string> captured_git(const fs::path& dir, std::vector<std::string> args) {
  auto answer = git_query(dir, std::move(args));
  if (answer.code != 0) return std::nullopt;
  return std::move(answer.out);
}

std::vector<std::string> non_empty_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = trim_unicode_whitespace(text.substr(start, end - start));
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The transport named in a refusal: the scheme, never the address (it may carry a token).
std::string transport_name(std::string_view url) {
  auto scheme_end = url.find("://");
  if (auto helper = url.find("::"); helper != std::string_view::npos && helper < scheme_end)
    return ascii_lowercase(url.substr(0, helper)) + " remote helper";
  if (scheme_end != std::string_view::npos) return ascii_lowercase(url.substr(0, scheme_end));
  return "local path";
}

bool transport_trusted(RemoteTransport transport) {
  return transport == RemoteTransport::Authenticated ||
         (transport == RemoteTransport::Local && g_local_remotes_allowed.load());
}

std::string untrusted(std::string_view subject, std::string_view what, std::string_view url) {
  return std::string(kRefusal) + std::string(subject) + " of " + std::string(what) + " is fetched over " +
         transport_name(url) + "; only https or ssh remotes are trusted";
}

// One entry of a configuration section: the subsection's name and the value of the key asked
// for.
struct ConfigEntry {
  std::string name;
  std::string value;
};

// `git config -z --get-regexp` output: "key\nvalue" records ended by NUL; the key is
// "<section>.<name>.<suffix>", and a name may itself hold dots. A key given without a value
// has no newline; it counts with an empty value.
std::vector<ConfigEntry> config_entries(std::string_view text, std::string_view section, std::string_view suffix) {
  std::vector<ConfigEntry> entries;
  const std::string prefix = std::string(section) + ".";
  while (!text.empty()) {
    auto end = text.find('\0');
    std::string_view record = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (record.empty()) continue;
    auto newline = record.find('\n');
    std::string_view key = record.substr(0, newline);
    if (!key.starts_with(prefix) || key.size() < prefix.size() + suffix.size() + 1 || !key.ends_with(suffix))
      continue;
    std::string_view name = key.substr(prefix.size(), key.size() - prefix.size() - suffix.size() - 1);
    std::string value = newline == std::string_view::npos ? std::string() : std::string(record.substr(newline + 1));
    entries.push_back({std::string(name), std::move(value)});
  }
  return entries;
}

// Entries of one configuration source (`-f .gitmodules`, `--local`, `--blob id:.gitmodules`);
// nullopt when git fails (status 1 only says nothing matched).
std::optional<std::vector<ConfigEntry>> read_submodule_config(const fs::path& dir, std::vector<std::string> source,
                                                              std::string_view suffix) {
  std::vector<std::string> args = {"config", "-z"};
  args.insert(args.end(), source.begin(), source.end());
  args.push_back("--get-regexp");
  args.push_back("^submodule\\..*\\." + std::string(suffix) + "$");
  auto answer = git_query(dir, std::move(args));
  if (answer.code == 1) return std::vector<ConfigEntry>{};
  if (answer.code != 0) return std::nullopt;
  return config_entries(answer.out, "submodule", suffix);
}

// `remote.<name>.vcs` hands every fetch of that remote to the helper git-remote-<vcs>,
// whatever its address says, so a remote that has one is fetched over that helper. Every
// configuration git reads counts, not only the repository's own.
SetupOutcome check_remote_helpers(const fs::path& dir, std::string_view what) {
  auto answer = git_query(dir, {"config", "-z", "--get-regexp", "^remote\\..*\\.vcs$"});
  if (answer.code == 1) return {};
  if (answer.code != 0)
    return std::unexpected(std::string(kRefusal) + "the git remotes of " + std::string(what) + " could not be read");
  auto helpers = config_entries(answer.out, "remote", "vcs");
  if (helpers.empty()) return {};
  const ConfigEntry& first = helpers.front();
  std::string helper = ascii_lowercase(trim_unicode_whitespace(first.value));
  return std::unexpected(std::string(kRefusal) + "the remote " + debug_quoted(first.name) + " of " +
                         std::string(what) + " is fetched over " +
                         (helper.empty() ? std::string("a remote helper") : helper + " remote helper") +
                         "; only https or ssh remotes are trusted");
}

bool has_remote(const fs::path& dir) {
  auto names = captured_git(dir, {"remote"});
  return names && !non_empty_lines(*names).empty();
}

// A submodule address as git will fetch it: relative ones are resolved against the
// superproject's remote (already checked), the rest after the insteadOf rewrites.
SetupOutcome check_submodule_url(const fs::path& dir, const ConfigEntry& entry, std::string_view what) {
  std::string url = trim_unicode_whitespace(entry.value);
  std::string subject = "the submodule " + debug_quoted(entry.name);
  if (url.starts_with("./") || url.starts_with("../")) {
    if (has_remote(dir) || g_local_remotes_allowed.load()) return {};
    return std::unexpected(untrusted(subject, what, url));
  }
  // git refuses such addresses itself; one never reaches it as an argument here.
  if (url.empty() || url.starts_with('-')) return std::unexpected(untrusted(subject, what, url));
  auto expanded = captured_git(dir, {"ls-remote", "--get-url", "--", url});
  if (!expanded)
    return std::unexpected(std::string(kRefusal) + "the address of " + subject + " of " + std::string(what) +
                           " could not be read");
  std::string resolved = trim_unicode_whitespace(*expanded);
  if (!transport_trusted(classify_remote_url(resolved))) return std::unexpected(untrusted(subject, what, resolved));
  return {};
}

SetupOutcome check_submodule_entries(const fs::path& dir, std::optional<std::vector<ConfigEntry>> entries,
                                     std::string_view what) {
  if (!entries)
    return std::unexpected(std::string(kRefusal) + "the submodules of " + std::string(what) + " could not be read");
  for (const auto& entry : *entries)
    if (auto ok = check_submodule_url(dir, entry, what); !ok) return ok;
  return {};
}

// A submodule path that stays inside its superproject, or empty.
fs::path enclosed_path(std::string_view text) {
  fs::path path(trim_unicode_whitespace(text));
  if (path.empty() || path.is_absolute()) return {};
  for (const auto& part : path)
    if (part == "..") return {};
  return path;
}

SetupOutcome check_tree(const fs::path& dir, std::string_view what, const std::string& prefix, int depth) {
  if (auto ok = check_remotes_authenticated(dir, what); !ok) return ok;
  std::error_code ec;
  bool listed = fs::exists(fs::symlink_status(dir / ".gitmodules", ec));
  if (listed) {
    if (auto ok = check_submodule_entries(dir, read_submodule_config(dir, {"-f", ".gitmodules"}, "url"), what); !ok)
      return ok;
  }
  // Addresses set by `git submodule init` or by hand; sync replaces them for listed ones.
  if (auto ok = check_submodule_entries(dir, read_submodule_config(dir, {"--local"}, "url"), what); !ok) return ok;
  if (!listed) return {};
  if (depth >= kMaxSubmoduleDepth)
    return std::unexpected(std::string(kRefusal) + "the submodules of " + std::string(what) + " nest too deeply");
  auto paths = read_submodule_config(dir, {"-f", ".gitmodules"}, "path");
  if (!paths)
    return std::unexpected(std::string(kRefusal) + "the submodules of " + std::string(what) + " could not be read");
  for (const auto& entry : *paths) {
    fs::path path = enclosed_path(entry.value);
    if (path.empty() || !is_own_git_checkout(dir / path)) continue;
    std::string name = prefix.empty() ? path.generic_string() : prefix + "/" + path.generic_string();
    if (auto ok = check_tree(dir / path, name, name, depth + 1); !ok) return ok;
  }
  return {};
}

}  // namespace

RemoteTransport classify_remote_url(std::string_view url) {
  std::string lower = ascii_lowercase(trim_unicode_whitespace(url));
  auto scheme_end = lower.find("://");
  // "helper::address" hands the address to a remote helper (ext:: even runs a command).
  if (auto helper = lower.find("::"); helper != std::string::npos && helper < scheme_end)
    return RemoteTransport::Unauthenticated;
  if (scheme_end != std::string::npos) {
    std::string_view scheme = std::string_view(lower).substr(0, scheme_end);
    if (scheme == "https" || scheme == "ssh" || scheme == "git+ssh" || scheme == "ssh+git")
      return RemoteTransport::Authenticated;
    if (scheme == "file") return RemoteTransport::Local;
    return RemoteTransport::Unauthenticated;
  }
  // git's short ssh form, host:path, has a colon before any slash.
  auto colon = lower.find(':');
  auto slash = lower.find('/');
  if (colon != std::string::npos && colon > 0 && (slash == std::string::npos || colon < slash))
    return RemoteTransport::Authenticated;
  return RemoteTransport::Local;
}

SetupOutcome check_remotes_authenticated(const fs::path& dir, std::string_view what) {
  const std::string refusal(kRefusal);
  auto names = captured_git(dir, {"remote"});
  if (!names) return std::unexpected(refusal + "the git remotes of " + std::string(what) + " could not be read");
  if (auto ok = check_remote_helpers(dir, what); !ok) return ok;
  for (const auto& name : non_empty_lines(*names)) {
    // get-url applies the insteadOf rewrites, so this is the address git really fetches from.
    auto urls = captured_git(dir, {"remote", "get-url", "--all", name});
    if (!urls)
      return std::unexpected(refusal + "the address of the remote " + debug_quoted(name) + " of " +
                             std::string(what) + " could not be read");
    for (const auto& url : non_empty_lines(*urls))
      if (!transport_trusted(classify_remote_url(url)))
        return std::unexpected(untrusted("the remote " + debug_quoted(name), what, url));
  }
  return {};
}

SetupOutcome check_checkout_remotes(const fs::path& dir, std::string_view what) {
  return check_tree(dir, what, "", 0);
}

SetupOutcome check_submodule_urls_at(const fs::path& dir, std::string_view ref) {
  // Resolved to a commit id first, so nothing the ref holds reaches git as an option.
  auto commit = captured_git(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(ref) + "^{commit}"});
  if (!commit) return {};
  std::string id = trim_unicode_whitespace(*commit);
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
  auto listed = captured_git(dir, {"ls-tree", "--name-only", id, "--", ".gitmodules"});
  if (!listed)
    return std::unexpected(std::string(kRefusal) + "the submodules of " + std::string(ref) + " could not be read");
  if (trim_unicode_whitespace(*listed).empty()) return {};
  return check_submodule_entries(dir, read_submodule_config(dir, {"--blob", id + ":.gitmodules"}, "url"), ref);
}

void allow_local_remotes_for_tests(bool allowed) { g_local_remotes_allowed.store(allowed); }

}  // namespace studio::KioskUpdateService
