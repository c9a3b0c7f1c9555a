#pragma once
// The command table: names mapped to thin controllers, each declaring its parameters in
// order. Parameters are payload values read strictly from the argument object, shared state
// fetched by type (by reference, or shared with `shared_state`), or the application handle
// (the database connection is a kind of its own, in database/database_param.hpp); the first one that cannot be had answers the
// call with an argument error and the body never runs.
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/json_codec.hpp"

namespace studio {

class Application;

using CommandResult = std::expected<Json, std::string>;
// Answered exactly once, with the value or the command's error message.
using Reply = std::function<void(CommandResult)>;

enum class CommandKind { Sync, Async };

struct CommandContext {
  Application& app;
  std::string_view command;
  const Json& args;
};

// ---- parameter kinds ----

template <class T>
struct ArgParam {
  std::string_view key;
  using stored = T;
  std::expected<T, std::string> resolve(const CommandContext& ctx) const {
    auto failure = [&](const std::string& why) {
      return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, ctx.command, why));
    };
    std::size_t n = count_key(ctx.args, key);
    if (n > 1) return failure(fmt::format("duplicate field `{}`", key));
    const Json* value = n == 1 ? find_member(ctx.args, key) : nullptr;
    if (value == nullptr) {
      if constexpr (is_optional<T>::value) return T{};
      else return failure(fmt::format("command {} missing required key {}", ctx.command, key));
    }
    auto read = JsonCodec<T>::read(*value);
    if (!read) return failure(read.error());
    return std::move(*read);
  }
  static T&& pass(T& v) { return std::move(v); }
};

template <class T>
constexpr ArgParam<T> arg(std::string_view key) {
  return {key};
}

template <class T>
struct StateParam {
  using stored = std::shared_ptr<T>;
  std::expected<stored, std::string> resolve(const CommandContext& ctx) const;
  static T& pass(stored& v) { return *v; }
};

// The same state handed over as shared ownership, for services that keep it past the call.
template <class T>
struct SharedStateParam {
  using stored = std::shared_ptr<T>;
  std::expected<stored, std::string> resolve(const CommandContext& ctx) const { return StateParam<T>{}.resolve(ctx); }
  static stored pass(stored& v) { return v; }
};

// Shared state that may be absent; the command decides.
template <class T>
struct MaybeStateParam {
  using stored = std::shared_ptr<T>;
  std::expected<stored, std::string> resolve(const CommandContext& ctx) const;
  static stored pass(stored& v) { return v; }
};

// State a service keeps for the application's life, made on first use.
template <class T>
struct ObtainedStateParam {
  using stored = std::shared_ptr<T>;
  std::expected<stored, std::string> resolve(const CommandContext& ctx) const;
  static T& pass(stored& v) { return *v; }
};

struct AppParam {
  using stored = Application*;
  std::expected<stored, std::string> resolve(const CommandContext& ctx) const { return &ctx.app; }
  static Application& pass(stored& v) { return *v; }
};

template <class T>
constexpr StateParam<T> state() {
  return {};
}
template <class T>
constexpr SharedStateParam<T> shared_state() {
  return {};
}
template <class T>
constexpr MaybeStateParam<T> maybe_state() {
  return {};
}
template <class T>
constexpr ObtainedStateParam<T> obtained_state() {
  return {};
}
constexpr AppParam app_handle() { return {}; }

// A kind that sets `late` is resolved after all the others, so a malformed payload is
// reported before a missing database, as when the body checked it.
template <class P>
constexpr bool resolved_late() {
  if constexpr (requires { P::late; }) return P::late;
  else return false;
}

// ---- result encoding ----

template <class R>
CommandResult encode_result(R&& value) {
  using V = std::decay_t<R>;
  if constexpr (std::is_same_v<V, CommandResult>) {
    return std::forward<R>(value);
  } else if constexpr (requires { typename V::error_type; typename V::value_type; }) {
    if (!value) return std::unexpected(std::string(value.error()));
    if constexpr (std::is_void_v<typename V::value_type>) return Json(nullptr);
    else return write_json(*value);
  } else {
    return write_json(value);
  }
}

class CommandTable {
 public:
  using Body = std::function<CommandResult(const CommandContext&)>;

  struct Entry {
    std::string name;
    CommandKind kind;
    Body body;
    bool blocking = false;  // an asynchronous command that runs on the blocking pool
  };

  template <class F, class... P>
  void sync(std::string name, F f, P... params) {
    add(std::move(name), CommandKind::Sync, bind(std::move(f), std::move(params)...));
  }

  template <class F, class... P>
  void async(std::string name, F f, P... params) {
    add(std::move(name), CommandKind::Async, bind(std::move(f), std::move(params)...));
  }

  // An asynchronous command whose body may wait long (for a child to end): it runs on the
  // blocking pool, so it never holds one of the few task workers.
  template <class F, class... P>
  void async_blocking(std::string name, F f, P... params) {
    add(std::move(name), CommandKind::Async, bind(std::move(f), std::move(params)...), true);
  }

  // Swaps the body of a registered command, keeping its kind and place; false when the name
  // is not registered. The window tests steer the start page's checks by it.
  template <class F, class... P>
  bool replace(std::string_view name, F f, P... params) {
    auto it = index_.find(std::string(name));
    if (it == index_.end()) return false;
    entries_[it->second].body = bind(std::move(f), std::move(params)...);
    return true;
  }

  const Entry* find(std::string_view name) const;
  // Names in registration order.
  std::vector<std::string> names() const;
  std::optional<CommandKind> kind_of(std::string_view name) const;

 private:
  void add(std::string name, CommandKind kind, Body body, bool blocking = false);

  template <class F, class... P>
  static Body bind(F f, P... params) {
    return [f = std::move(f), params = std::make_tuple(std::move(params)...)](const CommandContext& ctx) mutable
           -> CommandResult {
      std::tuple<std::optional<typename P::stored>...> values;
      std::string error;
      auto resolve_pass = [&]<std::size_t... I>([[maybe_unused]] bool late_pass, std::index_sequence<I...>) {
        return ([&] {
          if (resolved_late<std::tuple_element_t<I, std::tuple<P...>>>() != late_pass) return true;
          auto r = std::get<I>(params).resolve(ctx);
          if (!r) {
            error = std::move(r.error());
            return false;
          }
          std::get<I>(values).emplace(std::move(*r));
          return true;
        }() && ...);
      };
      bool ok = resolve_pass(false, std::index_sequence_for<P...>{}) && resolve_pass(true, std::index_sequence_for<P...>{});
      if (!ok) return std::unexpected(std::move(error));
      return [&]<std::size_t... I>(std::index_sequence<I...>) -> CommandResult {
        using R = decltype(f(P::pass(*std::get<I>(values))...));
        if constexpr (std::is_void_v<R>) {
          f(P::pass(*std::get<I>(values))...);
          return Json(nullptr);
        } else {
          return encode_result(f(P::pass(*std::get<I>(values))...));
        }
      }(std::index_sequence_for<P...>{});
    };
  }

  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Runs a command by name: synchronous ones before returning, asynchronous ones as a task on
// the runtime. Returns false (and touches nothing) when the name is not in the table.
bool dispatch_command(Application& app, std::string_view name, Json args, Reply reply);

}  // namespace studio

#include "core/application.hpp"

namespace studio {

template <class T>
std::expected<std::shared_ptr<T>, std::string> StateParam<T>::resolve(const CommandContext& ctx) const {
  auto value = ctx.app.states().template get<T>();
  if (!value)
    return std::unexpected(fmt::format(
        "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
        ctx.command));
  return value;
}

template <class T>
std::expected<std::shared_ptr<T>, std::string> MaybeStateParam<T>::resolve(const CommandContext& ctx) const {
  return ctx.app.states().template get<T>();
}

template <class T>
std::expected<std::shared_ptr<T>, std::string> ObtainedStateParam<T>::resolve(const CommandContext& ctx) const {
  return ctx.app.states().template obtain<T>();
}

}  // namespace studio
