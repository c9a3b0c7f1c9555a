/*
 * Tracks a page's silence from two sources, a question still out and WebKit's flag, and turns it
 * into one step per tick. The caller carries out each step and reports back through answered and
 * set_responsive.
 */
#include "web/page_answer_watch.hpp"

#include <algorithm>

namespace studio {

void PageAnswerWatch::start() {
  ++generation_;
  watching_ = true;
  not_answering_ = false;
  ended_ = false;
  asked_at_.reset();
  unresponsive_since_.reset();
}

void PageAnswerWatch::stop() {
  ++generation_;
  watching_ = false;
  not_answering_ = false;
  ended_ = false;
  asked_at_.reset();
  unresponsive_since_.reset();
}

void PageAnswerWatch::answered() { asked_at_.reset(); }

void PageAnswerWatch::set_responsive(bool responsive, Clock::time_point now) {
  if (responsive) unresponsive_since_.reset();
  else if (!unresponsive_since_) unresponsive_since_ = now;
}

std::optional<PageAnswerWatch::Clock::time_point> PageAnswerWatch::silent_since() const {
  if (asked_at_ && unresponsive_since_) return std::min(*asked_at_, *unresponsive_since_);
  return asked_at_ ? asked_at_ : unresponsive_since_;
}

std::chrono::milliseconds PageAnswerWatch::silent_for(Clock::time_point now) const {
  const auto since = silent_since();
  if (!since || now <= *since) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - *since);
}

PageAnswerWatch::Step PageAnswerWatch::tick(Clock::time_point now) {
  // Measured even while not watching, so last_tick_ follows the window's loop and not the
  // document.
  const bool stood_still = last_tick_ && now - *last_tick_ > kWindowLoopStall;
  last_tick_ = now;
  if (!watching_) return Step::Wait;
  if (stood_still) {
    // A page already counted as away keeps its old time, so a stall does not postpone the give-up
    // bound.
    if (asked_at_ && !not_answering_) asked_at_ = now;
    return Step::Wait;
  }
  if (not_answering_) {
    // Both sources must clear before the page counts as back.
    if (!asked_at_ && !unresponsive_since_) {
      not_answering_ = false;
      return Step::AnsweringAgain;
    }
    if (!ended_ && silent_for(now) >= give_up_) {
      // Set so that the step is issued once per start, not on each later tick.
      ended_ = true;
      return Step::EndWebProcess;
    }
    return Step::Wait;
  }
  // A question out counts once it is overdue; WebKit's flag at once, as WebKit has waited itself.
  if ((asked_at_ && now - *asked_at_ >= kPageAnswerBound) || unresponsive_since_) {
    not_answering_ = true;
    return Step::NotAnswering;
  }
  if (!asked_at_) {
    asked_at_ = now;
    return Step::Ask;
  }
  return Step::Wait;
}

}  // namespace studio
