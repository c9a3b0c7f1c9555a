/*
 * Turns an application data directory into the path of a uv program, taking the first source that
 * settles the matter. The three-argument ensure_uv_binary does the work; resolve_uv_binary and the
 * shorter overload only supply the directory and the built-in installer source. An error in the
 * managed copy or the resource files ends the search with its own text, while a program path that
 * fails its probe or an installer that fails only moves it on. The file system is the only state
 * kept between calls: a resource copy placed in bin is what the next call finds as the managed
 * copy.
 */
#include "services/setup/local_setup_service.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "core/application.hpp"
#include "services/process/program_runner.hpp"

extern char** environ;

namespace studio {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUvName = "uv";

// Runs `path --version` with the program's own streams and environment, for at most `limit`.
bool runs_version_probe(const fs::path& path, std::chrono::milliseconds limit) {
  RunOptions options;
  options.spawn.argv = {path.string(), "--version"};
  options.spawn.stdin_mode = StdioMode::Null;
  options.spawn.stdout_mode = StdioMode::Inherit;
  options.spawn.stderr_mode = StdioMode::Inherit;
  options.timeout = limit;
  auto ran = ProgramRunner::run(std::move(options));
  // The result is tested before it is dereferenced, since a probe that could not start holds no
  // status. Only the exit status counts; the printed version goes to the program's own output and
  // is not read.
  return ran && !ran->timed_out && ran->status.success();
}

// stat follows links, so a dangling link counts as absent, while a directory of that name counts
// as present.
bool metadata_readable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string not_found_message() {
  return "Bundled uv binary not found for this platform. Install uv (https://docs.astral.sh/uv/) and try again, "
         "or add the uv program to the application's resources under resources/uv.";
}

}  // namespace

// One execute bit of the three is enough to leave the mode alone. Otherwise the mode is widened,
// not replaced: 0664 becomes 0775, and the mask 07777 keeps the special bits while dropping the
// file type.
std::expected<void, std::string> LocalSetupService::ensure_executable(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected("Failed to read uv binary permissions: " + os_error_text(errno));
  if ((st.st_mode & 0111) != 0) return {};
  if (::chmod(path.c_str(), (st.st_mode & 07777) | 0755) != 0)
    return std::unexpected("Failed to set uv binary executable bit: " + os_error_text(errno));
  return {};
}

bool LocalSetupService::is_command_usable(const fs::path& path, std::chrono::milliseconds limit) {
  if (!metadata_readable(path)) return false;
  return runs_version_probe(path, limit);
}

// Collects the candidates first and tests them afterwards, so PATH order wins, then the two home
// directories, then the fixed system paths. Execute permission is not looked at here; the caller
// probes the result.
std::optional<fs::path> LocalSetupService::find_binary_in_path() {
  std::vector<fs::path> candidates;
  if (const char* path_env = std::getenv("PATH")) {
    std::string_view rest = path_env;
    while (true) {
      auto colon = rest.find(':');
      // With no colon left, the length is npos and substr takes the rest. "/a:/b" gives /a/uv and
      // /b/uv; an empty entry gives the relative path uv, which means the current directory.
      std::string_view entry = rest.substr(0, colon);
      candidates.push_back(fs::path(std::string(entry)) / kUvName);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (const char* home = std::getenv("HOME")) {
    candidates.push_back(fs::path(home) / ".local" / "bin" / kUvName);
    candidates.push_back(fs::path(home) / ".cargo" / "bin" / kUvName);
  }
  candidates.emplace_back("/usr/local/bin/uv");
  candidates.emplace_back("/usr/bin/uv");

  for (const auto& candidate : candidates) {
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> LocalSetupService::resolve_uv_binary(Application& app) {
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected("Failed to get app data directory: " + app_data.error());
  return ensure_uv_binary(app, *app_data);
}

std::expected<fs::path, std::string> LocalSetupService::ensure_uv_binary(Application& app, const fs::path& app_data_dir) {
  return ensure_uv_binary(app, app_data_dir, default_uv_installer_source());
}

std::expected<fs::path, std::string> LocalSetupService::ensure_uv_binary(Application& app, const fs::path& app_data_dir,
                                                                         const UvInstallerSource& installer) {
  const fs::path bin_dir = app_data_dir / "bin";
  const fs::path managed = bin_dir / kUvName;

  // A managed copy that exists is the answer or the error: it is never replaced here.
  if (metadata_readable(managed)) {
    // The execute bit comes before the probe, because the probe runs the file.
    if (auto ok = ensure_executable(managed); !ok) return std::unexpected(ok.error());
    if (is_command_usable(managed)) return managed;
    return std::unexpected("Existing uv binary is not usable: " + path_text(managed));
  }

  auto resources = app.resource_dir();
  if (!resources) return std::unexpected("Failed to get resource directory: " + resources.error());
  // Once a candidate exists, each path through the body returns, so the second place is consulted
  // only when the first is missing.
  for (const fs::path& candidate : {*resources / "resources" / "uv" / "uv", *resources / "uv" / "uv"}) {
    if (!metadata_readable(candidate)) continue;
    if (!candidate.has_filename()) return std::unexpected(std::string("Bundled uv binary has no filename"));
    fs::path destination = bin_dir / candidate.filename();
    std::error_code ec;
    fs::create_directories(bin_dir, ec);
    if (ec) return std::unexpected("Failed to create bin directory: " + os_error_text(ec));
    // A file that appeared after the check at the top, for instance from a second running
    // instance, is kept instead of being replaced.
    if (!metadata_readable(destination)) {
      // Copied beside its place and renamed into it: a copy cut short never looks like uv.
      fs::path partial = bin_dir / fmt::format(".{}-{}.partial", path_text(candidate.filename()), ::getpid());
      fs::copy_file(candidate, partial, fs::copy_options::overwrite_existing, ec);
      // Copy and rename share one error code, so the rename runs only after a complete copy, and
      // either failure reaches the cleanup below.
      if (!ec) fs::rename(partial, destination, ec);
      if (ec) {
        // The cleanup has its own error code, so that it cannot overwrite the one about to be
        // reported.
        std::error_code ignored;
        fs::remove(partial, ignored);
        return std::unexpected("Failed to copy uv binary: " + os_error_text(ec));
      }
    }
    // Also covers a resource file stored without its execute bit. The version probe is not run
    // here; the next call applies it to this file as the managed copy.
    if (auto ok = ensure_executable(destination); !ok) return std::unexpected(ok.error());
    return destination;
  }

  // A found program that does not run ends the search: the installer comes next.
  if (auto found = find_binary_in_path(); found && is_command_usable(*found)) return *found;

  if (auto installed = install_uv_with_installer(app_data_dir, installer)) return *installed;
  return std::unexpected(not_found_message());
}

}  // namespace studio
