#pragma once
// Cancellation and deadlines, passed down from the application to every remote
// call. A context ends once, by cancel, by its deadline or by its parent ending;
// blocked operations register what to do then (close a channel, stop a transfer).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/error.h"

namespace core {

class Context;
using Ctx = std::shared_ptr<Context>;
using CancelFn = std::function<void()>;
using Clock = std::chrono::steady_clock;

// Ends a context when the scope is left, whichever way: nothing started under it
// outlives the call.
struct CancelOnExit {
  CancelFn cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Handle = std::uint64_t;

  // The root: never ends by itself.
  static Ctx background();
  static std::pair<Ctx, CancelFn> withCancel(const Ctx& parent);
  // The child ends at the earlier of its own deadline and the parent's end.
  static std::pair<Ctx, CancelFn> withDeadline(const Ctx& parent, Clock::time_point when);
  static std::pair<Ctx, CancelFn> withTimeout(const Ctx& parent, Clock::duration d);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool done() const;
  // "context canceled" or "context deadline exceeded" once ended; nothing before.
  std::optional<Error> err() const;
  // Blocks until the context ends or d passes; true when it has ended.
  bool waitFor(Clock::duration d) const;
  void wait() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Time left before the deadline (nullopt when there is none; zero when past).
  std::optional<Clock::duration> remaining() const;

  // fn runs once when the context ends, on the thread that ends it; at once (on
  // this thread) when it has ended already. Keep it short and non-blocking.
  Handle onDone(std::function<void()> fn);
  void removeOnDone(Handle h);

  static Error canceledError();
  static Error deadlineError();

 private:
  Context() = default;
  void end(ErrorKind why);
  static std::pair<Ctx, CancelFn> derive(const Ctx& parent, std::optional<Clock::time_point> when);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<ErrorKind> ended_;
  std::optional<Clock::time_point> deadline_;
  std::map<Handle, std::function<void()>> callbacks_;
  Handle nextHandle_ = 1;
  std::weak_ptr<Context> parent_;
  Handle parentHandle_ = 0;
  std::uint64_t timerId_ = 0;
};

}  // namespace core
