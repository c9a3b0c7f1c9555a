#pragma once
// Which addresses the kiosk update and repair may fetch code from. The robot's setup script
// runs as administrator, so every address the job's git steps will use must be reached over
// https or ssh: the remotes of the kiosk checkout, and every submodule address `git submodule
// update --init --recursive` would clone or fetch, read from the .gitmodules files and the
// configuration, through every checked-out submodule. The checks run before the first fetch,
// again on the fetched commit before it is checked out, and once more before the script runs.
//
//   if (auto ok = check_checkout_remotes(checkout, "the kiosk checkout"); !ok) return ok;
//
// A refusal names the remote or submodule and its transport, never the address (it may carry
// a token).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/setup/setup_progress.hpp"

namespace studio::KioskUpdateService {

struct GitAnswer {
  std::optional<int> code;  // none when git could not be started or was ended by a signal
  std::string out;
};
// `git ARGS` in `dir`, standard input closed.
GitAnswer git_query(const std::filesystem::path& dir, std::vector<std::string> args);

// How a git remote address is reached.
enum class RemoteTransport { Authenticated, Unauthenticated, Local };
RemoteTransport classify_remote_url(std::string_view url);

// Every remote of the repository in `dir` must be https or ssh (local ones only where
// allowed), each of its addresses, and none handed to a remote helper (`remote.<name>.vcs`);
// `what` names the repository in the refusal.
SetupOutcome check_remotes_authenticated(const std::filesystem::path& dir, std::string_view what);
// The remotes of `dir`, the submodule addresses it lists or has configured, and the same for
// each of its submodules that is checked out, recursively.
SetupOutcome check_checkout_remotes(const std::filesystem::path& dir, std::string_view what);
// The submodule addresses listed in .gitmodules of the commit `ref` names in `dir`; a ref git
// cannot resolve passes (the step that uses it fails on its own).
SetupOutcome check_submodule_urls_at(const std::filesystem::path& dir, std::string_view ref);

// Lets local file remotes pass the checks. Only test executables call it; the program never does.
void allow_local_remotes_for_tests(bool allowed);

}  // namespace studio::KioskUpdateService
