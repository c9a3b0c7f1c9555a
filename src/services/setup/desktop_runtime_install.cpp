/*
 * Installs, repairs, resets and checks the LeRobot Python runtime. A fresh install fetches and
 * unpacks a release, obtains uv, builds the virtual environment, installs the packages, runs the
 * post-install script and only then writes the setup marker that later checks look for. A reset
 * either swaps in a release prepared in a staging directory or, in development mode, moves the git
 * checkout forward and reinstalls. The desktop extras are a second layer with a marker of their
 * own, added to a checkout that already exists. Progress goes out through a callback, and failures
 * come back as error text.
 */
#include "services/setup/desktop_runtime_install.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/replace_file.hpp"
#include "common/text.hpp"
#include "core/application.hpp"
#include "services/directory/directory_service.hpp"
#include "services/process/child_process.hpp"
#include "services/process/program_runner.hpp"
#include "services/setup/desktop_runtime_layout.hpp"
#include "services/setup/lerobot_extra_installer.hpp"
#include "services/setup/local_setup_service.hpp"
#include "services/setup/release_archive.hpp"
#include "services/setup/setup_command_runner.hpp"

namespace studio {
namespace fs = std::filesystem;

namespace {

// A value that is not valid UTF-8 is treated as unset. A variable set to nothing is still
// returned, as an empty string, so callers must deal with blank text themselves.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// A look that fails counts as absent. Links are followed, so a dangling symbolic link is absent
// too.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Sends the same text to the progress callback and to the caller, so a step shown as failed and
// the returned error cannot differ.
SetupOutcome fail_step(const ProgressCallback& report, std::string_view step, std::string error) {
  LocalSetupService::emit_step(report, step, "error", error);
  return std::unexpected(std::move(error));
}

SetupOutcome write_marker(const fs::path& path, std::string_view prefix) {
  // The checks in this file test whether a marker exists and do not read its text, so a marker may
  // be written only once everything it vouches for is done.
  auto written = replace_file(path, "ok");
  if (!written) return std::unexpected(std::string(prefix) + os_error_text(written.error().error));
  return {};
}

SetupOutcome create_dirs(const fs::path& path, std::string_view prefix) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(std::string(prefix) + os_error_text(ec));
  return {};
}

// Steps from the uv runtime to "complete" for a checkout that is in place.
SetupOutcome install_into_checkout(Application& app, const DesktopRuntimeLayout& layout,
                                   const ProgressCallback& report, const std::optional<std::string>& zip_url) {
  using namespace LocalSetupService;
  emit_step(report, "uv", "started", "Installing uv runtime");
  auto uv = ensure_uv_binary(app, layout.app_data);
  if (!uv) return fail_step(report, "uv", uv.error());
  emit_step(report, "uv", "success", std::nullopt);

  emit_step(report, "venv", "started", "Creating virtual environment");
  // An old environment is deleted first, and uv runs only if that worked; `venv` then carries
  // whichever of the two errors came up.
  auto venv = remove_virtual_env_dir(layout.lerobot_dir);
  if (venv) venv = run_command(app, *uv, {"venv", "--clear", "--python", "3.12"}, layout.lerobot_dir, "uv venv");
  if (!venv) return fail_step(report, "venv", venv.error());
  // A successful exit of uv is not taken as proof: the interpreter at the path the later steps use
  // has to be usable.
  if (!python_path_is_usable(layout.python))
    return fail_step(report, "venv", "Created virtual environment is not usable at " + path_text(layout.python));
  emit_step(report, "venv", "success", std::nullopt);

  emit_step(report, "deps", "started", "Installing Tandrell desktop runtime");
  if (auto ok = install_lerobot_extra(app, *uv, layout.lerobot_dir, layout.python, kLerobotExtra); !ok)
    return fail_step(report, "deps", ok.error());
  emit_step(report, "deps", "success", std::nullopt);

  if (auto ok = run_tandrell_post_install(app, layout.python, layout.lerobot_dir); !ok)
    return fail_step(report, "post-install", ok.error());
  emit_step(report, "post-install", "success", std::nullopt);
  emit_step(report, "protobuf", "success", "Using protobuf bindings bundled with lerobot-robot-tandrell");

  // Written after the last step that can fail. An install cut short therefore leaves no new
  // marker, and ensure_installed does not take its shortcut on the strength of it.
  if (auto ok = write_marker(layout.installed_marker, "Failed to write setup marker: "); !ok) return ok;
  persist_current_lerobot_marker(layout.setup_dir, app, zip_url);
  DirectoryService::set_project_root_override(layout.app_data);
  emit_step(report, "complete", "success", "Setup complete");
  return {};
}

// Download, verification and unpacking of `url` into `modules_dir`, with their step records.
SetupOutcome fetch_release(Application& app, const std::string& url, const fs::path& archive,
                           const fs::path& modules_dir, const ProgressCallback& report) {
  using namespace LocalSetupService;
  // The "started" record for the download is sent by the callers, ensure_installed and
  // reset_release. The shutdown token is handed over so that a long download can be ended when the
  // app closes.
  if (auto ok = download_file(url, archive, {}, app.shutdown_token()); !ok) return fail_step(report, "download", ok.error());
  emit_step(report, "download", "success", std::nullopt);
  if (checksum_verification_enforced()) {
    emit_step(report, "verify", "started", "Verifying lerobot-halvex archive integrity");
    // An archive that did not pass is no install's to use: it goes, not kept beside the next.
    auto drop_archive = [&] {
      std::error_code ignored;
      fs::remove(archive, ignored);
    };
    // The expected digest is looked up from the URL before the archive is compared. If none can be
    // found the install stops here; it does not go on unverified.
    auto expected = resolve_lerobot_zip_sha256(url);
    if (!expected) {
      drop_archive();
      return fail_step(report, "verify", expected.error());
    }
    if (auto ok = verify_file_sha256(archive, *expected); !ok) {
      drop_archive();
      return fail_step(report, "verify", ok.error());
    }
    emit_step(report, "verify", "success", std::nullopt);
  } else {
    emit_step(report, "verify", "success",
              "Checksum verification skipped (TANDRELL_ENFORCE_LEROBOT_CHECKSUM is disabled)");
  }
  emit_step(report, "extract", "started", "Extracting lerobot-halvex");
  if (auto ok = extract_zip(archive, modules_dir); !ok) return fail_step(report, "extract", ok.error());
  emit_step(report, "extract", "success", std::nullopt);
  // The archive has to carry a top-level lerobot-halvex folder. An archive that unpacks without
  // error but is laid out differently is caught here, before any step tries to work inside that
  // folder.
  if (!path_exists(modules_dir / "lerobot-halvex")) {
    emit_step(report, "extract", "error", "lerobot-halvex folder not found after extract");
    return std::unexpected("lerobot-halvex not found after extracting zip into " +
                           debug_quoted(path_text(modules_dir)));
  }
  return {};
}

std::string exit_text(const ExitStatus& status) { return describe_exit_status(status); }

}  // namespace

// Frees the slot however the holder's operation ends, so an early return or an exception cannot
// leave it taken.
InstallSlot::~InstallSlot() { taken_->running.store(false); }

std::expected<std::unique_ptr<InstallSlot>, std::string> InstallSlot::claim(Application& app) {
  auto taken = app.states().obtain<Taken>();
  bool expected = false;
  // Test and set in one atomic step: of two callers arriving together, one changes false to true
  // and gets the slot, and the other is refused at once, without waiting. The install functions
  // below do not claim it themselves, so the caller has to hold it around them.
  if (!taken->running.compare_exchange_strong(expected, true))
    return std::unexpected(std::string("A desktop runtime operation is already running."));
  return std::unique_ptr<InstallSlot>(new InstallSlot(std::move(taken)));
}

namespace LocalSetupService {

// The last choice in ensure_installed, after the caller's URL and the environment variable. The
// value is fixed when the program is built.
std::string default_lerobot_zip_url() { return STUDIO_LEROBOT_ZIP_URL; }

bool checksum_verification_enforced() {
  auto value = env_text("TANDRELL_ENFORCE_LEROBOT_CHECKSUM");
  if (!value) return true;
  auto word = ascii_lowercase(trim_unicode_whitespace(*value));
  // Only these three words turn verification off, whatever their case or surrounding spaces: "
  // False " disables it, while "off", an empty value and an unset variable leave it on.
  return !(word == "0" || word == "false" || word == "no");
}

SetupOutcome ensure_installed(Application& app, const ProgressCallback& report,
                              const std::optional<std::string>& zip_url) {
  auto layout = desktop_runtime_layout(app);
  if (!layout) return std::unexpected(layout.error());
  // The shortcut needs both the marker and a working interpreter. The project root override is set
  // here as well, because it is otherwise set only at the end of an install.
  if (path_exists(layout->installed_marker) && python_path_is_usable(layout->python)) {
    DirectoryService::set_project_root_override(layout->app_data);
    return {};
  }
  if (auto ok = create_dirs(layout->setup_dir, "Failed to create setup directory: "); !ok) return ok;

  // Stays empty when the checkout is already there, since no URL was used for it in this run;
  // persist_current_lerobot_marker is then called without one.
  std::optional<std::string> remembered;
  // The presence of the folder alone decides whether to download. A checkout without a setup
  // marker is kept, but its virtual environment is rebuilt from scratch by install_into_checkout.
  if (path_exists(layout->lerobot_dir)) {
    emit_step(report, "download", "success", "lerobot-halvex already present");
    emit_step(report, "extract", "success", "lerobot-halvex already extracted");
  } else {
    emit_step(report, "download", "started", "Downloading lerobot-halvex");
    // The caller's URL wins, then the environment variable, then the built-in one. A variable set
    // to blank text does not fall through to the built-in URL; it ends in the error below.
    std::string url = zip_url ? *zip_url : env_text("TANDRELL_LEROBOT_ZIP_URL").value_or(default_lerobot_zip_url());
    if (blank(url)) {
      emit_step(report, "download", "error", "Missing lerobot-halvex zip URL");
      return std::unexpected(
          std::string("TANDRELL_LEROBOT_ZIP_URL is not set. Provide a zip URL for lerobot-halvex."));
    }
    if (auto ok = create_dirs(layout->modules_dir, "Failed to create install root: "); !ok) return ok;
    if (auto ok = fetch_release(app, url, layout->archive_file, layout->modules_dir, report); !ok) return ok;
    remembered = url;
  }
  return install_into_checkout(app, *layout, report, remembered);
}

SetupOutcome reinstall_dependencies(Application& app, const ProgressCallback& report) {
  auto layout = desktop_runtime_layout(app);
  if (!layout) return std::unexpected(layout.error());
  // Without a checkout there is nothing to refresh, so this becomes a full install, download
  // included.
  if (!path_exists(layout->lerobot_dir)) return ensure_installed(app, report, std::nullopt);
  if (auto ok = create_dirs(layout->setup_dir, "Failed to create setup directory: "); !ok) return ok;
  emit_step(report, "download", "success", "lerobot-halvex already present");
  emit_step(report, "extract", "success", "lerobot-halvex already extracted");
  emit_step(report, "uv", "started", "Preparing uv runtime");
  auto uv = ensure_uv_binary(app, layout->app_data);
  if (!uv) return std::unexpected(uv.error());
  emit_step(report, "uv", "success", std::nullopt);
  // Unlike a fresh install, an environment that still works is kept and the packages are installed
  // over it.
  auto python = ensure_virtual_env_ready(app, *uv, layout->lerobot_dir, report);
  if (!python) return std::unexpected(python.error());
  emit_step(report, "deps", "started", "Refreshing Tandrell desktop runtime");
  if (auto ok = install_lerobot_extra(app, *uv, layout->lerobot_dir, *python, kLerobotExtra); !ok)
    return fail_step(report, "deps", ok.error());
  emit_step(report, "deps", "success", std::nullopt);
  if (auto ok = run_tandrell_post_install(app, *python, layout->lerobot_dir); !ok)
    return fail_step(report, "post-install", ok.error());
  emit_step(report, "post-install", "success", std::nullopt);
  emit_step(report, "protobuf", "success", "Using protobuf bindings bundled with lerobot-robot-tandrell");
  if (auto ok = write_marker(layout->installed_marker, "Failed to write setup marker: "); !ok) return ok;
  persist_current_lerobot_marker(layout->setup_dir, app, std::nullopt);
  DirectoryService::set_project_root_override(layout->app_data);
  emit_step(report, "complete", "success", "Setup complete");
  return {};
}

std::expected<fs::path, std::string> ensure_virtual_env_ready(Application& app, const fs::path& uv,
                                                              const fs::path& lerobot_dir,
                                                              const ProgressCallback& report) {
  // The path depends on the checkout folder alone, so it can be worked out before the environment
  // exists and still holds after a rebuild.
  auto python = python_path_for(lerobot_dir);
  if (python_path_is_usable(python)) {
    emit_step(report, "venv", "success", "Using existing virtual environment");
    return python;
  }
  emit_step(report, "venv", "started", "Repairing virtual environment");
  // A rebuilt environment starts without the packages the old one held. Both callers install
  // theirs right after this returns, and a new caller has to do the same.
  if (auto ok = remove_virtual_env_dir(lerobot_dir); !ok) return std::unexpected(ok.error());
  if (auto ok = run_command(app, uv, {"venv", "--clear", "--python", "3.12"}, lerobot_dir, "uv venv"); !ok)
    return std::unexpected(ok.error());
  if (!python_path_is_usable(python))
    return std::unexpected("Created virtual environment is not usable at " + path_text(python));
  emit_step(report, "venv", "success", std::nullopt);
  return python;
}

std::expected<SetupStatus, std::string> check_status(Application& app) {
  auto layout = desktop_runtime_layout(app);
  if (!layout) return std::unexpected(layout.error());
  // All three parts are checked even after one is missing, so the list is complete. With checkout
  // and marker present but a broken interpreter it holds just "lerobot-halvex/.venv", and
  // run_setup then goes to ensure_installed, which skips the download and rebuilds the
  // environment.
  SetupStatus status;
  if (!path_exists(layout->lerobot_dir)) status.missing.push_back("modules/lerobot-halvex");
  if (!python_path_is_usable(layout->python)) status.missing.push_back("lerobot-halvex/.venv");
  if (!path_exists(layout->installed_marker)) status.missing.push_back("setup marker");
  status.installed = status.missing.empty();
  return status;
}

SetupOutcome run_setup(Application& app, bool force) {
  auto report = desktop_runtime_callback(app);
  SetupOutcome outcome;
  auto status = check_status(app);
  // `force` matters only for an install that is complete; an incomplete one is installed either
  // way. If the status itself could not be had, ensure_installed resolves the layout again and its
  // error is the one that gets logged.
  if (status && status->installed) {
    if (!force) {
      emit_step(report, "complete", "success", "Setup already complete");
      return {};
    }
    outcome = reinstall_dependencies(app, report);
  } else {
    outcome = ensure_installed(app, report, std::nullopt);
  }
  if (!outcome) write_setup_log(app, outcome.error());
  return outcome;
}

SetupOutcome remove_virtual_env_dir(const fs::path& lerobot_dir) {
  auto venv = lerobot_dir / ".venv";
  std::error_code ec;
  // Asks about the link, not its target, so a `.venv` that is a dangling symbolic link is still
  // removed. remove_all likewise deletes a link without following it.
  if (!fs::exists(fs::symlink_status(venv, ec))) return {};
  fs::remove_all(venv, ec);
  if (ec)
    return std::unexpected(
        fmt::format("Failed to remove virtual environment at {}: {}", path_text(venv), os_error_text(ec)));
  return {};
}

SetupOutcome run_tandrell_post_install(Application& app, const fs::path& python, const fs::path& lerobot_dir) {
  // The script is run from the interpreter's own directory, not found through PATH, so it belongs
  // to the same environment. A bare name such as "python" has no directory and is refused.
  auto scripts = python.parent_path();
  if (scripts.empty())
    return std::unexpected("Python executable has no scripts directory: " + debug_quoted(path_text(python)));
  return run_command(app, scripts / "tandrell-setup", {"desktop"}, lerobot_dir, "tandrell-setup desktop");
}

// ---- module reset ----

namespace {

struct MarkerBackup {
  fs::path original;
  fs::path saved;
};

// Moves the markers aside; what was moved can be put back.
std::expected<std::vector<MarkerBackup>, std::string> set_markers_aside(const DesktopRuntimeLayout& layout) {
  std::vector<MarkerBackup> moved;
  const std::pair<fs::path, const char*> markers[] = {
      {layout.installed_marker, "Failed to remove setup marker: "},
      {layout.desktop_extras_marker, "Failed to remove desktop extras marker: "},
      {layout.commit_marker, "Failed to remove commit marker: "}};
  for (const auto& [path, prefix] : markers) {
    // Only markers that exist are recorded, so restoring does not invent one the old install never
    // had.
    if (!path_exists(path)) continue;
    // A marker `x` becomes `x.previous` in the same directory, so the move is a plain rename; on
    // POSIX it also replaces a backup left by an earlier run.
    MarkerBackup backup{path, fs::path(path.string() + ".previous")};
    std::error_code ec;
    fs::rename(path, backup.saved, ec);
    if (ec) {
      for (auto& done : moved) fs::rename(done.saved, done.original, ec);
      return std::unexpected(prefix + os_error_text(ec));
    }
    moved.push_back(std::move(backup));
  }
  return moved;
}

void restore_markers(const DesktopRuntimeLayout& layout, const std::vector<MarkerBackup>& moved) {
  std::error_code ec;
  // All three names are cleared first, not only those with a backup: the failed install may have
  // written a marker that did not exist before, and it would then vouch for the old checkout.
  for (const auto* path : {&layout.installed_marker, &layout.desktop_extras_marker, &layout.commit_marker})
    fs::remove(*path, ec);
  for (const auto& backup : moved) fs::rename(backup.saved, backup.original, ec);
}

void drop_marker_backups(const std::vector<MarkerBackup>& moved) {
  std::error_code ec;
  for (const auto& backup : moved) fs::remove(backup.saved, ec);
}

SetupOutcome remove_markers(const DesktopRuntimeLayout& layout) {
  const std::pair<fs::path, const char*> markers[] = {
      {layout.installed_marker, "Failed to remove setup marker: "},
      {layout.desktop_extras_marker, "Failed to remove desktop extras marker: "},
      {layout.commit_marker, "Failed to remove commit marker: "}};
  for (const auto& [path, prefix] : markers) {
    std::error_code ec;
    // remove() also returns false when the file vanished in the meantime; only a real error stops
    // the reset.
    if (path_exists(path) && !fs::remove(path, ec) && ec) return std::unexpected(prefix + os_error_text(ec));
  }
  return {};
}

// Release form: the new release is fetched and verified into a staging directory beside the
// working install; only then is the old checkout set aside and the new one moved in. Any
// failure puts the old checkout and its markers back.
SetupOutcome reset_release(Application& app, const DesktopRuntimeLayout& layout, const std::string& tag,
                           const std::string& zip_url) {
  auto report = LocalSetupService::desktop_runtime_callback(app);
  using LocalSetupService::emit_step;
  emit_step(report, "reset", "started", "Installing newest lerobot-halvex runtime tag " + tag);
  if (auto ok = create_dirs(layout.setup_dir, "Failed to create setup directory: "); !ok) return ok;
  if (auto ok = create_dirs(layout.modules_dir, "Failed to create install root: "); !ok) return ok;

  auto staging = layout.modules_dir / ".lerobot-halvex.staging";
  auto previous = layout.modules_dir / ".lerobot-halvex.previous";
  // The download goes to a name of its own, so the working install's archive stays untouched until
  // the new runtime is complete.
  auto staged_archive = fs::path(layout.archive_file.string() + ".staging");
  std::error_code ec;
  // Leftovers of an earlier reset have to go, because a directory cannot be renamed onto one that
  // has contents.
  fs::remove_all(staging, ec);
  fs::remove_all(previous, ec);
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    fs::remove(staged_archive, ignored);
  };

  emit_step(report, "download", "started", "Downloading lerobot-halvex");
  // The download, digest and unpack are the install's own steps, only done first here: their
  // failure is logged as the install's would be.
  if (auto ok = fetch_release(app, zip_url, staged_archive, staging, report); !ok) {
    cleanup();
    LocalSetupService::write_setup_log(app, ok.error());
    return ok;
  }

  // The markers leave before the checkout does. If the process dies during the swap, check_status
  // finds no setup marker and does not report the half-swapped runtime as installed.
  auto markers = set_markers_aside(layout);
  if (!markers) {
    cleanup();
    return std::unexpected(markers.error());
  }
  bool had_old = path_exists(layout.lerobot_dir);
  if (had_old) {
    // The virtual environment sits inside the checkout as `.venv`, so it travels along, and
    // put_back returns both to the path they were made for.
    fs::rename(layout.lerobot_dir, previous, ec);
    if (ec) {
      restore_markers(layout, *markers);
      cleanup();
      return std::unexpected("Failed to remove lerobot-halvex: " + os_error_text(ec));
    }
  }
  // The order matters: the new checkout has to be deleted before the old one can be renamed to its
  // place, and the markers come back after it. Used both when moving in fails and when installing
  // fails. Without an old checkout, only the new one and its markers are cleared away.
  auto put_back = [&] {
    std::error_code ignored;
    fs::remove_all(layout.lerobot_dir, ignored);
    if (had_old) fs::rename(previous, layout.lerobot_dir, ignored);
    restore_markers(layout, *markers);
    cleanup();
  };
  // Staging lies in the same parent directory as the final place, so this is a rename and not a
  // copy, and the checkout appears under its name in one step.
  fs::rename(staging / "lerobot-halvex", layout.lerobot_dir, ec);
  if (ec) {
    put_back();
    return std::unexpected("Failed to move the new lerobot-halvex into place: " + os_error_text(ec));
  }
  emit_step(report, "reset", "success", "Reset complete. Reinstalling modules.");

  auto outcome = install_into_checkout(app, layout, report, zip_url);
  if (!outcome) {
    put_back();
    LocalSetupService::write_setup_log(app, outcome.error());
    return outcome;
  }
  // From here the new runtime stays, and errors in tidying up are ignored. The backup of the
  // desktop extras marker is dropped and not restored, since the new environment has not been
  // given the extras; check_desktop_extras will list that marker as missing.
  fs::rename(staged_archive, layout.archive_file, ec);
  drop_marker_backups(*markers);
  fs::remove_all(previous, ec);
  cleanup();
  return {};
}

SetupOutcome reset_development(Application& app, const DesktopRuntimeLayout& layout,
                               const LatestLerobotTagInfo& latest) {
  using namespace LocalSetupService;
  auto report = desktop_runtime_callback(app);
  emit_step(report, "reset", "started", "Checking out newest lerobot-halvex runtime tag " + latest.name);
  // The app repository is the parent of the modules directory. A path without a real parent, such
  // as the root, which is its own parent, would send the git commands to the wrong place and is
  // refused.
  auto repo = layout.modules_dir.parent_path();
  if (repo.empty() || repo == layout.modules_dir)
    return std::unexpected("Unable to resolve app repository from " + debug_quoted(path_text(layout.modules_dir)));
  // First back to the commit the app pins, so that the ancestor test below starts from a known
  // HEAD and not from whatever was checked out before.
  if (auto ok = run_git_command(app, {"submodule", "update", "--init", "--checkout", "modules/lerobot-halvex"}, repo,
                                "git restore app-pinned lerobot-halvex runtime");
      !ok)
    return ok;
  if (auto ok = run_git_command(app, {"fetch", "--tags", "--prune"}, layout.lerobot_dir, "git fetch tags"); !ok)
    return ok;
  bool contained = false;
  if (latest.commit) {
    SpawnOptions options;
    // Exits with 0 when the tag's commit is already part of HEAD's history. If the app pins a
    // commit two steps past the tag, that newer commit is kept; if it pins an older one, the tag
    // is checked out.
    options.argv = {"git", "merge-base", "--is-ancestor", *latest.commit, "HEAD"};
    options.cwd = layout.lerobot_dir;
    options.stdout_mode = StdioMode::Inherit;
    options.stderr_mode = StdioMode::Inherit;
    if (auto child = ChildProcess::spawn(options)) contained = (*child)->wait().success();
  }
  // Also taken when the tag's commit is unknown or git could not be started: without proof that
  // HEAD contains the tag, the tag is checked out. --force discards local changes to tracked
  // files.
  if (!contained) {
    if (auto ok = run_git_command(app, {"checkout", "--detach", "--force", latest.name}, layout.lerobot_dir,
                                  "git checkout newest halvex tag");
        !ok)
      return ok;
  }
  // Removed once the checkout has changed and before the reinstall, so a failed reinstall shows up
  // as incomplete. Unlike reset_release, this path keeps no backup and does not go back to the
  // earlier checkout.
  if (auto ok = remove_markers(layout); !ok) return ok;
  emit_step(report, "reset", "success", "Reset complete. Reinstalling modules.");
  auto outcome = reinstall_dependencies(app, report);
  if (!outcome) write_setup_log(app, outcome.error());
  return outcome;
}

}  // namespace

SetupOutcome reset_modules(Application& app) {
  auto latest = fetch_latest_lerobot_tag_from_api();
  if (!latest) return std::unexpected(latest.error());
  // Two layers: the outer result says whether the lookup worked, the inner one whether it found a
  // usable tag.
  if (!*latest) return std::unexpected(std::string("No valid halvex/* semantic-version tag was found"));
  const auto& tag = (*latest)->name;

  std::string zip_url;
  bool dev = BuildService::is_dev_mode();
  // Development mode gets its code through git, so the manifest and the archive URL matter only to
  // the release form. Every refusal in this block comes before the installed checkout is touched.
  if (!dev) {
    auto manifest = read_manifest_lerobot_release_info();
    if (!manifest) return std::unexpected(manifest.error());
    if (!*manifest) return std::unexpected(std::string("latest.json is missing modules.lerobot-halvex"));
    auto env_zip = trim_unicode_whitespace(env_text("TANDRELL_LEROBOT_ZIP_URL").value_or(""));
    const auto& entry = **manifest;
    if (!entry.tag) return std::unexpected(std::string("latest.json is missing modules.lerobot-halvex.tag"));
    // The newest tag and the published manifest have to agree. With halvex/1.3.0 as the newest tag
    // and halvex/1.2.0 in the manifest, the reset is refused and the working runtime stays.
    if (*entry.tag != tag)
      return std::unexpected(fmt::format(
          "Newest lerobot-halvex runtime tag {} has not been published in latest.json yet (manifest has {}).", tag,
          *entry.tag));
    // The environment variable outranks the manifest's URL. Blank text counts as unset here,
    // unlike in ensure_installed, where it is an error.
    if (!env_zip.empty()) zip_url = env_zip;
    else if (entry.zip_url) zip_url = *entry.zip_url;
    else return std::unexpected(std::string("latest.json is missing modules.lerobot-halvex.zip_url"));
    // Applies to the manifest's URL as well as to the override: the tag read from the URL has to
    // be the newest one, so an override can change where the archive comes from but not which
    // release it names.
    auto zip_tag = lerobot_tag_from_zip_url(zip_url);
    if (!zip_tag)
      return std::unexpected("lerobot-halvex runtime archive URL does not identify a halvex release tag: " + zip_url);
    if (*zip_tag != tag)
      return std::unexpected(fmt::format("lerobot-halvex runtime archive is for {}, but the newest release is {}.",
                                         *zip_tag, tag));
  }
  auto layout = desktop_runtime_layout(app);
  if (!layout) return std::unexpected(layout.error());
  if (dev) return reset_development(app, *layout, **latest);
  return reset_release(app, *layout, tag, zip_url);
}

// ---- desktop extras ----

std::expected<SetupStatus, std::string> check_desktop_extras(Application& app) {
  auto layout = desktop_runtime_layout(app);
  if (!layout) return std::unexpected(layout.error());
  SetupStatus status;
  bool usable = python_path_is_usable(layout->python);
  if (!path_exists(layout->lerobot_dir)) status.missing.push_back("modules/lerobot-halvex");
  if (!usable) status.missing.push_back("lerobot-halvex/.venv");
  if (!path_exists(layout->desktop_extras_marker)) status.missing.push_back("desktop extras marker");
  // The import is tried only with a usable interpreter. Otherwise python_import_error would report
  // that same fault, and one broken environment would be listed twice. The trial starts a Python
  // process, so this check costs more than the file checks above.
  if (usable && python_import_error(layout->python)) status.missing.push_back("xvla bindings");
  status.installed = status.missing.empty();
  return status;
}

SetupOutcome run_desktop_extras(Application& app) {
  auto report = desktop_extras_callback(app);
  auto layout = desktop_runtime_layout(app);
  if (!layout) {
    write_setup_log(app, layout.error());
    return std::unexpected(layout.error());
  }
  // Logs an outcome and passes it on. It reads the error without checking, so it may be given only
  // outcomes that failed.
  auto failed = [&](SetupOutcome outcome) {
    write_setup_log(app, outcome.error());
    return outcome;
  };
  // The extras are added to an existing runtime; nothing is downloaded here to make up for a
  // missing checkout.
  if (!path_exists(layout->lerobot_dir))
    return failed(fail_step(report, "check", "lerobot-halvex not found. Run the initial setup first."));
  if (auto ok = create_dirs(layout->setup_dir, "Failed to create setup directory: "); !ok) return failed(ok);
  emit_step(report, "uv", "started", "Preparing uv runtime");
  auto uv = ensure_uv_binary(app, layout->app_data);
  if (!uv) return failed(fail_step(report, "uv", uv.error()));
  emit_step(report, "uv", "success", std::nullopt);
  auto python = ensure_virtual_env_ready(app, *uv, layout->lerobot_dir, report);
  if (!python) return failed(fail_step(report, "venv", python.error()));
  emit_step(report, "deps", "started", "Installing Tandrell desktop AI modules");
  if (auto ok = install_lerobot_extra(app, *uv, layout->lerobot_dir, *python, kDesktopExtras); !ok)
    return failed(fail_step(report, "deps", ok.error()));
  emit_step(report, "deps", "success", std::nullopt);
  if (auto ok = run_tandrell_post_install(app, *python, layout->lerobot_dir); !ok)
    return failed(fail_step(report, "post-install", ok.error()));
  emit_step(report, "post-install", "success", std::nullopt);

  emit_step(report, "xvla", "started", "Verifying XVLA bindings");
  // Installed packages may still fail to import, so the import itself is the test. One repair is
  // tried and the import repeated; a second failure ends the run with Python's own output in the
  // message.
  if (auto error = python_import_error(*python)) {
    emit_step(report, "xvla", "started",
              "Transformers import failed; repairing the XVLA dependency. " + *error);
    if (auto ok = repair_transformers_dependency(app, *uv, layout->lerobot_dir, *python); !ok)
      return failed(fail_step(report, "xvla", ok.error()));
    if (auto again = python_import_error(*python))
      return failed(fail_step(report, "xvla",
                              fmt::format("XVLA bindings are still unavailable after reinstalling {}. {}",
                                          kTransformersRequirement, *again)));
  }
  emit_step(report, "xvla", "success", std::nullopt);
  // Written only after the import has worked, so a failed run does not add a marker for extras
  // that cannot be loaded.
  if (auto ok = write_marker(layout->desktop_extras_marker, "Failed to write desktop extras marker: "); !ok)
    return failed(ok);
  emit_step(report, "complete", "success", "Desktop AI modules installed");
  return {};
}

// A returned text means failure and nullopt means the module imported, so `if
// (python_import_error(...))` reads as "is broken". An unusable interpreter and a process that
// could not be run are reported the same way.
std::optional<std::string> python_import_error(const fs::path& python, std::string_view module) {
  if (!python_path_is_usable(python)) return "Python executable is not usable: " + path_text(python);
  RunOptions options;
  // `module` is pasted into Python source as it stands, so it has to be a plain module name chosen
  // by the program, not outside input.
  options.spawn.argv = {python.string(), "-c", "import " + std::string(module)};
  // Makes Python write its output as UTF-8 whatever the locale; the lossy conversion further down
  // covers bytes that are still not valid.
  options.spawn.env = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
  auto output = ProgramRunner::run(std::move(options));
  if (!output)
    return fmt::format("Failed to run Python import `{}` using {}: {}", module, path_text(python), output.error());
  if (output->status.success()) return std::nullopt;
  auto text = fmt::format("Python import `{}` failed using {} with status {}.", module, path_text(python),
                          exit_text(output->status));
  auto out = trim_unicode_whitespace(lossy_utf8(output->stdout_text));
  auto err = trim_unicode_whitespace(lossy_utf8(output->stderr_text));
  if (!out.empty()) text += "\nstdout: " + out;
  if (!err.empty()) text += "\nstderr: " + err;
  return text;
}

SetupOutcome repair_transformers_dependency(Application& app, const fs::path& uv, const fs::path& lerobot_dir,
                                            const fs::path& python) {
  // --reinstall-package makes uv install transformers again even when the installed version
  // already meets the requirement, which a plain install would leave as it is. --python aims it at
  // this environment.
  return run_command(app, uv,
                     {"pip", "install", "--python", python.string(), "--reinstall-package", "transformers",
                      std::string(kTransformersRequirement)},
                     lerobot_dir, "uv pip reinstall XVLA transformers dependency");
}

// ---- library update check ----

LerobotUpdateStatus lerobot_update_verdict(const LerobotUpdateFacts& facts) {
  // Works only on the facts handed in, without disk or network. Commits and tags are filled in
  // before any verdict, so an "unknown" answer still carries what was found.
  LerobotUpdateStatus status;
  status.current_commit = facts.current_commit;
  status.current_tag = facts.current_tag;
  if (facts.latest) {
    status.latest_tag = facts.latest->name;
    status.latest_commit = facts.latest->commit;
  }
  // The tag lookup may come without a commit; the manifest's then stands in. Commits are for
  // display: the verdict rests on tags alone.
  if (!status.latest_commit && facts.manifest) status.latest_commit = facts.manifest->commit;
  auto verdict = [&](const char* state, std::string message) {
    status.state = state;
    status.up_to_date = status.state == "up_to_date";
    status.message = std::move(message);
    return status;
  };
  // Comes first because such a checkout has no release tag to compare; it is named as a custom
  // build even when the release metadata is missing too.
  if (facts.untagged_checkout) return verdict("custom_build", "This runtime is on an untagged local checkout.");
  if (!facts.manifest || !facts.manifest->tag)
    return verdict("unknown",
                   "Release metadata is incomplete because latest.json is missing modules.lerobot-halvex.tag.");
  if (!status.latest_tag) return verdict("unknown", "Unable to resolve the latest released lerobot-halvex runtime tag.");
  if (!status.current_tag)
    return verdict("unknown", "Installed lerobot-halvex runtime release metadata could not be determined.");
  auto current = parse_halvex_semver(*status.current_tag);
  auto latest = parse_halvex_semver(*status.latest_tag);
  if (!current || !latest) return verdict("unknown", "lerobot-halvex runtime release tags could not be compared.");
  // Only an older runtime gets an update offer. With 1.4.0 installed and 1.3.0 released, the test
  // is false and the answer is "up_to_date", so a runtime ahead of the release is not asked to go
  // back.
  if (*current < *latest)
    return verdict("update_available",
                   "A newer lerobot-halvex runtime release tag is available: " + *status.latest_tag);
  return verdict("up_to_date", "Your lerobot-halvex runtime is on the latest released tag.");
}

LerobotUpdateStatus check_lerobot_update(Application& app) {
  LerobotUpdateFacts facts;
  // A readable git commit makes the checkout itself the source for commit and tag. Otherwise the
  // markers saved by the install are used, and untagged_checkout is not set, so a missing tag
  // there ends as "unknown" and not as a custom build.
  if (auto commit = read_current_lerobot_git_commit(app)) {
    facts.current_commit = commit;
    facts.current_tag = read_current_lerobot_git_tag(app);
    facts.untagged_checkout = !facts.current_tag;
  } else {
    if (auto marker = read_current_lerobot_marker(app)) facts.current_commit = normalize_git_commit_sha(marker->commit);
    facts.current_tag = read_current_lerobot_tag_marker(app);
  }
  facts.latest = cached_latest_lerobot_tag(app);
  auto manifest = read_manifest_lerobot_release_info();
  // A manifest that cannot be read does not fail the check. It is noted on standard error and left
  // out of the facts, which gives "unknown" unless the checkout is untagged.
  if (!manifest) std::fprintf(stderr, "[setup] Failed to read updater manifest release metadata: %s\n",
                              manifest.error().c_str());
  else facts.manifest = *manifest;
  return lerobot_update_verdict(facts);
}

}  // namespace LocalSetupService
}  // namespace studio
