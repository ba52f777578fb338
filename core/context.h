// Cancellation, deadlines and request-scoped values for blocking work.
//
// Every blocking operation takes a Context and returns promptly once it ends.
// A Context is a cheap handle to shared state; copies refer to the same node.
//
//   auto [ctx, cancel] = core::WithTimeout(parent, 5s);
//   if (!ctx.WaitFor(1s)) { ... still running ... }
//   cancel();                    // ends ctx and every context made from it
//   ctx.Err()->Message();        // "context canceled"
//
// An fd-driven loop (epoll, a multi handle) learns about the end through
// AfterFunc, which runs a callback once when the context ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"

namespace tavrin::core {

namespace detail {
struct ContextNode;
}
class CancelFunc;
class AfterFuncHandle;

// The key of a context value. Declare one per kind of value, at namespace scope:
//   inline const core::ContextKey<Hub> hubKey{"telemetry hub"};
template <class T>
struct ContextKey {
  const char* name;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Same as Background().
  Context();

  // The root: never ends, has no deadline and no values.
  static Context Background();

  // Why the context ended: Canceled() or DeadlineExceeded(); nullopt while alive.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  bool WaitUntil(Clock::time_point until) const;

  // The value stored under `key` by this context or the nearest ancestor.
  template <class T>
  std::shared_ptr<T> Value(const ContextKey<T>& key) const {
    return std::static_pointer_cast<T>(valueOf(&key));
  }

 private:
  friend struct detail::ContextNode;
  friend class CancelFunc;
  friend class AfterFuncHandle;
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  template <class T>
  friend Context WithValue(const Context&, const ContextKey<T>&, std::shared_ptr<T>);
  friend AfterFuncHandle AfterFunc(const Context&, std::function<void()>);

  explicit Context(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<void> valueOf(const void* key) const;
  static Context withValue(const Context& parent, const void* key, std::shared_ptr<void> value);

  std::shared_ptr<detail::ContextNode> node_;
};

// Ends its context (and the contexts made from it) with Canceled(). Calling it
// again, or after the context ended by other means, does nothing. Dropping it
// without calling it leaves the context alive until its parent ends.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  explicit operator bool() const { return node_ != nullptr; }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Context::Clock::time_point);
  explicit CancelFunc(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::ContextNode> node_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
namespace detail {
// now + d, held at the clock's end rather than overflowing, so that a huge
// duration means "no limit".
inline Context::Clock::time_point TimeAfter(std::chrono::nanoseconds d) {
  auto now = Context::Clock::now();
  if (d > Context::Clock::time_point::max() - now) return Context::Clock::time_point::max();
  return now + d;
}
}  // namespace detail

inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                  std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, detail::TimeAfter(timeout));
}

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, std::shared_ptr<T> value) {
  return Context::withValue(parent, &key, std::move(value));
}

// A registration made by AfterFunc. Stop() unregisters; it returns true when
// the callback had not started, so it will never run.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  bool Stop();

 private:
  friend AfterFuncHandle AfterFunc(const Context&, std::function<void()>);
  AfterFuncHandle(std::weak_ptr<detail::ContextNode> node, std::uint64_t id)
      : node_(std::move(node)), id_(id) {}
  std::weak_ptr<detail::ContextNode> node_;
  std::uint64_t id_ = 0;
};

// Runs `fn` once when ctx ends (at once, on this thread, if it already has).
// Otherwise it runs on the thread that ends the context, after the context is
// marked done; keep it short and non-blocking (wake a loop, no more).
AfterFuncHandle AfterFunc(const Context& ctx, std::function<void()> fn);

}  // namespace tavrin::core
