#include "dns/ares_driver.h"

#include <mutex>

namespace tavrin::dns {

namespace detail {
// The system's part of Init(), before c-ares.
void StartSockets();
}  // namespace detail

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    detail::StartSockets();
    ares_library_init(ARES_LIB_INIT_ALL);
  });
}

core::Result<Ended> Drive(ares_channel channel, const std::function<bool()>& done,
                          std::optional<Clock::time_point> deadline,
                          std::span<const Interrupt> interrupts) {
  while (!done()) {
    // ares_timeout() answers with a pointer to one of these two.
    timeval wait{}, max{};
    timeval* next = nullptr;
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) {
        ares_cancel(channel);
        return Ended::DEADLINE;
      }
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - now);
      max.tv_sec = static_cast<decltype(max.tv_sec)>(left.count() / 1000000);
      max.tv_usec = static_cast<decltype(max.tv_usec)>(left.count() % 1000000);
      next = ares_timeout(channel, &max, &wait);
    } else {
      next = ares_timeout(channel, nullptr, &wait);
    }
    // Nothing pending at all: look again in a second.
    const int waitMs = next == nullptr
                           ? 1000
                           : static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    auto interrupted = detail::WaitAndProcess(channel, interrupts, waitMs);
    if (!interrupted) return core::Fail(interrupted.error());
    if (*interrupted) {
      ares_cancel(channel);
      return Ended::INTERRUPTED;
    }
  }
  return Ended::DONE;
}

}  // namespace tavrin::dns
