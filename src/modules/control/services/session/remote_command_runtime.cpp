/*
 * Gathers what a uv command runs with, stopping at the first lookup that fails and handing its
 * error on unchanged. The process environment is copied only after the checkout, uv and the
 * virtual environment's program directory are resolved.
 */
#include "modules/control/services/session/remote_command_runtime.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "common/text.hpp"
#include "services/directory/directory_service.hpp"
#include "services/setup/local_setup_service.hpp"

// Declared outside the namespace: inside it, this would name a different variable from the C
// library's.
extern char** environ;

namespace studio {
namespace fs = std::filesystem;

std::map<std::string, std::string> build_runtime_env(char** base, const std::string& checkout,
                                                     const std::string& venv_bin, const char* path_env) {
  std::map<std::string, std::string> env;
  for (char** e = base; e && *e; ++e) {
    std::string_view entry = *e;
    auto eq = entry.find('=');
    // Split at the first '=', so "A=b=c" gives A the value "b=c"; an entry with no '=' or an empty
    // name is skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    if (!is_valid_utf8(entry)) continue;
    env.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  // Set after the copy, so these three replace inherited values.
  env.insert_or_assign("VIRTUAL_ENV", path_text(fs::path(checkout) / ".venv"));
  // The virtual environment comes first so its programs win the lookup: "/v/bin" and "/usr/bin"
  // give "/v/bin:/usr/bin".
  env.insert_or_assign("PATH", venv_bin + ":" + (path_env ? std::string(path_env) : std::string()));
  env.insert_or_assign("DISPLAY", ":0");
  return env;
}

std::expected<RemoteCommandRuntime, std::string> resolve_uv_runtime(Application& app) {
  auto checkout = DirectoryService::get_lerobot_halvex_dir();
  if (!checkout) return std::unexpected(checkout.error());
  struct stat st;
  if (::stat(checkout->c_str(), &st) != 0)
    return std::unexpected("lerobot-halvex runtime directory not found at: " + debug_quoted(path_text(*checkout)));

  auto uv = LocalSetupService::resolve_uv_binary(app);
  if (!uv) return std::unexpected(uv.error());

  RemoteCommandRuntime runtime;
  runtime.uv_program = path_text(*uv);
  runtime.working_dir = path_text(*checkout);

  auto venv_root = DirectoryService::get_lerobot_halvex_dir();
  if (!venv_root) return std::unexpected(venv_root.error());
  auto venv_bin = DirectoryService::get_virtual_env_bin_path();
  if (!venv_bin) return std::unexpected(venv_bin.error());
  runtime.env = build_runtime_env(environ, path_text(*venv_root), path_text(*venv_bin), std::getenv("PATH"));
  return runtime;
}

}  // namespace studio
