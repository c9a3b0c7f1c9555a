// The installer step of uv resolution: fetch the uv project's installer script, check its
// SHA-256 against the digest the application was built with, and run exactly the checked
// bytes from a file nobody else can replace.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.hpp"
#include "common/sha256.hpp"
#include "services/http/http_client.hpp"
#include "services/setup/local_setup_service.hpp"

#ifndef STUDIO_UV_INSTALLER_URL
#define STUDIO_UV_INSTALLER_URL "https://astral.sh/uv/install.sh"
#endif
#ifndef STUDIO_UV_INSTALLER_SHA256
#define STUDIO_UV_INSTALLER_SHA256 ""
#endif

extern char** environ;

namespace studio {
namespace fs = std::filesystem;

UvInstallerSource default_uv_installer_source() {
  return {STUDIO_UV_INSTALLER_URL, STUDIO_UV_INSTALLER_SHA256, true};
}

namespace {

std::optional<std::string> fetch_script(const UvInstallerSource& source) {
  auto request = HttpClient::document_request(source.url);
  request.https_only = source.https_only;
  auto reply = HttpClient::send(request);
  if (!reply || !reply->success()) return std::nullopt;
  return std::move(reply->body);
}


bool digest_matches(std::string_view expected, std::string_view actual_lower_hex) {
  if (expected.size() != 64 || actual_lower_hex.size() != 64) return false;
  for (std::size_t i = 0; i < 64; ++i) {
    unsigned char c = static_cast<unsigned char>(expected[i]);
    if (!std::isxdigit(c)) return false;
    if (static_cast<char>(std::tolower(c)) != actual_lower_hex[i]) return false;
  }
  return true;
}

// A directory only this user can enter, holding the script in a file created exclusively:
// what runs is what was hashed.
class PrivateScript {
 public:
  explicit PrivateScript(std::string_view bytes) {
    std::string pattern = (fs::temp_directory_path() / "halvex-uv-installer-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    dir_ = pattern;
    fs::path file = dir_ / "install.sh";
    if (write_whole_file(file, bytes, O_CREAT | O_EXCL | O_NOFOLLOW, 0600)) path_ = file;
  }
  ~PrivateScript() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  PrivateScript(const PrivateScript&) = delete;
  PrivateScript& operator=(const PrivateScript&) = delete;

  const std::optional<fs::path>& path() const { return path_; }

 private:
  fs::path dir_;
  std::optional<fs::path> path_;
};

// bash as a login shell so the user's login environment applies; the script path travels
// as an argument, never inside the command text.
bool run_installer(const fs::path& script, const fs::path& install_dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    if (entry.starts_with("UV_INSTALL_DIR=") || entry.starts_with("UV_NO_PROMPT=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("UV_INSTALL_DIR=" + install_dir.string());
  env.push_back("UV_NO_PROMPT=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = {"bash", "-l", "-c", "sh \"$1\"", "bash", script.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, "bash", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<fs::path> LocalSetupService::install_uv_with_installer(const fs::path& app_data_dir,
                                                                     const UvInstallerSource& installer) {
  const fs::path bin_dir = app_data_dir / "bin";
  std::error_code ec;
  fs::create_directories(bin_dir, ec);
  if (ec) return std::nullopt;
  // Without an expected digest nothing could be run, so nothing is fetched either.
  if (installer.sha256.empty() || installer.url.empty()) return std::nullopt;

  auto script = fetch_script(installer);
  if (!script) return std::nullopt;
  if (!digest_matches(installer.sha256, sha256_hex(*script))) return std::nullopt;

  PrivateScript file(*script);
  if (!file.path()) return std::nullopt;
  if (!run_installer(*file.path(), bin_dir)) return std::nullopt;

  const fs::path managed = bin_dir / "uv";
  struct stat st;
  if (::stat(managed.c_str(), &st) == 0) {
    if (!ensure_executable(managed)) return std::nullopt;
    return managed;
  }
  return find_binary_in_path();
}

}  // namespace studio
