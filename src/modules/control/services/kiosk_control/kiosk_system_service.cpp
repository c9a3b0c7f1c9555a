/*
 * Supplies the kiosk's system page with address, temperature and battery readings, and changes the
 * password of the account the program runs as. The readings never fail as a whole: each one that
 * cannot be taken is replaced by a placeholder such as "Disconnected", "Unknown" or -1. A password
 * change goes through chpasswd under sudo. Whether the password was changed is kept apart from
 * that, as a marker file in the home directory that callers set and clear themselves.
 */
#include "modules/control/services/kiosk_control/kiosk_system_service.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "common/replace_file.hpp"
#include "common/text.hpp"
#include "modules/status/services/battery/battery_service.hpp"
#include "services/directory/directory_service.hpp"
#include "services/process/program_runner.hpp"

namespace studio {
namespace fs = std::filesystem;

// Members are appended in the order in which they are to be written.
Json JsonCodec<SystemInfo>::write(const SystemInfo& info) {
  Json out = Json::object();
  auto* members = out.get_ptr<Json::object_t*>();
  members->emplace_back("ip_address", info.ip_address);
  members->emplace_back("temperature", info.temperature);
  members->emplace_back("battery_data", write_json(info.battery_data));
  return out;
}

namespace {

// Returns the first usable default route. The line "eth0 00000000 0102A8C0 0003" matches: the
// destination is all zeros and hexadecimal flags 3 & 1 is 1. A table that cannot be opened yields
// no lines and so no interface.
std::optional<std::string> default_route_interface(const fs::path& route_table) {
  std::ifstream in(route_table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags;
    if (!(fields >> iface >> destination >> gateway >> flags)) continue;
    // RTF_UP (0x1) on a route to 0.0.0.0.
    if (destination == "00000000" && (std::stoul(flags, nullptr, 16) & 0x1)) return iface;
  }
  return std::nullopt;
}

}  // namespace

// Takes the IPv4 address of the default route's interface, so addresses on other interfaces are
// not shown. An interface without an IPv4 address also reads as "Disconnected".
std::string KioskSystemService::current_ip_address(const SystemSources& sources) {
  auto iface = default_route_interface(sources.route_table);
  if (!iface) return "Disconnected";
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "Disconnected";
  std::string address = "Disconnected";
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may list an interface with a null address, so that is tested before the family.
    // The cast to sockaddr_in below relies on the AF_INET check.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || *iface != a->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
      address = text;
      break;
    }
  }
  ::freeifaddrs(list);
  return address;
}

// The source holds thousandths of a degree: 48312 becomes 48.312 and is shown as "48.3°C". A
// missing or non-numeric file gives "Unknown".
std::string KioskSystemService::current_temperature(const SystemSources& sources) {
  std::ifstream in(sources.thermal_zone);
  long millidegrees = 0;
  if (!(in >> millidegrees)) return "Unknown";
  return fmt::format("{:.1f}°C", static_cast<double>(millidegrees) / 1000.0);
}

SystemInfo KioskSystemService::get_system_info(BatteryReader& battery_reader, const SystemSources& sources) {
  SystemInfo info{current_ip_address(sources), current_temperature(sources), {}};
  auto battery = battery_reader.get_battery_data();
  if (battery) {
    info.battery_data = *battery;
  } else {
    std::cerr << "Failed to read battery data: " << battery.error() << std::endl;
    // Negative numbers together with the error text mark the battery part as unread, while address
    // and temperature are still delivered.
    info.battery_data.voltage = -1.0;
    info.battery_data.current_a = -1.0;
    info.battery_data.remaining_capacity_ah = -1.0;
    info.battery_data.max_capacity_ah = -1.0;
    info.battery_data.state_of_charge = -1;
    info.battery_data.max_error = -1;
    info.battery_data.error = battery.error();
  }
  return info;
}

// Looks up the effective user. The name points into `buffer`, so it is copied into the returned
// string before the buffer goes. The fallback "unknown" is a marker that set_pi_password refuses.
std::string KioskSystemService::get_pi_username() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return "unknown";
}

std::expected<std::string, std::string> KioskSystemService::set_pi_password(const std::optional<std::string>& username,
                                                                           const std::string& password) {
  if (blank(password)) return std::unexpected(std::string("Password cannot be empty"));
  if (password.size() < 8) return std::unexpected(std::string("Password must be at least 8 characters"));
  // chpasswd reads "name:password" lines: a line break would start a second pair.
  if (password.find_first_of("\r\n") != std::string::npos || password.find('\0') != std::string::npos)
    return std::unexpected(std::string("Password cannot contain line breaks"));
  const std::string account = get_pi_username();
  // A colon in the name would shift the point where chpasswd splits name from password, and a line
  // break would end the pair early.
  if (account == "unknown" || account.find_first_of(":\r\n") != std::string::npos)
    return std::unexpected(std::string("Failed to determine the system account"));
  // `username` never selects the account. It may be absent or empty, and otherwise has to match
  // the program's own account.
  if (username && !username->empty() && *username != account)
    return std::unexpected(fmt::format("Only the password of the account {} can be changed", account));

  RunOptions options;
  // With -n sudo fails at once when it would need a password, instead of waiting at a prompt
  // nobody can answer.
  options.spawn.argv = {"sudo", "-n", "chpasswd"};
  // Passed on standard input because command-line arguments can be seen in process listings.
  options.input = account + ":" + password + "\n";
  options.timeout = std::chrono::seconds(20);
  auto output = ProgramRunner::run(std::move(options));
  if (!output) return std::unexpected("Failed to set password: " + output.error());
  // Tested before the exit status, since a run that was cut off has no result of its own to
  // report.
  if (output->timed_out) return std::unexpected(std::string("Failed to set password: chpasswd did not finish"));
  if (!output->status.success()) {
    std::string why = trim_unicode_whitespace(lossy_utf8(output->stderr_text));
    if (why.empty()) why = describe_exit_status(output->status);
    return std::unexpected("Failed to set password: " + why);
  }
  return "Password updated for " + account;
}

// Without a home directory the marker falls back to the working directory.
fs::path KioskSystemService::get_ssh_password_status_file_path() {
  auto home = DirectoryService::get_home_dir();
  return (home ? *home : fs::path(".")) / ".tandrell_ssh_password_changed";
}

// Only the existence of the file counts; its content is not read. Any failure of stat reads as
// "not changed".
bool KioskSystemService::get_ssh_password_changed_status() {
  struct stat st;
  return ::stat(get_ssh_password_status_file_path().c_str(), &st) == 0;
}

std::expected<void, std::string> KioskSystemService::set_ssh_password_changed_status(bool changed) {
  const fs::path path = get_ssh_password_status_file_path();
  if (changed) {
    auto written = replace_file(path, "true");
    if (!written) return std::unexpected("Failed to write password status file: " + os_error_text(written.error().error));
    return {};
  }
  struct stat st;
  // lstat looks at the entry itself, so a dangling link is removed as well. A marker that is
  // already absent is a success, which makes clearing it twice harmless.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (::unlink(path.c_str()) != 0) return std::unexpected("Failed to remove password status file: " + os_error_text(errno));
  return {};
}

}  // namespace studio
