/*
 * Finds a newer release, downloads its package and puts it in place of the configured executable.
 * check() fetches the manifest, compares versions and stores an offered release in checked_;
 * download_and_install() works from a copy of that, so a check that offered the version must come
 * first. The package goes into a TemporaryFile beside the executable, is verified there and is
 * then renamed by replace_executable. mutex_ guards settings_, checked_ and installed_ but is not
 * held during transfers, while installing_ turns away a second install.
 */
#include "services/updater/self_update_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/unique_fd.hpp"
#include "services/http/http_client.hpp"
#include "services/updater/minisign.hpp"

namespace studio {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads dot-separated unsigned numbers, or gives nothing if one part fails. With core_only the
// text is cut at the first - or + and must leave three numbers: v1.2.3-beta.1 gives {1, 2, 3},
// while 1.2 gives nothing there but {1, 2} without core_only.
std::optional<std::vector<std::uint64_t>> numbers_of(std::string_view text, bool core_only) {
  text = trim(text);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  if (core_only) {
    std::size_t end = text.find_first_of("-+");
    text = text.substr(0, end);
  }
  std::vector<std::uint64_t> numbers;
  while (true) {
    std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars takes no sign or blank for an unsigned number and reports one beyond 64 bits. The
    // pointer test rejects trailing letters, as in 3a, and the empty test covers 1..2 and a final
    // dot.
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (core_only && numbers.size() != 3) return std::nullopt;
  return numbers;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* v = find_member(object, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::string os_error(int error) { return std::strerror(error); }

}  // namespace

std::string SelfUpdateService::current_platform() {
#if defined(__APPLE__)
  constexpr const char* os = "darwin";
#elif defined(_WIN32)
  constexpr const char* os = "windows";
#else
  constexpr const char* os = "linux";
#endif
#if defined(__aarch64__)
  constexpr const char* arch = "aarch64";
#else
  constexpr const char* arch = "x86_64";
#endif
  return fmt::format("{}-{}", os, arch);
}

int SelfUpdateService::compare_versions(std::string_view candidate, std::string_view current) {
  auto a = numbers_of(candidate, true);
  auto b = numbers_of(current, true);
  // Both are read again even if one had parsed, so that the two are compared by the same reading.
  if (!a || !b) {
    a = numbers_of(candidate, false);
    b = numbers_of(current, false);
  }
  if (a && b) {
    std::size_t n = std::max(a->size(), b->size());
    for (std::size_t i = 0; i < n; ++i) {
      // Missing places count as 0, so 1.2 equals 1.2.0. Parts compare as numbers: 1.10.0 beats
      // 1.9.3 because 10 > 9. A suffix cut off above has no say, so 1.2.3-beta equals 1.2.3.
      std::uint64_t x = i < a->size() ? (*a)[i] : 0;
      std::uint64_t y = i < b->size() ? (*b)[i] : 0;
      if (x != y) return x > y ? 1 : -1;
    }
    return 0;
  }
  return trim(candidate) == trim(current) ? 0 : 1;
}

// Only a JSON object with a non-blank version is required. A missing platform entry leaves
// `package` empty, and a missing url or signature becomes an empty string, for check() and
// download_and_install() to report when it matters.
std::expected<ReleaseManifest, std::string> SelfUpdateService::parse_manifest(std::string_view text,
                                                                              std::string_view platform) {
  auto json = parse_json(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return std::unexpected(std::string("the manifest is not a JSON object"));
  ReleaseManifest manifest;
  auto version = text_member(*json, "version");
  if (!version || trim(*version).empty()) return std::unexpected(std::string("the manifest has no version"));
  manifest.version = std::string(trim(*version));
  manifest.notes = text_member(*json, "notes");
  manifest.date = text_member(*json, "pub_date");
  if (!manifest.date) manifest.date = text_member(*json, "date");
  const Json* force = find_member(*json, "force");
  manifest.force = force && force->is_boolean() && force->get<bool>();
  if (const Json* platforms = find_member(*json, "platforms"); platforms && platforms->is_object())
    if (const Json* entry = find_member(*platforms, platform); entry && entry->is_object()) {
      ManifestPackage package;
      package.url = text_member(*entry, "url").value_or("");
      package.signature = text_member(*entry, "signature").value_or("");
      manifest.package = std::move(package);
    }
  // Moved last, since the pointers from find_member point into *json until here.
  manifest.raw = std::move(*json);
  return manifest;
}

SelfUpdateService::Settings SelfUpdateService::settings_snapshot() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

// The change runs under mutex_, which is not recursive, so it must not call this object's methods
// that lock it, such as check() or installed_executable(). The stored release was found under the
// old settings, so it is dropped and a new check has to come before an install.
void SelfUpdateService::change_settings(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mutex_);
  change(settings_);
  checked_.reset();
}

std::optional<std::filesystem::path> SelfUpdateService::installed_executable() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

// An empty optional means that nothing newer exists, which is not an error. The settings are
// copied first so that the request runs without mutex_, and checked_ is written only when a
// release is offered.
std::expected<std::optional<UpdateRelease>, std::string> SelfUpdateService::check() {
  Settings settings = settings_snapshot();
  std::string url = settings.manifest_url ? settings.manifest_url() : std::string();
  if (url.empty()) return std::unexpected(std::string("No update manifest address is configured."));
  auto request = HttpClient::document_request(url, {{"Accept", "application/json"}});
  request.timeouts.connect = std::chrono::milliseconds(15000);
  request.timeouts.total = std::chrono::milliseconds(60000);
  auto response = HttpClient::send(request);
  if (!response)
    return std::unexpected(fmt::format("Failed to fetch the update manifest from {}: {}", url, response.error().cause));
  if (!response->success())
    return std::unexpected(fmt::format("The update manifest request to {} returned HTTP {}", url, response->status_text()));
  auto manifest = parse_manifest(response->body, settings.platform);
  if (!manifest) return std::unexpected(fmt::format("Failed to parse the update manifest from {}: {}", url, manifest.error()));
  if (compare_versions(manifest->version, settings.current_version) <= 0) return std::optional<UpdateRelease>();
  // Tested after the version, so a manifest without this platform is an error only when it is
  // newer. It also ensures that a stored manifest has a package, which the installer dereferences
  // without a test.
  if (!manifest->package || manifest->package->url.empty())
    return std::unexpected(fmt::format("The update {} has no package for this platform ({}).", manifest->version,
                                       settings.platform));
  UpdateRelease release{manifest->version, settings.current_version, manifest->date, manifest->notes, manifest->raw};
  std::lock_guard lock(mutex_);
  checked_ = std::move(*manifest);
  return std::optional<UpdateRelease>(std::move(release));
}

std::expected<void, std::string> SelfUpdateService::replace_executable(const std::filesystem::path& source,
                                                                       const std::filesystem::path& target) {
  struct stat current {};
  mode_t mode = 0755;
  if (::stat(target.c_str(), &current) == 0) mode = current.st_mode & 07777;
  // mkostemp creates its file readable and writable by the owner alone, so the old file's mode is
  // carried over, or 0755 if there is none. The owner's read and execute bits are added in any
  // case: 0640 becomes 0740.
  if (::chmod(source.c_str(), mode | S_IRUSR | S_IXUSR) != 0)
    return std::unexpected(fmt::format("Failed to prepare the update {}: {}", source.string(), os_error(errno)));
  if (::rename(source.c_str(), target.c_str()) != 0)
    return std::unexpected(fmt::format("Failed to replace {}: {}", target.string(), os_error(errno)));
  // The rename is durable only once the folder's entry is on disk.
  if (UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid())
    ::fsync(dir.get());
  return {};
}

namespace {

constexpr std::string_view kUpdateInfix = ".update-";
constexpr std::size_t kUniqueSuffixLength = 6;  // mkostemp's XXXXXX

bool is_unique_suffix(std::string_view text) {
  return text.size() == kUniqueSuffixLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

}  // namespace

// Best effort: an unreadable folder or a failed removal is not reported. It must run before the
// new temporary file is made, whose name would match as well.
void SelfUpdateService::remove_leftover_packages(const std::filesystem::path& executable) {
  const std::string prefix = "." + executable.filename().string() + std::string(kUpdateInfix);
  std::error_code error;
  std::filesystem::directory_iterator entries(executable.parent_path(), error);
  if (error) return;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    // For an executable named app, .app.update-a1B2c3 matches and .app.update-notes does not.
    if (!name.starts_with(prefix) || !is_unique_suffix(std::string_view(name).substr(prefix.size()))) continue;
    // Only a plain file: a link of that name is not ours to follow or remove.
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    ::unlink(entry.path().c_str());
  }
}

namespace {

// The temporary file beside the executable; removed unless released by a successful install.
class TemporaryFile {
 public:
  static std::expected<TemporaryFile, std::string> create_beside(const std::filesystem::path& target) {
    std::filesystem::path dir = target.parent_path();
    std::string pattern =
        (dir / ("." + target.filename().string() + std::string(kUpdateInfix) + std::string(kUniqueSuffixLength, 'X')))
            .string();
    // mkostemp overwrites the six X in place, so it needs a writable, null-terminated buffer, and
    // the final name is read back from it.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
      return std::unexpected(fmt::format(
          "Cannot install the update: the folder {} is not writable ({}). Move the application to a folder you can "
          "write to, or install the new version by hand.",
          dir.string(), os_error(errno)));
    return TemporaryFile(UniqueFd(fd), std::filesystem::path(name.data()));
  }
  TemporaryFile(TemporaryFile&& other) noexcept : fd_(std::move(other.fd_)), path_(std::move(other.path_)) {
    // A moved-from path has no promised value, and if it kept the name, the old object's
    // destructor would delete the file still in use.
    other.path_.clear();
  }
  ~TemporaryFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // Must succeed before the rename: otherwise a crash could leave the executable's name on content
  // that never reached the disk. The descriptor is closed either way, so fd() is of no use
  // afterwards.
  std::expected<void, std::string> finish_writing() {
    bool ok = ::fsync(fd_.get()) == 0;
    // Saved before the close, which may set errno itself.
    int error = errno;
    fd_.reset();
    if (!ok) return std::unexpected(fmt::format("Failed to write the update {}: {}", path_.string(), os_error(error)));
    return {};
  }
  void release() { path_.clear(); }

 private:
  TemporaryFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace

std::expected<void, std::string> SelfUpdateService::download_and_install(
    std::string_view version, const std::function<void(const UpdateDownloadEvent&)>& on_event) {
  // exchange returns the earlier value, so of two callers at once only one sees false. The refused
  // one leaves before the guard below exists and so does not clear the other's flag.
  if (installing_.exchange(true)) return std::unexpected(std::string("An update is already being installed."));
  // Clears the flag on each later return. Being declared before `temporary`, it is destroyed after
  // it, so a next install starts only once this one's file has been dealt with.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release_flag{installing_};

  Settings settings = settings_snapshot();
  std::optional<ReleaseManifest> manifest;
  {
    std::lock_guard lock(mutex_);
    // A copy, so a check() during the download cannot change what is being installed.
    manifest = checked_;
  }
  // If a later check found 1.5.0, a request for 1.4.0 is refused instead of being given the other
  // release.
  if (!manifest || manifest->version != trim(version))
    return std::unexpected(fmt::format("No update {} was found by the last check. Check for updates again.", version));
  const ManifestPackage& package = *manifest->package;
  // The signature's presence, form and key id are settled before a byte of the package is fetched.
  if (trim(package.signature).empty())
    return std::unexpected(fmt::format("The update {} is not signed, so it was not installed.", manifest->version));
  auto key = Minisign::parse_public_key(settings.public_key);
  if (!key) return std::unexpected(key.error());
  auto signature = Minisign::parse_signature(package.signature);
  if (!signature) return std::unexpected(fmt::format("The update {} was not installed: {}", manifest->version, signature.error()));
  if (auto same = Minisign::check_key_id(*key, *signature); !same)
    return std::unexpected(fmt::format("The update {} was not installed: {}", manifest->version, same.error()));
  if (settings.executable.empty()) return std::unexpected(std::string("The application's own file could not be found."));

  // A killed install never got to remove its file; this program runs one install at a time.
  remove_leftover_packages(settings.executable);
  // From here on each failing return destroys `temporary`, which deletes the partial file.
  auto temporary = TemporaryFile::create_beside(settings.executable);
  if (!temporary) return std::unexpected(temporary.error());

  bool write_failed = false;
  int write_error = 0;
  auto request = HttpClient::download_request(package.url, settings.package_timeouts);
  request.max_reply_bytes = static_cast<std::size_t>(settings.max_package_bytes);
  request.cancel = settings.cancel;
  request.on_content_length = [&](std::optional<std::uint64_t> length) {
    on_event({UpdateDownloadEvent::Kind::Started, length, 0});
  };
  bool started = false;
  auto head = HttpClient::send_streamed(request, [&](std::string_view chunk) {
    started = true;
    if (!write_all(temporary->fd(), chunk, write_error)) {
      write_failed = true;
      return false;
    }
    // Carries the size of this chunk, not the total: after chunks of 16384 and 8192 the listener
    // has to add up 24576 itself.
    on_event({UpdateDownloadEvent::Kind::Progress, std::nullopt, chunk.size()});
    return true;
  });
  // Tested first, so a disk error is reported rather than whatever the stopped transfer returned.
  if (write_failed)
    return std::unexpected(fmt::format("Failed to write the update {}: {}", temporary->path().string(), os_error(write_error)));
  if (!head) return std::unexpected(fmt::format("Failed to download the update from {}: {}", package.url, head.error().cause));
  if (!head->success())
    return std::unexpected(fmt::format("The update download from {} returned HTTP {}", package.url, head->status_text()));
  if (!started) on_event({UpdateDownloadEvent::Kind::Started, std::uint64_t{0}, 0});
  // Says only that the bytes have arrived; verification and replacement still follow and can fail.
  on_event({UpdateDownloadEvent::Kind::Finished, std::nullopt, 0});
  if (auto written = temporary->finish_writing(); !written) return written;

  // Opens the file by its path, so the check covers what was written and not the chunks as they
  // came.
  if (auto verified = Minisign::verify_file(*key, *signature, temporary->path()); !verified)
    return std::unexpected(fmt::format("The update {} was not installed: {}", manifest->version, verified.error()));
  if (auto replaced = replace_executable(temporary->path(), settings.executable); !replaced) return replaced;
  temporary->release();
  std::lock_guard lock(mutex_);
  installed_ = settings.executable;
  return {};
}

}  // namespace studio
