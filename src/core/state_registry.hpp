#pragma once
// Typed shared state: one instance per type, registered once, fetched by type from any thread.
#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace studio {

class StateRegistry {
 public:
  // Registers `value` unless a value of this type is already there; returns whether it took.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }

  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The state of this type, made with `T()` and registered by the first caller: for state a
  // service keeps for the life of the application (progress, caches, locks).
  template <class T>
  std::shared_ptr<T> obtain() {
    std::lock_guard lock(mutex_);
    auto key = std::type_index(typeid(T));
    auto it = states_.find(key);
    if (it == states_.end()) it = states_.emplace(key, std::make_shared<T>()).first;
    return std::static_pointer_cast<T>(it->second);
  }

  // Lets go of every state; each goes once nobody else holds it, outside the lock, so that a
  // state may look up others while it goes.
  void clear() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
    {
      std::lock_guard lock(mutex_);
      states.swap(states_);
    }
  }

  // Type names in registration order are not kept; tests ask for presence by type.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return states_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace studio
