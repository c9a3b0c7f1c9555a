// The window's watch of its page's answers: a page silent past the bound is treated as away,
// one that answers again is shown again, and one silent past the give-up bound has its web
// process ended once. Each case is a timeline of what the page (or WebKit) did and what the
// window was told to do at each moment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/page_answer_watch.hpp"

namespace studio {
namespace {

using namespace std::chrono_literals;
using Step = PageAnswerWatch::Step;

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

// At `at`, before the tick: the page answers the question out, or WebKit sets its flag.
enum class Before { Nothing, Answer, Unresponsive, Responsive, NewDocument, PageLost };

struct Moment {
  std::chrono::milliseconds at;
  Before before;
  Step expected;
};

struct AnswerCase {
  const char* what;
  std::vector<Moment> moments;
};

const AnswerCase kCases[] = {
    {"a page that answers is asked again and again and never counted silent",
     {{0ms, Before::Nothing, Step::Ask},
      {250ms, Before::Answer, Step::Ask},
      {500ms, Before::Answer, Step::Ask},
      {5000ms, Before::Answer, Step::Ask},
      {20000ms, Before::Answer, Step::Ask}}},
    {"a slow answer within the bound is no silence",
     {{0ms, Before::Nothing, Step::Ask},
      {2750ms, Before::Nothing, Step::Wait},
      {2900ms, Before::Answer, Step::Ask}}},
    {"silent past the bound, then past the give-up: noticed once, ended once",
     {{0ms, Before::Nothing, Step::Ask},
      {2750ms, Before::Nothing, Step::Wait},
      {3000ms, Before::Nothing, Step::NotAnswering},
      {3250ms, Before::Nothing, Step::Wait},
      {11750ms, Before::Nothing, Step::Wait},
      {12000ms, Before::Nothing, Step::EndWebProcess},
      {12250ms, Before::Nothing, Step::Wait},
      {30000ms, Before::Nothing, Step::Wait}}},
    {"an answer after the notice but before the give-up shows the page again and asks anew",
     {{0ms, Before::Nothing, Step::Ask},
      {3000ms, Before::Nothing, Step::NotAnswering},
      {8000ms, Before::Answer, Step::AnsweringAgain},
      {8250ms, Before::Nothing, Step::Ask},
      {20000ms, Before::Answer, Step::Ask}}},
    {"WebKit's own verdict counts at once and its recovery alone does not end a silence",
     {{0ms, Before::Nothing, Step::Ask},
      {250ms, Before::Answer, Step::Ask},
      {400ms, Before::Unresponsive, Step::NotAnswering},
      {1000ms, Before::Answer, Step::Wait},
      {2000ms, Before::Responsive, Step::AnsweringAgain},
      {2250ms, Before::Nothing, Step::Ask}}},
    {"WebKit finding it responsive again does not hide a question that is still unanswered",
     {{0ms, Before::Nothing, Step::Ask},
      {100ms, Before::Unresponsive, Step::NotAnswering},
      {200ms, Before::Responsive, Step::Wait},
      {12000ms, Before::Nothing, Step::EndWebProcess}}},
    {"a lost page is not watched; its successor's document is watched afresh",
     {{0ms, Before::Nothing, Step::Ask},
      {3000ms, Before::Nothing, Step::NotAnswering},
      {4000ms, Before::PageLost, Step::Wait},
      {20000ms, Before::Nothing, Step::Wait},
      {21000ms, Before::NewDocument, Step::Ask},
      {23750ms, Before::Nothing, Step::Wait},
      {24000ms, Before::Answer, Step::Ask}}},
};

TEST(PageAnswerWatch, NoticesASilentPageShowsItAgainWhenItAnswersAndEndsItPastTheGiveUp) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    PageAnswerWatch watch;
    watch.start();
    const auto start = PageAnswerWatch::Clock::now();
    for (const auto& m : c.moments) {
      SCOPED_TRACE("at " + std::to_string(m.at.count()) + " ms");
      const auto now = start + m.at;
      switch (m.before) {
        case Before::Nothing: break;
        case Before::Answer: watch.answered(); break;
        case Before::Unresponsive: watch.set_responsive(false, now); break;
        case Before::Responsive: watch.set_responsive(true, now); break;
        case Before::NewDocument: watch.start(); break;
        case Before::PageLost: watch.stop(); break;
      }
      EXPECT_EQ(step_name(watch.tick(now)), step_name(m.expected));
    }
  }
}

// A test's shorter or longer give-up moves only the end, not the notice.
TEST(PageAnswerWatch, TheGiveUpBoundIsTheWindowsToSet) {
  PageAnswerWatch watch(5000ms);
  watch.start();
  const auto start = PageAnswerWatch::Clock::now();
  EXPECT_EQ(step_name(watch.tick(start)), "ask");
  EXPECT_EQ(step_name(watch.tick(start + 3000ms)), "not answering");
  EXPECT_EQ(step_name(watch.tick(start + 4999ms)), "wait");
  EXPECT_EQ(step_name(watch.tick(start + 5000ms)), "end web process");
}

}  // namespace
}  // namespace studio
