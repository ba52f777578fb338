// A value made once for the whole process. A second caller waits for the
// first to finish and shares its result.
//
//   static core::OnceValue<Config> cfg;
//   const Config& c = cfg.Get([] { return LoadConfig(); });
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

namespace tavrin::core {

template <class T>
class OnceValue {
 public:
  template <class Make>
  const T& Get(Make&& make) {
    std::call_once(flag_, [&] {
      value_.emplace(make());
      ready_.store(true, std::memory_order_release);
    });
    return *value_;
  }

  // True once a Get() has finished making the value.
  bool Ready() const { return ready_.load(std::memory_order_acquire); }

  // The value if made, else nullptr; never waits.
  const T* TryGet() const { return Ready() ? &*value_ : nullptr; }

 private:
  std::once_flag flag_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace tavrin::core
