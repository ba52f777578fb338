// The entries' texts, the same on every system so that both are tested
// everywhere.
#include <fmt/format.h>

#include "autostart/autostart.h"

namespace tavrin::autostart::detail {

namespace {

// A word of an Exec line: quoted, with the characters the desktop entry
// format reserves inside quotes escaped, then the string escapes of a key's
// value on top ("\\" for one backslash), and "%%" for a percent sign.
std::string execWord(std::string_view word) {
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

std::string xmlEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

core::Result<std::string> DesktopEntryText(std::string_view program) {
  if (program.find_first_of("\n\r") != std::string_view::npos)
    return core::Fail(core::NewError("the program's path holds a line break"));
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tavrin Desktop\n"
      "Comment=Starts Tavrin Desktop in the tray when you sign in\n"
      "Exec={} {}\n"
      "Icon=tavrin-desktop\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n",
      execWord(program), kHiddenOption);
}

bool DesktopEntryEnabled(std::string_view text) {
  bool inMain = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with('[')) {
      inMain = line == "[Desktop Entry]";
      continue;
    }
    if (!inMain) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trimmed(line.substr(0, eq)), value = trimmed(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

// Beside the trigger and the principal, the settings a logon task of an
// interactive program needs: no time limit (the default of three days would
// end it), a start on battery too, and priority 5, a normal process's (the
// default 7 runs it below normal).
std::string TaskXml(std::string_view user, std::string_view program) {
  const std::string who = xmlEscaped(user);
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Author>{0}</Author>
    <Description>Starts {0} in the tray when {1} signs in.</Description>
  </RegistrationInfo>
  <Triggers>
    <LogonTrigger>
      <Enabled>true</Enabled>
      <UserId>{1}</UserId>
    </LogonTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <UserId>{1}</UserId>
      <LogonType>InteractiveToken</LogonType>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <StartWhenAvailable>false</StartWhenAvailable>
    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>
    <IdleSettings>
      <StopOnIdleEnd>false</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>
    <Priority>5</Priority>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>{2}</Command>
      <Arguments>{3}</Arguments>
    </Exec>
  </Actions>
</Task>
)",
      xmlEscaped(kEntryName), who, xmlEscaped(program), kHiddenOption);
}

}  // namespace tavrin::autostart::detail
