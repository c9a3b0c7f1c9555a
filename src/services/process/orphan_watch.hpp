#pragma once
// What the program started must not outlive it when it dies without a quit (SIGKILL, a crash,
// the out-of-memory killer): a robot program left running keeps driving the arms with nobody
// to stop it. A watcher process, started first and in a session of its own, holds one end of
// a socket; when that end reads EOF without a goodbye the program is gone, and the watcher
// stops every process carrying this instance's marker in its environment (every child of
// ChildProcess::spawn and what they start, also helpers that left the group or session),
// giving registered children the stop their kind uses first. Every spawn is announced before
// it happens, so a kill while a child is between its spawn and its exec finds it all the same:
// the child holds a pipe until its exec closes it, and the watcher looks for it for as long as
// that pipe has a writer, however long the spawn takes.
//
// The watcher also hears the program's main loop beat: when the beat stops (the loop hangs, or
// the process is stopped) it lets go of every key a child is fed, and with a watchdog set it
// ends a program silent past the bound as a crash. A watcher that dies is replaced at once by
// one told everything the first was of what still runs, and when the loop last beat; one that
// stops reading (its socket stays full) is killed and replaced the same way. Nothing sent to
// the watcher ever waits. When no watcher can be started, at start-up or later, the watch is
// lost, and a new one is tried each second until one starts.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/process/orphan_stop.hpp"

namespace studio {

// The private first argument that makes the executable the watcher.
inline constexpr std::string_view kOrphanWatchArgument = "--halvex-orphan-watch";
// The environment variable that marks the program's children: "<instance token>/<serial>".
inline constexpr std::string_view kOrphanWatchMarker = "TANDRELL_ORPHAN_WATCH";

// At the very top of main(): when the executable was started as the watcher, runs it and
// ends the process; otherwise returns at once.
void run_orphan_watch_if_asked(int argc, char** argv);

// Starts the watcher (`program` run with the private argument; the running executable by
// default) and marks every child spawned from now on. Called once, before any other thread
// runs; it starts a thread of its own (joined by end_orphan_watch) that replaces a watcher that
// died, and says so on standard error. False when it could not start: the watch is then lost
// from the start (robot starts are refused) and a watcher is tried each second.
bool start_orphan_watch(const std::filesystem::path& program = "/proc/self/exe");
// The orderly quit has stopped everything it knows: the watcher TERMs, then KILLs, whatever
// of this instance is still marked, and ends. Processes meant to outlive the program (the
// opener's browser, a restarted program) are started unmarked and stay. Joins the watch's
// thread; waits a few seconds at most for the goodbye to reach a watcher that does not read,
// then ends that watcher.
void end_orphan_watch();
// True while the watch was started and no watcher runs now: a dead watcher could not be
// replaced yet. What starts meanwhile would outlive a death of the program. False without a
// watch and after end_orphan_watch.
bool orphan_watch_lost();

// How long a silent main loop lets go of the held keys. A beat costs a one-byte datagram and
// a wake-up of the loop and of the watcher.
inline constexpr std::chrono::milliseconds kBeatSilence{1000};
// The main loop's beat, or with false its orderly end, after which silence means nothing again
// (core/main_loop_beat.hpp listens with it once the watch started). A beat never waits. Before
// the first beat silence means nothing (start-up, tools without a loop); a watcher that takes
// over later counts silence from the loop's last beat.
void beat_orphan_watch(bool running);
// From now on a main loop silent for `bound` after its first beat is ended with SIGKILL, as a
// crash ends it: for a program something brings back (the kiosk's supervisor).
void set_orphan_watchdog(std::chrono::milliseconds bound);

// The watcher, a child of the program that holds copies of the children's pipes: no helper
// of theirs. nullopt without a watcher.
std::optional<pid_t> orphan_watcher_pid();

// The marker entry ("NAME=VALUE") for a child with `serial`; nullopt without a watcher.
std::optional<std::string> orphan_watch_marker(std::uint64_t serial);

// Should the program die without a quit, the watcher leaves at `path` the record of the
// operations it stops (orphan_record.hpp), written before it stops them. Nothing without a
// watcher.
void leave_orphan_record(const std::filesystem::path& path);

// Told by ChildProcess::spawn: before the spawn, that serial `serial` is being started, with
// its stop (nullopt: TERM, then KILL), the operation it is (empty for none), the read ends of its output pipes, the read end of the
// pipe whose write end the child holds until its exec (-1 for none) and the descriptors it
// holds (the watcher keeps copies); after it, its pid and pidfd, or that it failed. Nothing
// without a watcher.
void announce_orphan_spawn(std::uint64_t serial, const std::optional<OrphanStop>& stop, std::string_view operation,
                           const std::vector<int>& output_pipes, int exec_pipe, const std::vector<int>& held_fds);
void confirm_orphan_spawn(std::uint64_t serial, pid_t pid, int pidfd);
void cancel_orphan_spawn(std::uint64_t serial);
// Told by the child's waiter once its leader ended: a new watcher need not hear of it, and the
// copies kept for one (its locks among them) are let go.
void forget_orphan_spawn(std::uint64_t serial);

// How long a marked process that nobody registered has between TERM and KILL.
inline constexpr std::chrono::milliseconds kOrphanTermGrace{2000};

}  // namespace studio
