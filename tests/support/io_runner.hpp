#pragma once
// An io_context run by threads of its own, and a way to run one coroutine on it from a test and
// wait for its result with a deadline.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace testenv {

class IoRunner {
 public:
  explicit IoRunner(int threads = 2) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~IoRunner() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

  // The coroutine's result, or none when it did not end before the deadline. For a coroutine
  // without a result, whether it ended.
  template <class T>
  auto run(boost::asio::awaitable<T> task,
           std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    auto future = boost::asio::co_spawn(ioc_, std::move(task), boost::asio::use_future);
    const bool ready = future.wait_for(deadline) == std::future_status::ready;
    if constexpr (std::is_void_v<T>) {
      if (ready) future.get();
      return ready;
    } else {
      return ready ? std::optional<T>(future.get()) : std::nullopt;
    }
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      ioc_.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace testenv
