#pragma once
// Runs a helper program to completion: argument vector, its own process group, both output
// streams drained while it runs (a chatty child never blocks on a full pipe), optional input,
// and a time limit after which the whole group is killed.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "services/process/child_process.hpp"

namespace studio {

struct RunOptions {
  SpawnOptions spawn;  // stdout/stderr in Pipe mode are captured; other modes are left as set
  std::optional<std::chrono::milliseconds> timeout;
  // Written to the child's standard input, which is then closed (forces stdin to Pipe).
  std::optional<std::string> input;
  // Bytes kept per stream; the rest is read and dropped so the child can go on.
  std::size_t max_capture_bytes = 64u * 1024u * 1024u;
  // Capture ends when the child itself ends, with what it wrote by then, instead of when
  // every writer has closed the pipes: a descendant that keeps them open does not hold the run.
  bool stop_at_exit = false;
  // The child's descendants are recorded at every turn while it runs, so those that left its
  // group can still be stopped once it has ended and they were handed to another parent.
  bool record_tree = false;
};

struct ProgramOutput {
  ExitStatus status;
  std::string stdout_text;  // raw bytes as the child wrote them
  std::string stderr_text;
  bool timed_out = false;
  // Set when reading the output failed (the system error text); the child was then killed
  // and reaped, and `status` says nothing of the run.
  std::optional<std::string> read_error;
};

namespace ProgramRunner {

// Fails only when the program cannot be started (the system error text); a non-zero exit is
// a result, not an error.
std::expected<ProgramOutput, std::string> run(RunOptions options);

// The rest of a run for a child already started with `options.spawn`: its input written, its
// output captured, the time limit kept, and its end.
ProgramOutput collect(const std::shared_ptr<ChildProcess>& child, const RunOptions& options);

// The same with an argument vector and every other setting at its default.
std::expected<ProgramOutput, std::string> run(std::vector<std::string> argv,
                                              std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace ProgramRunner
}  // namespace studio
