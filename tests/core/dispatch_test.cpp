/*
 * Exercises the command table end to end: JSON text is parsed, dispatched by name, converted to
 * typed arguments, handed to a small handler, and its result is turned back into JSON text. The
 * DispatchTest fixture registers one handler per argument or result shape, and its call() is the
 * path by which the tests reach them. The fixture's handlers count their runs in runs_, so a test
 * can tell an error made while decoding arguments from one returned by the handler itself. State
 * has to be managed on app_ before a command that requires it is called.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "common/json_codec.hpp"
#include "core/application.hpp"
#include "core/command_table.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/bounded_wait.hpp"

namespace studio {

struct Probe {
  std::string id;
  std::optional<std::int32_t> count;
  std::int64_t total = 0;
};

// The tuple order matters as well as the names. A record may arrive as an array, matched by
// position, and replies list the members in this order: {"total":2,"id":"a"} comes back as
// {"id":"a","count":null,"total":2}.
template <>
struct RecordFields<Probe> {
  static constexpr std::string_view name = "Probe";
  static constexpr auto fields =
      std::make_tuple(field("id", &Probe::id), field("count", &Probe::count), field("total", &Probe::total));
};

namespace {

// The default of 7 shows where a value came from. A reply of 7 means the registered instance was
// used, even when the arguments carry a "state" object with another value.
struct Counter {
  int value = 7;
};

class DispatchTest : public ::testing::Test {
 protected:
  // app_ is built from shell_, so shell_ has to stay declared before app_: members are initialised
  // in declaration order, not in the order written here.
  DispatchTest() : shell_(std::nullopt), app_(shell_) {
    auto& t = app_.commands();
    // The text given to arg is the JSON key the value is looked up under, and the descriptors
    // stand in the same order as the handler's parameters. With two arguments of one type, as in
    // two_texts, swapping the descriptors would still compile.
    t.sync("echo_u32", [this](std::uint32_t v) { ++runs_; return v; }, arg<std::uint32_t>("maxLines"));
    t.sync("echo_opt", [this](std::optional<std::uint8_t> v) { ++runs_; return v; }, arg<std::optional<std::uint8_t>>("level"));
    t.sync("echo_record", [this](Probe p) { ++runs_; return p; }, arg<Probe>("probe"));
    t.sync("two_texts", [this](std::string a, std::string b) { ++runs_; return a + b; }, arg<std::string>("ssid"),
           arg<std::string>("password"));
    t.sync("fails", [this]() -> std::expected<int, std::string> { ++runs_; return std::unexpected("Failed to x: y"); });
    t.sync("no_value", [this]() { ++runs_; });
    t.sync("pair", [this]() { ++runs_; return std::pair<std::string, bool>("a", true); });
    t.sync("counter", [this](Counter& c) { ++runs_; return c.value; }, state<Counter>());
    // maybe_state passes a null pointer when no Counter is managed, so the handler runs and words
    // its own error. With state and shared_state the call is refused before the handler is
    // entered.
    t.sync("maybe_counter", [this](std::shared_ptr<Counter> c) -> std::expected<int, std::string> {
      ++runs_;
      if (!c) return std::unexpected("Database not initialized");
      return c->value;
    }, maybe_state<Counter>());
    t.sync("shared_counter", [this](std::shared_ptr<Counter> c) { ++runs_; shared_seen_ = c; return c->value; },
           shared_state<Counter>());
    t.async("async_echo", [this](std::string s) { ++runs_; return s; }, arg<std::string>("id"));
  }

  // Dispatches `args` (JSON text) and waits for the reply; nullopt when not handled.
  std::optional<CommandResult> call(const std::string& name, const std::string& args) {
    auto parsed = parse_json(args);
    EXPECT_TRUE(parsed.has_value()) << args;
    auto done = test_support::shared_promise<CommandResult>();
    auto reply = done->get_future();
    // The callback captures done by value because it may run on another thread; it must not refer
    // to a local variable of call(). A false return means the name was not handled, which callers
    // see as nullopt, distinct from a reply that holds an error.
    if (!dispatch_command(app_, name, *parsed, [done](CommandResult r) { done->set_value(std::move(r)); }))
      return std::nullopt;
    // The wait is bounded, so a command that never answers becomes the error "no reply" instead of
    // hanging the suite.
    return test_support::get_within(reply, test_support::kWaitBound, "the reply to " + name)
        .value_or(CommandResult(std::unexpected(std::string("no reply"))));
  }

  HeadlessShell shell_;
  Application app_;
  // Atomic because async_echo increments it on a pool thread while the test body runs on its own.
  std::atomic<int> runs_{0};
  std::shared_ptr<Counter> shared_seen_;
};

struct RejectCase {
  const char* command;
  const char* args;
  const char* error;
};

// Covers missing, mistyped, out-of-range and duplicate arguments. The range cases sit just past
// the limit: 4294967296 is one above the largest u32, 256 one above the largest u8, and 2147483648
// one above the largest i32. Where both arguments are wrong, as with two_texts given 1 and 2, the
// first declared one is reported.
TEST_F(DispatchTest, RejectedArgumentsNeverRunTheBody) {
  const RejectCase cases[] = {
      {"echo_u32", "{}", "invalid args `maxLines` for command `echo_u32`: command echo_u32 missing required key maxLines"},
      {"echo_u32", R"({"maxLines":"5"})",
       "invalid args `maxLines` for command `echo_u32`: invalid type: string \"5\", expected u32"},
      {"echo_u32", R"({"maxLines":1.0})",
       "invalid args `maxLines` for command `echo_u32`: invalid type: floating point `1.0`, expected u32"},
      {"echo_u32", R"({"maxLines":-1})",
       "invalid args `maxLines` for command `echo_u32`: invalid value: integer `-1`, expected u32"},
      {"echo_u32", R"({"maxLines":4294967296})",
       "invalid args `maxLines` for command `echo_u32`: invalid value: integer `4294967296`, expected u32"},
      {"echo_u32", R"({"maxLines":null})",
       "invalid args `maxLines` for command `echo_u32`: invalid type: null, expected u32"},
      {"echo_u32", R"({"maxLines":1,"maxLines":2})",
       "invalid args `maxLines` for command `echo_u32`: duplicate field `maxLines`"},
      {"echo_opt", R"({"level":256})",
       "invalid args `level` for command `echo_opt`: invalid value: integer `256`, expected u8"},
      {"echo_record", R"({"probe":{"count":1,"total":2}})",
       "invalid args `probe` for command `echo_record`: missing field `id`"},
      {"echo_record", R"({"probe":{"id":"a","id":"b","total":2}})",
       "invalid args `probe` for command `echo_record`: duplicate field `id`"},
      {"echo_record", R"({"probe":{"id":"a","count":2147483648,"total":2}})",
       "invalid args `probe` for command `echo_record`: invalid value: integer `2147483648`, expected i32"},
      {"echo_record", R"({"probe":["a",null]})",
       "invalid args `probe` for command `echo_record`: invalid length 2, expected struct Probe with 3 elements"},
      {"echo_record", R"({"probe":"a"})",
       "invalid args `probe` for command `echo_record`: invalid type: string \"a\", expected struct Probe"},
      {"two_texts", R"({"ssid":"net"})",
       "invalid args `password` for command `two_texts`: command two_texts missing required key password"},
      {"two_texts", R"({"ssid":1,"password":2})",
       "invalid args `ssid` for command `two_texts`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto result = call(c.command, c.args);
    ASSERT_TRUE(result.has_value()) << c.command;
    ASSERT_FALSE(result->has_value()) << c.command << " " << c.args;
    EXPECT_EQ(result->error(), c.error) << c.command << " " << c.args;
  }
  // Checked after the whole table, so a single handler entered with rejected arguments in any of
  // the cases fails the test.
  EXPECT_EQ(runs_, 0);
}

struct AcceptCase {
  const char* command;
  const char* args;
  const char* reply;
};

// Unknown keys are ignored, and an optional argument may be absent or null. That is why "Level"
// yields null: it is merely an unknown key, and "level" counts as absent.
TEST_F(DispatchTest, AcceptedArgumentsAndReplyEncoding) {
  const AcceptCase cases[] = {
      {"echo_u32", R"({"maxLines":5,"unknown":[1,2]})", "5"},
      {"echo_opt", "{}", "null"},
      {"echo_opt", R"({"level":null})", "null"},
      {"echo_opt", R"({"Level":3})", "null"},  // keys are exact
      {"echo_record", R"({"probe":{"total":2,"id":"a","extra":true}})", R"({"id":"a","count":null,"total":2})"},
      {"echo_record", R"({"probe":["a",null,3]})", R"({"id":"a","count":null,"total":3})"},
      {"two_texts", R"({"password":"p","ssid":"s","appHandle":1,"state":2})", R"("sp")"},
      {"no_value", "{}", "null"},
      {"pair", "{}", R"(["a",true])"},
      {"counter", R"({"state":{"value":1}})", "7"},
      {"async_echo", R"({"id":"x"})", R"("x")"},
  };
  // Has to come before the loop, since the "counter" case would otherwise be answered with an
  // argument error.
  app_.states().manage(std::make_shared<Counter>());
  for (const auto& c : cases) {
    auto result = call(c.command, c.args);
    ASSERT_TRUE(result.has_value()) << c.command;
    ASSERT_TRUE(result->has_value()) << c.command << ": " << result->error();
    // The first dereference opens the optional (the command was handled), the second the expected
    // (it succeeded).
    EXPECT_EQ(to_json_text(**result), c.reply) << c.command << " " << c.args;
  }
}

TEST_F(DispatchTest, CommandErrorIsItsMessage) {
  auto result = call("fails", "{}");
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error(), "Failed to x: y");
}

TEST_F(DispatchTest, MissingSharedStateIsAnArgumentErrorButMaybeStateLetsTheCommandAnswer) {
  auto strict = call("counter", "{}");
  ASSERT_TRUE(strict && !strict->has_value());
  EXPECT_NE(strict->error().find("state not managed"), std::string::npos);
  auto shared = call("shared_counter", "{}");
  ASSERT_TRUE(shared && !shared->has_value());
  EXPECT_NE(shared->error().find("state not managed"), std::string::npos);
  auto lenient = call("maybe_counter", "{}");
  ASSERT_TRUE(lenient && !lenient->has_value());
  EXPECT_EQ(lenient->error(), "Database not initialized");
  // Three calls were made but only maybe_counter reached its handler; the two strict forms failed
  // while their arguments were being prepared.
  EXPECT_EQ(runs_, 1);
}

TEST_F(DispatchTest, SharedStateHandsOverTheRegisteredInstance) {
  auto counter = std::make_shared<Counter>();
  app_.states().manage(counter);
  auto result = call("shared_counter", "{}");
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(to_json_text(**result), "7");
  // Compares pointers, not values: a copy of the Counter would also reply 7 but would fail here.
  EXPECT_EQ(shared_seen_, counter);
}

TEST_F(DispatchTest, NamesAreExactAndCaseSensitive) {
  for (const char* name : {"ECHO_U32", "echo_u32 ", " echo_u32", "echo_u3", "echo"})
    EXPECT_FALSE(call(name, R"({"maxLines":1})").has_value()) << name;
  EXPECT_EQ(runs_, 0);
}

TEST_F(DispatchTest, SyncCommandsRunOnTheCallingThreadAsyncOnesOnThePool) {
  std::thread::id sync_thread, async_thread;
  app_.commands().sync("where_sync", [&] { sync_thread = std::this_thread::get_id(); });
  app_.commands().async("where_async", [&] { async_thread = std::this_thread::get_id(); });
  // call() returns once the reply is in, so the thread ids are compared after the handlers have
  // stored them.
  call("where_sync", "{}");
  call("where_async", "{}");
  EXPECT_TRUE(sync_thread == std::this_thread::get_id());
  EXPECT_TRUE(async_thread != std::this_thread::get_id());
}

}  // namespace
}  // namespace studio
