// Runs an action when the scope is left, however it is left.
//
//   auto tx = Open();
//   core::OnExit finish([&] { tx->Finish(); });
#pragma once

#include <utility>

namespace tavrin::core {

template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

}  // namespace tavrin::core
