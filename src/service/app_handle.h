// The one thing the runner needs of the desktop application: sending events
// to the page. The desktop layer implements it.
#pragma once

#include <string>

namespace tavrin::service {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Emits the custom event `name` to the page with an empty list as its data.
  // Must not throw: the runner calls it while its tasks are running.
  virtual void EmitEvent(const std::string& name) = 0;
};

}  // namespace tavrin::service
