// The window's watch of its page's answers: a page silent past the bound is treated as away,
// one that answers again is shown again, and one silent past the give-up bound has its web
// process ended once. Each case is a timeline: the window ticks every 250 ms (but while its own
// loop stands still), answers what it asked when the page answers, and what it is told to do
// besides asking is noted with the moment. A page that falls silent leaves the question asked at
// the tick before unanswered, so its silence counts from that question.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "web/page_answer_watch.hpp"

namespace studio {
namespace {

using namespace std::chrono_literals;
using Step = PageAnswerWatch::Step;

// What the page (or WebKit, or the window) does at a moment, before that moment's tick.
enum class Does {
  Answers,        // every question from now on is answered at the next tick
  FallsSilent,    // no question is answered from now on (the window's loop runs)
  Unresponsive,   // WebKit's flag turns false
  Responsive,     // and true again
  StandsStill,    // the window's own loop: no tick until the next event
  NewDocument,
  PageLost,
};

struct AnswerCase {
  const char* what;
  std::map<int, Does> timeline;  // ms from the start
  int until;                     // ms
  std::vector<std::string> expected;
};

const AnswerCase kCases[] = {
    {"a page that answers is never counted silent", {{0, Does::Answers}}, 30000, {}},
    {"silent past the bound, then past the give-up: noticed once, ended once",
     {{0, Does::Answers}, {1000, Does::FallsSilent}},
     30000,
     {"not answering@3750", "end web process@12750"}},
    {"an answer after the notice but before the give-up shows the page again",
     {{0, Does::Answers}, {1000, Does::FallsSilent}, {8000, Does::Answers}},
     30000,
     {"not answering@3750", "answering again@8000"}},
    {"silent again after answering again: noticed afresh",
     {{0, Does::Answers}, {1000, Does::FallsSilent}, {8000, Does::Answers}, {9000, Does::FallsSilent}},
     30000,
     {"not answering@3750", "answering again@8000", "not answering@11750", "end web process@20750"}},
    {"WebKit's own verdict counts at once, and the page is shown again only once it is lifted",
     {{0, Does::Answers}, {1000, Does::Unresponsive}, {2000, Does::Responsive}},
     30000,
     {"not answering@1000", "answering again@2000"}},
    {"WebKit finding it responsive does not hide a question still unanswered",
     {{0, Does::Answers}, {1000, Does::FallsSilent}, {1100, Does::Unresponsive}, {1200, Does::Responsive}},
     30000,
     {"not answering@1100", "end web process@12950"}},
    {"the window's own loop standing still is not held against the page",
     {{0, Does::Answers}, {1000, Does::StandsStill}, {9000, Does::Answers}},
     30000,
     {}},
    {"nor is an answer that waits in its queue a little while after it runs again",
     {{0, Does::Answers}, {1000, Does::StandsStill}, {9000, Does::FallsSilent}, {9500, Does::Answers}},
     30000,
     {}},
    {"a lost page is not watched; its successor's document is watched afresh",
     {{0, Does::Answers},
      {1000, Does::FallsSilent},
      {5000, Does::PageLost},
      {20000, Does::NewDocument},
      {20001, Does::Answers},
      {25000, Does::FallsSilent}},
     40000,
     {"not answering@3750", "not answering@28000", "end web process@37000"}},
};

std::string step_name(Step step) {
  switch (step) {
    case Step::Wait: return "wait";
    case Step::Ask: return "ask";
    case Step::NotAnswering: return "not answering";
    case Step::AnsweringAgain: return "answering again";
    case Step::EndWebProcess: return "end web process";
  }
  return "?";
}

// Runs a case's timeline; returns the steps other than waiting and asking, with their moments.
std::vector<std::string> run_timeline(const AnswerCase& c, std::chrono::milliseconds give_up) {
  PageAnswerWatch watch(give_up);
  watch.start();
  const auto start = PageAnswerWatch::Clock::now();
  std::vector<std::string> steps;
  bool answering = false;
  bool standing_still = false;
  bool asked = false;
  auto next_event = c.timeline.begin();
  for (int at = 0; at <= c.until;) {
    // The next moment: an event, or the next tick.
    int moment = at;
    while (next_event != c.timeline.end() && next_event->first <= moment) {
      switch (next_event->second) {
        case Does::Answers: answering = true; standing_still = false; break;
        case Does::FallsSilent: answering = false; standing_still = false; break;
        case Does::Unresponsive: watch.set_responsive(false, start + std::chrono::milliseconds(next_event->first)); break;
        case Does::Responsive: watch.set_responsive(true, start + std::chrono::milliseconds(next_event->first)); break;
        case Does::StandsStill: standing_still = true; break;
        case Does::NewDocument: watch.start(); asked = false; break;
        case Does::PageLost: watch.stop(); asked = false; break;
      }
      ++next_event;
    }
    if (!standing_still) {
      // The answer to the last question comes in before this tick.
      if (asked && answering) {
        watch.answered();
        asked = false;
      }
      const Step step = watch.tick(start + std::chrono::milliseconds(moment));
      if (step == Step::Ask) asked = true;
      else if (step != Step::Wait) steps.push_back(step_name(step) + "@" + std::to_string(moment));
    }
    const int tick = at + 250;
    at = next_event != c.timeline.end() && next_event->first < tick ? next_event->first : tick;
  }
  return steps;
}

TEST(PageAnswerWatch, NoticesASilentPageShowsItAgainWhenItAnswersAndEndsItPastTheGiveUp) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run_timeline(c, kPageAnswerGiveUp), c.expected);
  }
}

// A test's shorter or longer give-up moves only the end, not the notice.
TEST(PageAnswerWatch, TheGiveUpBoundIsTheWindowsToSet) {
  const AnswerCase silent{"silent", {{0, Does::Answers}, {1000, Does::FallsSilent}}, 60000, {}};
  EXPECT_EQ(run_timeline(silent, 5000ms), (std::vector<std::string>{"not answering@3750", "end web process@5750"}));
  EXPECT_EQ(run_timeline(silent, 40000ms), (std::vector<std::string>{"not answering@3750", "end web process@40750"}));
}

}  // namespace
}  // namespace studio
