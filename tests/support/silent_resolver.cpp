#include "support/silent_resolver.hpp"

#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "support/support.hpp"

namespace studio::test_support {

std::expected<QueryAsked, std::string> silence_the_resolver() {
  auto os_error = [](const std::string& what) { return std::unexpected(what + ": " + std::strerror(errno)); };
  if (::unshare(CLONE_NEWNS) != 0) return os_error("failed to make a mount namespace");
  // Private before anything is mounted, so no mount below reaches the system's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return os_error("failed to make mounts private");
  std::string dir = (std::filesystem::temp_directory_path() / "resolver-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return os_error("failed to make a folder");
  const std::pair<std::string, std::string> files[] = {
      {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n"},
      {"/etc/nsswitch.conf", "hosts: dns\n"},
  };
  for (const auto& [target, text] : files) {
    std::string source = dir + "/" + std::filesystem::path(target).filename().string();
    write_file(source, text);
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return os_error("failed to mount " + target);
  }
  std::filesystem::remove_all(dir);

  int name_server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (name_server < 0 || ::bind(name_server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return os_error("failed to open the name server");
  auto asked = std::make_shared<std::atomic<bool>>(false);
  // Lives as long as the child: the socket is never closed.
  std::thread([name_server, asked] {
    char query[512];
    while (::recv(name_server, query, sizeof query, 0) >= 0) *asked = true;
  }).detach();
  return asked;
}

}  // namespace studio::test_support
