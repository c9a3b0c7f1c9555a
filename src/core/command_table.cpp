/*
 * Stores commands in registration order, with an index from name to position, and runs them by
 * name. dispatch_command finds the entry, then calls its body on the caller's thread or posts it
 * to one of the runtime's two pools, and hands the result or error text to reply. Tasks keep
 * pointers into the entry vector, so registration has to be over before dispatching starts.
 */
#include "core/command_table.hpp"

#include <stdexcept>

#include "core/application.hpp"

namespace studio {

void CommandTable::add(std::string name, CommandKind kind, Body body, bool blocking) {
  if (index_.contains(name)) throw std::logic_error("command registered twice: " + name);
  index_.emplace(name, entries_.size());
  entries_.push_back(Entry{std::move(name), kind, std::move(body), blocking});
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.name);
  return out;
}

std::optional<CommandKind> CommandTable::kind_of(std::string_view name) const {
  const Entry* e = find(name);
  if (!e) return std::nullopt;
  return e->kind;
}

namespace {

CommandResult run_guarded(const CommandTable::Entry& entry, Application& app, const Json& args) {
  // Library exceptions are turned into messages where they happen; this only keeps a stray one
  // from taking the whole program down with it.
  try {
    return entry.body(CommandContext{app, entry.name, args});
  } catch (const std::exception& ex) {
    return std::unexpected(json_error_text(ex));
  } catch (...) {
    return std::unexpected(std::string("unknown error"));
  }
}

}  // namespace

bool dispatch_command(Application& app, std::string_view name, Json args, Reply reply) {
  const CommandTable::Entry* entry = app.commands().find(name);
  if (entry == nullptr) return false;
  if (entry->kind == CommandKind::Sync) {
    reply(run_guarded(*entry, app, args));
    return true;
  }
  // The task owns args and reply because it can outlive this call. It only borrows entry and app,
  // which works because Application joins the runtime before its table is destroyed.
  auto run = [entry, &app, args = std::move(args), reply = std::move(reply)] { reply(run_guarded(*entry, app, args)); };
  // Dropping the future does not wait: it comes from a packaged_task, not std::async.
  if (entry->blocking) (void)app.runtime().spawn_blocking(std::move(run));
  else app.runtime().spawn(std::move(run));
  return true;
}

}  // namespace studio
