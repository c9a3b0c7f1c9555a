// A serial port is the device it opens, however the operator reached it: a second node of the
// device, a hard link, a bind mount or a by-id link is the same port, within one program and
// across programs; a dangling link is the path it names, so that it is still the same port once
// the device appears there. Refusals name the port as the start wrote it.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "modules/control/services/session/robot_operations.hpp"
#include "support/rerun.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;

struct PortCase {
  const char* what;
  std::function<void(const fs::path& dev)> make;  // before the first start
  const char* first;                              // under the case's folder
  const char* second;
  bool one_port;
  std::function<void(const fs::path& dev)> between = nullptr;  // after the first start
};

void make_node(const fs::path& path, mode_t type, unsigned major_number, unsigned minor_number) {
  ASSERT_EQ(::mknod(path.c_str(), type | 0600, makedev(major_number, minor_number)), 0)
      << path << ": " << std::strerror(errno);
}

void bind(const fs::path& from, const fs::path& to) {
  ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0)
      << from << " on " << to << ": " << std::strerror(errno);
}

void link_to(const fs::path& link, const std::string& target) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
}

// One robot holds `first`; another robot's start on `second` in that program, and in another
// program on the machine, is refused exactly when the two are one port.
void expect_case(const fs::path& dev, const fs::path& locks, const PortCase& c) {
  SCOPED_TRACE(c.what);
  fs::create_directories(dev);
  c.make(dev);
  if (::testing::Test::HasFatalFailure()) return;
  auto program = [&] {
    auto operations = std::make_shared<RobotOperations>();
    operations->use_port_lock_dir(locks);
    return operations;
  };
  auto released = [] { return RobotHold::Released; };
  const std::string first = (dev / c.first).string(), second = (dev / c.second).string();
  auto holding = program();
  auto held = holding->begin("arm", RobotOperation::Teleoperation, "arm", [] { return RobotHold::Running; }, {first},
                             0ms);
  ASSERT_TRUE(held) << held.error();
  if (c.between) c.between(dev);
  // The other program first: a start of this one on another port would hold that port a while.
  const std::optional<std::string> across = [&]() -> std::optional<std::string> {
    auto other = program();
    auto begun = other->begin("bot", RobotOperation::Calibration, "calibration", released, {second}, 0ms);
    if (begun) return std::nullopt;
    return begun.error();
  }();
  const std::optional<std::string> within = [&]() -> std::optional<std::string> {
    auto begun = holding->begin("bot", RobotOperation::Calibration, "calibration", released, {second}, 0ms);
    if (begun) return std::nullopt;
    return begun.error();
  }();
  if (c.one_port) {
    EXPECT_EQ(within, serial_port_refusal(RobotOperation::Calibration, second, "arm", RobotOperation::Teleoperation))
        << "in the program that holds " << first;
    EXPECT_EQ(across, other_program_refusal(RobotOperation::Calibration, "serial port " + second))
        << "in another program";
  } else {
    EXPECT_EQ(within, std::nullopt) << "in the program that holds " << first;
    EXPECT_EQ(across, std::nullopt) << "in another program";
  }
}

// Files any user can make: hard links, by-id links, links that name a port not there yet.
TEST(SerialPorts, APortIsTheFileItOpensOrThePathItsLinksName) {
  TempDir root;
  const PortCase cases[] = {
      {"a hard link of the port", [](const fs::path& dev) {
         write_file(dev / "ttyA", "");
         fs::create_hard_link(dev / "ttyA", dev / "alias");
       }, "ttyA", "alias", true},
      {"a by-id link to the port", [](const fs::path& dev) {
         write_file(dev / "ttyA", "");
         link_to(dev / "by-id" / "arm", "../ttyA");
       }, "by-id/arm", "ttyA", true},
      {"another file", [](const fs::path& dev) {
         write_file(dev / "ttyA", "");
         write_file(dev / "ttyB", "");
       }, "ttyA", "ttyB", false},
      {"a dangling link and the path it names", [](const fs::path& dev) {
         link_to(dev / "by-id" / "arm", "../ttyQ");
       }, "by-id/arm", "ttyQ", true},
      {"dangling links followed as far as they go", [](const fs::path& dev) {
         link_to(dev / "by-id" / "arm", "../serial/arm");
         link_to(dev / "serial" / "arm", (dev / "gone" / ".." / "ttyQ").string());
       }, "by-id/arm", "ttyQ", true},
      {"two dangling links naming two paths", [](const fs::path& dev) {
         link_to(dev / "by-id" / "arm", "../ttyQ");
         link_to(dev / "by-id" / "leg", "../ttyR");
       }, "by-id/arm", "by-id/leg", false},
      {"a dangling link, once the port appears where it points", [](const fs::path& dev) {
         link_to(dev / "by-id" / "arm", "../ttyQ");
       }, "by-id/arm", "ttyQ", true, [](const fs::path& dev) { write_file(dev / "ttyQ", ""); }},
  };
  int n = 0;
  for (const auto& c : cases) expect_case(root / ("case-" + std::to_string(n++)), root / "locks", c);
}

// Device nodes and bind mounts, made in a mount namespace of the test's own.
TEST(SerialPorts, APortIsTheDeviceItOpens) {
  if (!in_private_mount_namespace()) return;
  TempDir root;
  const fs::path dev = root / "dev";
  fs::create_directories(dev);
  ASSERT_EQ(::mount("none", dev.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{dev};
  if (::mknod((dev / "probe").c_str(), S_IFCHR | 0600, makedev(240, 1)) != 0)
    GTEST_SKIP() << "device nodes cannot be made here: " << std::strerror(errno);
  // Numbers no driver answers to: nothing here opens them.
  const PortCase cases[] = {
      {"a second node of the device", [](const fs::path& d) {
         make_node(d / "ttyA", S_IFCHR, 240, 7);
         make_node(d / "ttyA-too", S_IFCHR, 240, 7);
       }, "ttyA", "ttyA-too", true},
      {"a node of another device", [](const fs::path& d) {
         make_node(d / "ttyA", S_IFCHR, 240, 7);
         make_node(d / "ttyB", S_IFCHR, 240, 8);
       }, "ttyA", "ttyB", false},
      {"a block device of the same numbers", [](const fs::path& d) {
         make_node(d / "ttyA", S_IFCHR, 240, 7);
         make_node(d / "disk", S_IFBLK, 240, 7);
       }, "ttyA", "disk", false},
      {"a hard link of the node", [](const fs::path& d) {
         make_node(d / "ttyA", S_IFCHR, 240, 7);
         fs::create_hard_link(d / "ttyA", d / "alias");
       }, "ttyA", "alias", true},
      {"the node bind-mounted elsewhere", [](const fs::path& d) {
         make_node(d / "ttyA", S_IFCHR, 240, 7);
         write_file(d / "mounted", "");
         bind(d / "ttyA", d / "mounted");
       }, "ttyA", "mounted", true},
      {"the node in a bind-mounted folder", [](const fs::path& d) {
         fs::create_directories(d / "one");
         fs::create_directories(d / "two");
         make_node(d / "one" / "ttyA", S_IFCHR, 240, 7);
         bind(d / "one", d / "two");
       }, "one/ttyA", "two/ttyA", true},
      {"a dangling by-id link, once its device appears", [](const fs::path& d) {
         link_to(d / "by-id" / "arm", "../ttyQ");
       }, "by-id/arm", "ttyQ", true, [](const fs::path& d) { make_node(d / "ttyQ", S_IFCHR, 240, 9); }},
  };
  int n = 0;
  for (const auto& c : cases) expect_case(dev / ("case-" + std::to_string(n++)), root / "locks", c);
}

}  // namespace
}  // namespace studio
