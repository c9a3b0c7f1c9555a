// The three relay exchanges against a loopback relay, and the texts made from their replies.
#include <gtest/gtest.h>

#include "fake_relay.hpp"
#include "modules/control/services/kiosk_control/relay_bootstrap_api.hpp"

namespace studio {
namespace {

using namespace std::chrono_literals;
using test_support::FakeRelay;
using test_support::RelayReply;
namespace Api = RelayBootstrapApi;

// Shared by the start tests. Its two absent options go out as explicit nulls, which the body check
// in the first test pins.
const RelayBootstrapStartRequest kRequest{"dev-1", "tandrell", "tandrell", std::nullopt, std::nullopt};

TEST(RelayBootstrapApi, StartSendsTheBodyAndReadsTheReply) {
  FakeRelay relay;
  // A 201 counts as success just as a 200 does. The key `unknown` has to be ignored, and
  // `owned_robot_id` is left out so that its absence reads as nullopt rather than as a parse
  // error.
  relay.script(FakeRelay::kStart,
               {{201, R"({"session_id":"s-1","pairing_code":"ABCD","status":"pending","unknown":1,)"
                      R"("expires_at_utc":"2026-01-01T00:00:00Z","error":{"message":"slow","code":"E1"}})"}});
  auto reply = Api::start_bootstrap(relay.base_url(), kRequest);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->session_id, "s-1");
  EXPECT_EQ(reply->pairing_code, "ABCD");
  EXPECT_EQ(reply->status, "pending");
  EXPECT_EQ(reply->owned_robot_id, std::nullopt);
  ASSERT_TRUE(reply->error);
  EXPECT_EQ(Api::error_text(*reply->error), "slow (E1)");

  auto sent = relay.requests_to(FakeRelay::kStart);
  ASSERT_EQ(sent.size(), 1u);
  // Compared as text, not as parsed JSON, so the order of the keys and the written nulls are part
  // of what is checked.
  EXPECT_EQ(sent[0].body,
            R"({"device_id":"dev-1","robot_model_name":"tandrell","default_nickname":"tandrell",)"
            R"("agent_version":null,"last_known_address":null})");
  EXPECT_EQ(sent[0].content_type, "application/json");
  EXPECT_EQ(sent[0].authorization, "");
}

// Two kinds of failure are covered: a 200 whose body does not fit gives the parse text, and a
// refused request gives the status with its phrase, followed by the body unless that is blank.
TEST(RelayBootstrapApi, StartAndPollFailuresCarryTheirTexts) {
  // Once its white space is collapsed the page begins with the 13 bytes `<html> <body>`, so the
  // 300-byte cut keeps 287 of the 400 x's and then adds the dots.
  const std::string long_page = "<html>\n  <body>" + std::string(400, 'x') + "</body>\n</html>";
  struct Case {
    const char* name;
    bool poll;
    RelayReply reply;
    std::string expected;  // whole text, or its start when `prefix`
    bool prefix;
  };
  const Case cases[] = {
      {"start without session id", false, {200, R"({"status":"pending"})"},
       "Failed to parse relay bootstrap response: missing field `session_id`", false},
      {"start with null status", false, {200, R"({"session_id":"s","status":null})"},
       "Failed to parse relay bootstrap response: invalid type: null, expected a string", false},
      {"start with a body that is no JSON", false, {200, "<html>"}, "Failed to parse relay bootstrap response: ", true},
      {"start error object without code", false,
       {200, R"({"session_id":"s","status":"pending","error":{"message":"m"}})"},
       "Failed to parse relay bootstrap response: missing field `code`", false},
      {"start with a key twice", false, {200, R"({"session_id":"s","session_id":"t","status":"pending"})"},
       "Failed to parse relay bootstrap response: duplicate field `session_id`", false},
      {"start refused with a short body", false, {400, "  bad\n\trequest  "},
       "Relay bootstrap request failed (400 Bad Request): bad request", false},
      {"poll answered 404 without a body", true, {404, ""}, "Relay bootstrap status request failed (404 Not Found)",
       false},
      {"poll answered 404 with white space only", true, {404, " \n "},
       "Relay bootstrap status request failed (404 Not Found)", false},
      {"poll answered 502 with a long page", true, {502, long_page},
       "Relay bootstrap status request failed (502 Bad Gateway): " +
           ("<html> <body>" + std::string(400, 'x')).substr(0, 300) + "...",
       false},
      {"poll answered with a code without phrase", true, {599, ""},
       "Relay bootstrap status request failed (599 <unknown status code>)", false},
      {"poll without status", true, {200, R"({"expires_at_utc":null})"},
       "Failed to parse relay bootstrap status response: missing field `status`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay;
    relay.script(c.poll ? FakeRelay::kPoll : FakeRelay::kStart, {c.reply});
    // error() is read without first testing for success, so a row belongs in this table only if
    // its exchange fails.
    std::string error = c.poll ? Api::fetch_bootstrap_status(relay.base_url(), "s-1", "dev-1").error()
                               : Api::start_bootstrap(relay.base_url(), kRequest).error();
    // Only the row whose body is no JSON uses the prefix, because the rest of that text is the
    // parser's own wording.
    if (c.prefix) EXPECT_TRUE(error.starts_with(c.expected)) << error;
    else EXPECT_EQ(error, c.expected);
  }
}

// Unencoded, the slashes and the question mark of the session id would move the request to another
// relay path, and the ampersand of the device id would begin a second query parameter. The dots
// may stay as they are, since `..%2F` is not a path step of its own.
TEST(RelayBootstrapApi, PollEncodesTheIdsItPutsInThePathAndQuery) {
  FakeRelay relay;
  relay.script(FakeRelay::kPoll, {{200, R"({"status":"pending"})"}});
  auto reply = Api::fetch_bootstrap_status(relay.base_url(), "../session/active?x=1", "a&device_id=b c");
  ASSERT_TRUE(reply) << reply.error();
  auto sent = relay.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/v1/robot/bootstrap/..%2Fsession%2Factive%3Fx%3D1");
  EXPECT_EQ(sent[0].query_device_id, "a&device_id=b c");

  // An id made of hex digits and hyphens must pass unchanged. Only the recorded path matters here,
  // so the reply is dropped.
  Api::fetch_bootstrap_status(relay.base_url(), "0190b5c2-7d3e-7000-8000-00000000abcd", "dev-1");
  EXPECT_EQ(relay.requests().back().path, "/api/v1/robot/bootstrap/0190b5c2-7d3e-7000-8000-00000000abcd");
}

// Among these replies only 401 and 403 revoke the claim and only the 5xx ones fail; a 404 or a
// redirect still confirms it. Unlike in the start and poll texts, the body stays out of the error:
// the 503 answered with "down" yields nothing but the status and its phrase.
TEST(RelayBootstrapApi, ClaimCheckOutcomes) {
  struct Case {
    RelayReply reply;
    RelayClaimCheckOutcome outcome;
    std::string error;
  };
  const Case cases[] = {
      {{200, ""}, RelayClaimCheckOutcome::Confirmed, ""},
      {{404, "gone"}, RelayClaimCheckOutcome::Confirmed, ""},
      {{302, "", 0ms, "http://127.0.0.1:1/elsewhere"}, RelayClaimCheckOutcome::Confirmed, ""},
      {{401, ""}, RelayClaimCheckOutcome::Revoked, ""},
      {{403, ""}, RelayClaimCheckOutcome::Revoked, ""},
      {{503, "down"}, RelayClaimCheckOutcome::Failed, "Cloud pairing validation returned 503 Service Unavailable"},
      {{500, ""}, RelayClaimCheckOutcome::Failed, "Cloud pairing validation returned 500 Internal Server Error"},
      // The body is never read: however large, the status alone decides.
      {{401, std::string(2u << 20, 'x')}, RelayClaimCheckOutcome::Revoked, ""},
      {{200, std::string(2u << 20, 'x')}, RelayClaimCheckOutcome::Confirmed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    FakeRelay relay;
    relay.script(FakeRelay::kActive, {c.reply});
    auto check = Api::validate_claimed_session(relay.base_url(), "tok-1");
    EXPECT_EQ(check.outcome, c.outcome);
    EXPECT_EQ(check.error, c.error);
    // Exactly one request, also for the 5xx rows, so a failed check is not retried inside the
    // call.
    ASSERT_EQ(relay.requests().size(), 1u);
    EXPECT_EQ(relay.requests()[0].authorization, "Bearer tok-1");
  }
}

// A redirect must not take the device token to another address.
TEST(RelayBootstrapApi, NoExchangeFollowsARedirect) {
  // Both replies scripted here would change the results below if a redirect were followed: the 401
  // would turn the check into Revoked, and the 200 would turn the refused start into a success.
  FakeRelay elsewhere;
  elsewhere.script(FakeRelay::kActive, {{401, ""}});
  elsewhere.script(FakeRelay::kStart, {{200, R"({"session_id":"s","status":"pending"})"}});
  FakeRelay relay;
  const std::string target = elsewhere.base_url();
  // 307 and 308 ask a client to repeat the request with the same method and body, so a client that
  // follows them would hand over the whole exchange.
  relay.script(FakeRelay::kActive, {{307, "", 0ms, target + "/api/v1/robot/session/active"}});
  relay.script(FakeRelay::kStart, {{308, "", 0ms, target + "/api/v1/robot/bootstrap/start"}});

  EXPECT_EQ(Api::validate_claimed_session(relay.base_url(), "tok-1").outcome, RelayClaimCheckOutcome::Confirmed);
  EXPECT_EQ(Api::start_bootstrap(relay.base_url(), kRequest).error(),
            "Relay bootstrap request failed (308 Permanent Redirect)");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(RelayBootstrapApi, TimeOutsAndUnreachableRelaysAreClientErrors) {
  FakeRelay relay;
  // The relay holds its answer for 1500 ms against a limit of 200 ms, which leaves a wide margin
  // on a slow machine while the test still ends soon.
  relay.script(FakeRelay::kActive, {{200, "", 1500ms}});
  relay.script(FakeRelay::kPoll, {{200, R"({"status":"pending"})", 1500ms}});
  auto check = Api::validate_claimed_session(relay.base_url(), "tok", 200ms);
  EXPECT_EQ(check.outcome, RelayClaimCheckOutcome::Failed);
  EXPECT_TRUE(check.error.starts_with("Failed to validate claimed cloud pairing: ")) << check.error;
  EXPECT_NE(check.error.find("timed out"), std::string::npos) << check.error;

  auto poll = Api::fetch_bootstrap_status(relay.base_url(), "s", "d", 200ms);
  EXPECT_TRUE(poll.error().starts_with("Failed to fetch cloud pairing status: ")) << poll.error();

  // Nothing normally listens on port 1 of the loopback address, so the connection is refused and
  // the call need not run into its time limit.
  auto start = Api::start_bootstrap("http://127.0.0.1:1", kRequest);
  EXPECT_TRUE(start.error().starts_with("Failed to start cloud pairing bootstrap: ")) << start.error();
}

// White space is collapsed and trimmed first and the cut at 300 bytes comes after it. The dots
// appear only when something was dropped, hence the pair of rows with 300 and 301 bytes.
TEST(RelayBootstrapApi, HttpErrorTextCollapsesAndCutsTheBody) {
  const std::string ctx = "C";
  const std::string exactly300(300, 'a');
  // 299 ASCII bytes then a two-byte character straddling the cut.
  const std::string straddling = std::string(299, 'a') + "\xC3\xA9" + "tail";
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // The bytes E2 80 83 are the em space U+2003, which has to count as white space like the ASCII
  // ones. That literal is split before the `c` because a hex escape would otherwise swallow it as
  // one more digit. In the last row the limit falls between C3 and A9, so the cut steps back to
  // 299 bytes instead of leaving half a character.
  const Case cases[] = {
      {"empty", "", "C (502 Bad Gateway)"},
      {"runs of white space", " a \n\t b\xE2\x80\x83" "c ", "C (502 Bad Gateway): a b c"},
      {"exactly 300 bytes", exactly300, "C (502 Bad Gateway): " + exactly300},
      {"301 bytes", exactly300 + "b", "C (502 Bad Gateway): " + exactly300 + "..."},
      {"cut inside a character", straddling, "C (502 Bad Gateway): " + std::string(299, 'a') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Api::http_error_text(ctx, 502, c.body), c.expected);
  }
}

// An offset is applied, so 02:00 at +02:00 is the same instant as midnight UTC. Digits beyond the
// milliseconds are cut, not rounded: .1239 gives 123. The result is unsigned, so an instant before
// 1970 gives nullopt, as do unreadable and absent texts.
TEST(RelayBootstrapApi, TimeTextsToMilliseconds) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint64_t> ms;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-01-01T02:00:00+02:00", 1767225600000},
      {"2026-01-01T00:00:00Z", 1767225600000},
      {"2026-01-01T00:00:00.1239Z", 1767225600123},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"tomorrow", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    EXPECT_EQ(Api::time_ms_from_text(c.text), c.ms);
  }
}

}  // namespace
}  // namespace studio
