// What a robot is: its nickname's key, taken to a fixed point, and the host its address names.
#include <gtest/gtest.h>

#include <string>

#include "modules/control/services/configuration/calibration_programs.hpp"
#include "modules/control/services/kiosk_control/kiosk_manual_drive_service.hpp"
#include "modules/control/services/session/robot_operations.hpp"

namespace studio {
namespace {

struct KeyCase {
  const char* nickname;
  const char* key;
};

// Blanks of every kind and leading at signs, in any order and number, until nothing changes.
const KeyCase kKeyCases[] = {
    {"arm", "arm"},
    {"@arm", "arm"},
    {" arm\t", "arm"},
    {"@ arm", "arm"},
    {"@\u00a0arm", "arm"},
    {" @@arm ", "arm"},
    {"\u3000@\t@ @arm\u2003", "arm"},
    {"@\u00a0@\u202farm\u00a0", "arm"},
    {"arm @", "arm @"},
    {"a@ b", "a@ b"},
    {"", ""},
    {"   ", ""},
    {"@", ""},
    {"@@", ""},
    {"@ @", ""},
    {"\u00a0@\u3000@\t", ""},
};

TEST(RobotKey, IsAFixedPointOfBlanksAndLeadingAtSigns) {
  for (const auto& c : kKeyCases) {
    EXPECT_EQ(robot_key(c.nickname), c.key) << "\"" << c.nickname << "\"";
    EXPECT_EQ(robot_key(robot_key(c.nickname)), robot_key(c.nickname)) << "\"" << c.nickname << "\"";
  }
}

// The kiosk's manual drive, torque release and calibration name the robot by the same key:
// what the bridge, the untorque utility and the calibration program get as "--id".
TEST(RobotKey, TheKioskKindsAndTheCalibrationProgramUseIt) {
  for (const auto& c : kKeyCases) {
    SCOPED_TRACE(std::string("\"") + c.nickname + "\"");
    auto normalized = KioskManualDriveService::normalize_nickname(c.nickname);
    if (*c.key) {
      ASSERT_TRUE(normalized) << normalized.error();
      EXPECT_EQ(*normalized, c.key);
    } else {
      ASSERT_FALSE(normalized) << *normalized;
      EXPECT_EQ(normalized.error(), "Nickname cannot be empty");
    }
    EXPECT_EQ(CalibrationService::remote_calibration_command_args(c.nickname, false).at(3),
              std::string("--id=") + c.key);
  }
}

struct AddressCase {
  const char* a;
  const char* b;
  bool same;
};

const AddressCase kAddressCases[] = {
    {"10.0.0.2", " 10.0.0.2\t", true},
    {"10.0.0.2", "::ffff:10.0.0.2", true},
    {"10.0.0.2", "[::ffff:10.0.0.2]", true},
    {"10.0.0.2", "10.0.2", true},
    {"10.0.0.2", "0x0a.0.0.2", true},
    {"10.0.0.2", "167772162", true},
    {"::1", "0:0:0:0:0:0:0:1", true},
    {"::1", "[::1]", true},
    {"FE80::1%lo", "fe80:0::1%lo", true},
    // A zone as getaddrinfo reads it: by name or by index on a link-local address, ignored on
    // any other; a link-local address without one is zone 0.
    {"fe80::1%lo", "fe80::1%1", true},
    {"fe80::1%lo", "[fe80::1%01]", true},
    {"fe80::1", "fe80::1%0", true},
    {"::1", "::1%1", true},
    {"::1", "::1%4294967295", true},
    {"10.0.0.2", "::ffff:10.0.0.2%3", true},
    {"ff02::1%lo", "ff02::1%1", true},
    {"Robot.Local", "robot.local.", true},
    {"\u00a0robot\u3000", "ROBOT", true},
    // Folded as the robot programs' resolver reads a host before it is parsed.
    {"127.0.0.1", "127.0.0.1\u200b", true},
    {"127.0.0.1", "127.0.0.1\u1806", true},
    {"127.0.0.1", "127.0\u180b.0.1\ufe0f", true},
    {"fe80::1%lo", "fe80::1\u1806%lo", true},
    {"127.0.0.1", "\ufeff127.0\u00ad.0.1\u2060", true},
    {"127.0.0.1", "\uff11\uff12\uff17.\uff10.\uff10.\uff11", true},
    {"127.0.0.1", "127\u30020\uff0e0\uff611", true},
    {"10.0.0.2", "\uff10\uff58\uff10\uff41.0.0.2", true},
    {"::1", "\uff1a\uff1a\uff11", true},
    {"robot.local", "robot\u3002local", true},
    {"robot.local", "\uff32\uff4f\uff42\uff4f\uff54.local\uff0e", true},
    {"robot.local", "ro\u200bbot.lo\u034fcal", true},
    {"strasse.local", "Stra\u00dfe.local", true},
    {"127.0.0.1", "127.0.0.2\u200b", false},
    {"robot.local", "robot\u3001local", false},
    {"10.0.0.2", "10.0.0.20", false},
    {"10.0.0.2", "10.0.0.2 x", false},
    {"::1", "::2", false},
    {"fe80::1%1", "fe80::1%2", false},
    {"fe80::1%lo", "fe80::1", false},
    {"robot", "robot2", false},
    {"robot.local", "robot.lan", false},
};

TEST(RobotAddressIdentity, NamesTheHostWhateverItsSpelling) {
  auto shown = [](const char* address) {
    auto identity = robot_address_identity(address);
    return identity ? *identity : "refused: " + identity.error();
  };
  for (const auto& c : kAddressCases) {
    ASSERT_TRUE(robot_address_identity(c.a) && robot_address_identity(c.b)) << shown(c.a) << ", " << shown(c.b);
    EXPECT_EQ(*robot_address_identity(c.a) == *robot_address_identity(c.b), c.same)
        << "\"" << c.a << "\" as " << shown(c.a) << ", \"" << c.b << "\" as " << shown(c.b);
  }
  for (const char* blank : {"", "   ", "\u00a0\t"}) EXPECT_EQ(shown(blank), "") << "\"" << blank << "\"";
}

// What the resolver reads otherwise or not at all (a zone naming no interface here, a name on
// an address that takes only an index, interface names' case, a zone on a name) is refused
// rather than taken for another robot.
TEST(RobotAddressIdentity, RefusesWhatItCannotReadAsTheResolverDoes) {
  struct Case {
    const char* address;
    const char* reason;
  };
  const Case cases[] = {
      {"fe80::1%nosuch0", "this machine has no network interface \"nosuch0\""},
      {"FE80::1%LO", "this machine has no network interface \"LO\""},
      {"fe80::1%", "this machine has no network interface \"\""},
      {"fe80::1%+1", "this machine has no network interface \"+1\""},
      {"::1%lo", "its zone \"lo\" is no interface index"},
      {"::1%0x1", "its zone \"0x1\" is no interface index"},
      {"::1%4294967296", "its zone \"4294967296\" is no interface index"},
      {"127.0.0.1%1", "only an IPv6 address takes a zone after \"%\""},
      {"robot.local%lo", "only an IPv6 address takes a zone after \"%\""},
  };
  for (const auto& c : cases) {
    auto identity = robot_address_identity(c.address);
    ASSERT_FALSE(identity) << c.address << " as " << *identity;
    EXPECT_EQ(identity.error(), c.reason) << c.address;
  }
}

}  // namespace
}  // namespace studio
