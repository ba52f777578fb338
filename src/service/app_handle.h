// What the services need of the desktop application: sending events to the
// page, a task to run when the application shuts down, and its end. The
// desktop layer implements it.
#pragma once

#include <functional>
#include <string>

namespace tavrin::service {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Emits the custom event `name` to the page with an empty list as its data.
  // Must not throw: the runner calls it while its tasks are running.
  virtual void EmitEvent(const std::string& name) = 0;
  // Registers a task that runs once when the application shuts down, before
  // its window closes.
  virtual void OnShutdown(std::function<void()> task) = 0;
  // Whether the shutdown under way is the user's session ending, when the
  // system gives the process a few seconds only.
  virtual bool SessionEnding() const = 0;
  // Ends the application as the tray's quit entry does: its shutdown runs,
  // its event loop ends, and the program then ends with code 0.
  virtual void Quit() = 0;
};

}  // namespace tavrin::service
