// Starting the program when the user signs in, with its window hidden (the
// tray only). One entry per system, made and removed on the user's request:
//
//   auto entry = autostart::ForThisProgram();   // this user, this executable
//   if (entry) (*entry)->Make();                 // from the next sign-in on
//   bool on = (*entry)->Exists().value_or(false);
//
// Linux: an XDG autostart entry, "<config dir>/autostart/" + kDesktopFile.
// Windows: a logon task of the user's own that runs the program at the
// highest privileges, when the program runs elevated (Windows starts nothing
// that asks for elevation from the Run key); else the Run key's value.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::autostart {

// The option the entry starts the program with.
inline constexpr std::string_view kHiddenOption = "--hidden";
// The entry's file name on Linux: the program's own desktop file id, which
// nothing else in the autostart folder may take.
inline constexpr std::string_view kDesktopFile = "app.tavrin.TavrinDesktop.desktop";
// The Run key's value on Windows, and the start of the logon task's name.
inline constexpr std::string_view kEntryName = "Tavrin Desktop";

class Entry {
 public:
  virtual ~Entry() = default;
  // Whether the entry is there and in force: a user who removed or disabled
  // it by hand sees false.
  virtual core::Result<bool> Exists() = 0;
  // Makes the entry anew: the program with kHiddenOption at each sign-in.
  virtual core::Result<void> Make() = 0;
  // Removes what Make made, nothing else; no entry is no error.
  virtual core::Result<void> Remove() = 0;
};

// The entry for the running executable and the current user.
core::Result<std::shared_ptr<Entry>> ForThisProgram();

// Linux build: the entry as the file kDesktopFile in folder (made when
// missing), starting program.
std::shared_ptr<Entry> NewXdgEntry(std::string folder, std::string program);

// Windows build.
struct WindowsEntryOptions {
  std::string program;    // the executable's full path
  bool logonTask = true;  // a logon task, else the Run key
  std::string taskName;   // the task's name in the Task Scheduler's root folder
  std::string runValue;   // the value under HKCU\Software\Microsoft\Windows\CurrentVersion\Run
  std::string user;       // DOMAIN\name: the task's trigger and principal
};
std::shared_ptr<Entry> NewWindowsEntry(WindowsEntryOptions options);

namespace detail {

// The desktop entry's text for program; an error for a path a desktop entry
// cannot hold (a line break).
core::Result<std::string> DesktopEntryText(std::string_view program);
// Whether a desktop entry's text leaves it in force: neither Hidden=true nor
// X-GNOME-Autostart-enabled=false in its main group.
bool DesktopEntryEnabled(std::string_view text);
// The logon task's XML: user's sign-in starts program with kHiddenOption at
// the highest privileges, with no time limit, on battery too.
std::string TaskXml(std::string_view user, std::string_view program);

}  // namespace detail

}  // namespace tavrin::autostart
