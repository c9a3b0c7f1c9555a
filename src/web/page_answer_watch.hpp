#pragma once
// A page that stops answering (a script in a loop, a web process stopped or starved) keeps the
// keys it held and hides its own Stop behind its last frame, while the window lives on. The
// window asks its page a question at a steady pace, and also heeds WebKit's own verdict; a page
// silent past kPageAnswerBound counts as away (its keys let go, the window's own Stop shown),
// and one silent past the give-up bound has its web process ended, so it comes back as after a
// crash. A page that answers before then is shown again.
#include <chrono>
#include <optional>

namespace studio {

// How often the window asks; one question is out at a time.
inline constexpr std::chrono::milliseconds kPageAnswerAskEvery{250};
// Long enough for a busy page on a slow robot computer (WebKit's own verdict waits as long),
// short enough that the arms are reachable within a few seconds.
inline constexpr std::chrono::milliseconds kPageAnswerBound{3000};
inline constexpr std::chrono::milliseconds kPageAnswerGiveUp{12000};
// Ticks further apart than this mean the window's own loop stood still (the whole program
// stopped or starved): an answer may be waiting in its queue, so a question out is timed afresh.
inline constexpr std::chrono::milliseconds kWindowLoopStall{1000};

class PageAnswerWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Step { Wait, Ask, NotAnswering, AnsweringAgain, EndWebProcess };

  explicit PageAnswerWatch(std::chrono::milliseconds give_up = kPageAnswerGiveUp) : give_up_(give_up) {}

  // A document is shown: watched from now, with no question out.
  void start();
  // No page to watch (its web process ended, or it is not coming back). Answers to questions
  // asked before are not counted: the caller tells them apart by `generation`.
  void stop();
  bool watching() const { return watching_; }
  unsigned generation() const { return generation_; }
  bool not_answering() const { return not_answering_; }
  // How long the page has been silent, as of `now` (zero when it is not).
  std::chrono::milliseconds silent_for(Clock::time_point now) const;

  // The question asked by the last Ask step was answered.
  void answered();
  // WebKit's own flag of the web process (is-web-process-responsive).
  void set_responsive(bool responsive, Clock::time_point now);

  // What the window does now; called at least every kPageAnswerAskEvery.
  Step tick(Clock::time_point now);

 private:
  std::optional<Clock::time_point> silent_since() const;

  std::chrono::milliseconds give_up_;
  bool watching_ = false;
  bool not_answering_ = false;
  bool ended_ = false;
  unsigned generation_ = 0;
  std::optional<Clock::time_point> asked_at_;
  std::optional<Clock::time_point> last_tick_;
  std::optional<Clock::time_point> unresponsive_since_;
};

}  // namespace studio
