// Arbitrary bytes as the argument object of a few commands: nothing crashes, and a command
// whose arguments were rejected never runs its body.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/json_codec.hpp"
#include "core/application.hpp"
#include "core/command_table.hpp"
#include "shell/headless/headless_shell.hpp"

namespace studio {

// Mixes a required string, an optional number, a byte vector and an optional map, so one command
// argument takes the record decoder through several field shapes.
struct FuzzRecord {
  std::string id;
  std::optional<std::int32_t> count;
  std::vector<std::uint8_t> bytes;
  std::optional<std::map<std::string, double>> weights;
};

// Must stay ahead of Harness, whose arg<FuzzRecord> relies on it: a specialization has to be
// declared before its first implicit use.
template <>
struct RecordFields<FuzzRecord> {
  static constexpr std::string_view name = "FuzzRecord";
  static constexpr auto fields = std::make_tuple(field("id", &FuzzRecord::id), field("count", &FuzzRecord::count),
                                                 field("bytes", &FuzzRecord::bytes), field("weights", &FuzzRecord::weights));
};

}  // namespace studio

namespace {

// The command bodies capture this, so a Harness must stay at one address once built. shell is
// declared before app because app is constructed from it.
struct Harness {
  studio::HeadlessShell shell{std::nullopt};
  studio::Application app{shell};
  // Raised first thing in each command body and lowered before each dispatch, so it tells whether
  // the latest command got past argument decoding.
  bool ran = false;

  Harness() {
    using namespace studio;
    auto& t = app.commands();
    t.sync("record", [this](FuzzRecord r) { ran = true; return r; }, arg<FuzzRecord>("request"));
    t.sync("numbers", [this](std::uint32_t a, std::optional<std::int64_t> b, std::optional<std::uint8_t> c) {
      ran = true;
      return a + b.value_or(0) + c.value_or(0);
    }, arg<std::uint32_t>("maxLines"), arg<std::optional<std::int64_t>>("limit"), arg<std::optional<std::uint8_t>>("level"));
    t.sync("texts", [this](std::string a, std::vector<std::string> b) { ran = true; return a + std::to_string(b.size()); },
           arg<std::string>("ssid"), arg<std::vector<std::string>>("items"));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the commands are registered once and serve every later input.
  static Harness harness;
  auto args = studio::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!args) return 0;
  for (const char* name : {"record", "numbers", "texts"}) {
    harness.ran = false;
    bool answered = false, ok = false;
    studio::dispatch_command(harness.app, name, *args, [&](studio::CommandResult r) {
      answered = true;
      ok = r.has_value();
      if (ok) (void)studio::to_json_text(*r);
    });
    // The answer must have come before dispatch_command returns. Rejected arguments give ok false
    // and ran false, which passes; ok false with ran true means a body ran on a failed call and
    // aborts.
    if (!answered || ok != harness.ran) std::abort();
  }
  return 0;
}
