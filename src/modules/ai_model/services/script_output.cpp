/*
 * Drains a child's two output streams through one poll, so neither can stall the other. Standard
 * output is cut into lines that may span several reads, with the unfinished part waiting in
 * pending_ between calls, while error text gathers in err_text_ until take_err_text empties it. A
 * stream that ends has its descriptor reset, and open() turns false once both are gone, so a
 * caller loops on open() and read_for.
 */
#include "modules/ai_model/services/script_output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace studio {

namespace {

constexpr std::size_t kReadBufferBytes = 8192;

}  // namespace

void ScriptOutput::read_for(std::chrono::milliseconds wait, const std::function<void(std::string_view)>& on_line) {
  // poll skips a negative descriptor and leaves its revents at 0, so a stream already reset is not
  // read again.
  pollfd ready[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
  const int polled = ::poll(ready, 2, static_cast<int>(wait.count()));
  if (polled <= 0) return;
  char buffer[kReadBufferBytes];
  // Any event counts, not just POLLIN: a hang-up can come alone and must reach read to be seen as
  // the end.
  if (ready[0].revents != 0) {
    const ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
    if (n > 0) {
      std::string_view chunk(buffer, static_cast<std::size_t>(n));
      while (!chunk.empty()) {
        const std::size_t nl = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, nl);
        if (!skipping_line_) pending_.append(piece);
        // A line of exactly 65536 bytes still passes; one byte more drops it whole.
        if (pending_.size() > kKeptBytes) {
          pending_.clear();
          skipping_line_ = true;
        }
        if (nl == std::string_view::npos) break;
        if (!skipping_line_) on_line(pending_);
        pending_.clear();
        skipping_line_ = false;
        chunk.remove_prefix(nl + 1);
      }
    } else if (n == 0 || errno != EINTR) {
      out_.reset();
      if (!pending_.empty() && !skipping_line_) on_line(pending_);
      pending_.clear();
    }
  }
  if (ready[1].revents != 0) {
    const ssize_t n = ::read(err_.get(), buffer, sizeof buffer);
    if (n > 0) {
      err_text_.append(buffer, static_cast<std::size_t>(n));
      // Trimmed only once twice the tail is held, so the cost stays one move per tail's worth.
      if (err_text_.size() > 2 * kKeptBytes) err_text_.erase(0, err_text_.size() - kKeptBytes);
    } else if (n == 0 || errno != EINTR) {
      err_.reset();
    }
  }
}

std::string ScriptOutput::take_err_text() {
  std::string text = std::move(err_text_);
  // A moved-from string has unspecified content, so it is emptied explicitly.
  err_text_.clear();
  if (text.size() > kKeptBytes) {
    std::size_t start = text.size() - kKeptBytes;
    // A cut inside a character would make the whole text invalid.
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    text.erase(0, start);
  }
  return text;
}

}  // namespace studio
