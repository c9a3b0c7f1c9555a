// Unpacking of release archives: any bytes, truncated or corrupt, must unpack or fail without
// a crash, and nothing may appear outside the destination, nor a link inside it, nor a
// staging directory left behind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "services/setup/release_archive.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& sandbox() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "zip-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path root = sandbox() / "run";
  fs::remove_all(root);
  fs::create_directories(root / "modules");
  {
    std::ofstream out(root / "archive.zip", std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)studio::LocalSetupService::extract_zip(root / "archive.zip", root / "modules");

  for (const auto& entry : fs::directory_iterator(root)) {
    auto name = entry.path().filename();
    if (name != "archive.zip" && name != "modules") std::abort();  // escaped or left behind
  }
  for (const auto& entry : fs::recursive_directory_iterator(root / "modules"))
    if (entry.is_symlink() || !(entry.is_regular_file() || entry.is_directory())) std::abort();
  if (fs::exists(sandbox().parent_path() / "escape")) std::abort();
  return 0;
}
