#include "modules/control/services/session/serial_port_identity.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace studio {

namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows in one lookup before it gives up.
constexpr int kMaxLinks = 40;

// The path `port` resolves to: each link followed where it is found, the rest as written once
// a part is missing ("/dev/serial/by-id/x" naming a missing "../../ttyACM0" is "/dev/ttyACM0").
fs::path resolved_path(const fs::path& port) {
  std::vector<fs::path> pending;  // the parts still to go, the next one last
  for (const auto& part : port) pending.insert(pending.begin(), part);
  fs::path at = "/";
  int links = 0;
  while (!pending.empty()) {
    fs::path part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == "." || part == "/") continue;
    // `at` is a real folder (no link), so its parent is what ".." names.
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    fs::path next = at / part;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      for (; !pending.empty(); pending.pop_back()) next /= pending.back();
      next = next.lexically_normal();
      if (next.has_parent_path() && next.filename().empty()) next = next.parent_path();
      return next;
    }
    if (S_ISLNK(st.st_mode) && ++links <= kMaxLinks) {
      std::error_code error;
      fs::path target = fs::read_symlink(next, error);
      if (!error) {
        if (target.is_absolute()) at = "/";
        std::vector<fs::path> parts(target.begin(), target.end());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
        continue;
      }
    }
    at = std::move(next);
  }
  return at;
}

}  // namespace

std::vector<std::string> serial_port_identities(const std::string& port) {
  if (port.find('/') == std::string::npos) return {"name:" + port};
  std::vector<std::string> names;
  struct stat st;
  if (::stat(port.c_str(), &st) == 0) {
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
      names.push_back(fmt::format("{}:{}:{}", S_ISCHR(st.st_mode) ? "char" : "block", major(st.st_rdev),
                                  minor(st.st_rdev)));
    else
      names.push_back(fmt::format("file:{}:{}", st.st_dev, st.st_ino));
  }
  names.push_back("path:" + resolved_path(port).string());
  return names;
}

}  // namespace studio
