#pragma once
// The asynchronous runtime: a multi-threaded pool for command tasks and a separate pool for
// blocking work, so a long file or process wait never starves the command tasks.
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace studio {

class Runtime {
 public:
  Runtime(std::size_t task_threads, std::size_t blocking_threads)
      : tasks_(task_threads), blocking_(blocking_threads) {}
  Runtime() : Runtime(default_task_threads(), 16) {}
  ~Runtime() { join(); }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A detached task; nobody waits for it.
  void spawn(std::function<void()> task) { asio::post(tasks_, std::move(task)); }

  template <class F>
  auto spawn_blocking(F&& work) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    auto future = task->get_future();
    asio::post(blocking_, [task] { (*task)(); });
    return future;
  }

  // Runs `work` on the task pool and waits for it (the set-up hook's database step).
  template <class F>
  auto block_on(F&& work) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    auto future = task->get_future();
    asio::post(tasks_, [task] { (*task)(); });
    return future.get();
  }

  void join() {
    tasks_.join();
    blocking_.join();
  }

 private:
  static std::size_t default_task_threads();

  asio::thread_pool tasks_;
  asio::thread_pool blocking_;
};

}  // namespace studio
