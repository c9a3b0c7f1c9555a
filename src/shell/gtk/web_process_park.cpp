// A test hook that widens one moment: a web process killed while it starts (before it told the
// program its pid) makes WebKit abort the whole program, and that moment lasts a few hundred
// milliseconds at most. Honoured only when the starter set TANDRELL_TEST_PARK_WEB_PROCESS to a
// file and has made that file, empty: the next web process the window asks for is stopped
// (SIGSTOP) as it appears, and its pid is written to that file when it had not loaded WebKit
// yet, so the starter can kill it in that moment. A web process seen too late goes on; the next
// reload watches again. Until the starter makes the file a lost page loads as always: a page
// lost while the program starts must not have its successor stopped with nobody to kill it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.hpp"
#include "shell/gtk/shell_state.hpp"

namespace studio {

namespace {

constexpr const char* kParkVariable = "TANDRELL_TEST_PARK_WEB_PROCESS";

std::string read_text(const std::filesystem::path& path) { return read_process_file(path).value_or(std::string()); }

void add_descendants(pid_t pid, std::vector<pid_t>& out) {
  std::error_code error;
  for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && task != end; task.increment(error)) {
    std::istringstream children(read_text(task->path() / "children"));
    for (pid_t child; children >> child;) {
      out.push_back(child);
      add_descendants(child, out);
    }
  }
}

bool is_web_process(pid_t pid) { return read_text("/proc/" + std::to_string(pid) + "/comm").rfind("WebKitWebProces", 0) == 0; }

// It says its pid with WebKit's own code: before that is loaded, it has not said it yet, and the
// program waits for it.
bool has_not_loaded_webkit(pid_t pid) {
  return read_text("/proc/" + std::to_string(pid) + "/maps").find("libwebkit2gtk") == std::string::npos;
}

}  // namespace

void park_next_web_process_if_asked() {
  const char* file = std::getenv(kParkVariable);
  if (!file || !*file) return;
  std::error_code error;
  if (std::filesystem::file_size(file, error) != 0 || error) return;
  std::vector<pid_t> before;
  add_descendants(::getpid(), before);
  std::thread([known = std::set<pid_t>(before.begin(), before.end()), file = std::string(file)]() mutable {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      std::vector<pid_t> now;
      add_descendants(::getpid(), now);
      for (pid_t pid : now) {
        // A process is looked at again until it runs the web process: it may not have reached
        // its exec yet.
        if (known.contains(pid) || !is_web_process(pid)) continue;
        known.insert(pid);
        ::kill(pid, SIGSTOP);
        if (!has_not_loaded_webkit(pid)) {
          ::kill(pid, SIGCONT);
          std::cerr << "The web process " << pid << " was seen after it started; it is not parked." << std::endl;
          return;
        }
        std::ofstream(file + ".part") << pid << "\n";
        std::filesystem::rename(file + ".part", file);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }).detach();
}

}  // namespace studio
