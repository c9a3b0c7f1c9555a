#pragma once
// The download script's two output streams, read side by side on the download's own thread.
// Only a bounded tail of each is held: a script printing without line breaks, or flooding its
// error stream, costs no more memory than that.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace studio {

class ScriptOutput {
 public:
  // Most bytes kept of each stream: of standard output the line being read (a longer one is
  // no progress line and is skipped whole), of standard error its last bytes.
  static constexpr std::size_t kKeptBytes = 64 * 1024;

  ScriptOutput(UniqueFd out, UniqueFd err) : out_(std::move(out)), err_(std::move(err)) {}

  bool open() const { return out_.get() >= 0 || err_.get() >= 0; }

  // Reads what arrives within `wait`, calling `on_line` for each whole line of standard
  // output; the last one needs no line break.
  void read_for(std::chrono::milliseconds wait, const std::function<void(std::string_view)>& on_line);

  // The end of the error stream, cut at a character's start.
  std::string take_err_text();
  // What is held of both streams now.
  std::size_t held_bytes() const { return pending_.size() + err_text_.size(); }

 private:
  UniqueFd out_;
  UniqueFd err_;
  std::string pending_;
  // The line being read grew past kKeptBytes: the rest of it up to its break is dropped.
  bool skipping_line_ = false;
  std::string err_text_;
};

}  // namespace studio
