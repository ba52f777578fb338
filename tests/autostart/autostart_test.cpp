// The sign-in entries' texts (both systems' forms, tested on each) and the
// XDG autostart entry on real files.
#include "autostart/autostart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#endif

namespace tavrin::autostart {
namespace {

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The expected parts include line breaks and indentation, which ties each UserId to its place,
// once under the trigger and once beside the logon type. A change in the layout of the XML
// therefore fails here too.
TEST(TaskXml, NamesTheUsersSignInTheProgramAndTheSettingsAnInteractiveProgramNeeds) {
  // The user's name holds all three characters that must be escaped: & becomes &amp;, < becomes
  // &lt; and > becomes &gt;.
  std::string xml = detail::TaskXml("PC\\Ann & <Bob>", "C:\\Program Files\\Tavrin\\tavrin.exe");
  for (const char* part :
       {"<LogonTrigger>\n      <Enabled>true</Enabled>\n      <UserId>PC\\Ann &amp; "
        "&lt;Bob&gt;</UserId>",
        "<UserId>PC\\Ann &amp; &lt;Bob&gt;</UserId>\n      "
        "<LogonType>InteractiveToken</LogonType>\n"
        "      <RunLevel>HighestAvailable</RunLevel>",
        "<Command>C:\\Program Files\\Tavrin\\tavrin.exe</Command>",
        "<Arguments>--hidden</Arguments>", "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
        "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
        "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>", "<Priority>5</Priority>"}) {
    EXPECT_TRUE(has(xml, part)) << part << "\n" << xml;
  }
  // The escaped form reads "Ann &amp; ", so "Ann & " can only match a place where escaping was
  // left out.
  EXPECT_FALSE(has(xml, "Ann & ")) << "an unescaped ampersand";
  // An XML declaration is valid only at the very start of a document, so nothing may come before
  // it.
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task "));
}

// Either key can turn the entry off. Blanks around the key and value do not count, nor does a
// carriage return at the line's end, and a text with neither key, even an empty one, is in force.
TEST(DesktopEntry, IsInForceUnlessHiddenOrDisabledInItsMainGroup) {
  struct Case {
    std::string text;
    bool enabled;
  };
  const std::string head = "[Desktop Entry]\nType=Application\nExec=tavrin\n";
  const std::vector<Case> cases = {
      {head, true},
      {head + "Hidden=true\n", false},
      {head + "Hidden = true \n", false},
      {head + "Hidden=false\n", true},
      {head + "X-GNOME-Autostart-enabled=false\n", false},
      {head + "X-GNOME-Autostart-enabled=true\r\n", true},
      // Another group's keys are not the entry's.
      {head + "[Desktop Action other]\nHidden=true\n", true},
      {"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::DesktopEntryEnabled(c.text), c.enabled) << c.text;
}

// A key's value ends with its line, so a break inside the path would cut the command short and
// turn the rest into a line of its own.
TEST(DesktopEntry, RefusesAPathWithALineBreak) {
  EXPECT_FALSE(detail::DesktopEntryText("/opt/tav\nrin"));
  EXPECT_FALSE(detail::DesktopEntryText("/opt/tav\rrin"));
}

#ifndef _WIN32

// The program and its arguments as a desktop session reads the Exec key:
// GLib's key-file unescaping, then its shell-like splitting, then "%%".
std::vector<std::string> execArgs(const std::string& text) {
  // The g_auto variables are freed on every return below; only argv needs freeing by hand.
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
    ADD_FAILURE() << error->message;
    return {};
  }
  // Undoes the first layer, the key file's backslash escapes, so the result still carries the
  // shell-like quotes.
  g_autofree char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &error);
  // No failure is recorded here, but the empty list cannot equal the arguments a caller expects.
  if (!exec) return {};
  int argc = 0;
  char** argv = nullptr;
  // Undoes the second layer: splits at blanks and removes quotes, without expanding $ or
  // backticks. On failure argv is not set, so there is nothing to free.
  if (!g_shell_parse_argv(exec, &argc, &argv, &error)) {
    ADD_FAILURE() << exec << ": " << error->message;
    return {};
  }
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    // Each pair loses one sign and the search goes on behind the one kept: "a%%%%b" becomes
    // "a%%b". Searching again from the same place would shrink it to "a%b".
    for (std::size_t at = arg.find("%%"); at != std::string::npos; at = arg.find("%%", at + 1))
      arg.erase(at, 1);
    out.push_back(arg);
  }
  g_strfreev(argv);
  return out;
}

// Reads the entry back as a session would, so any quoting that yields the same arguments passes.
TEST(DesktopEntry, TheSessionStartsExactlyTheProgramHidden) {
  // A plain path, one with a blank that would split it, one with the characters special to the
  // quoting or the Exec key, and one outside ASCII.
  for (std::string program :
       {"/usr/bin/tavrin", "/opt/My Apps/tavrin", "/opt/a$b\"c\\d%e`f'g", "/home/کاربر/tavrin"}) {
    auto text = detail::DesktopEntryText(program);
    ASSERT_TRUE(text) << program;
    EXPECT_EQ(execArgs(*text), (std::vector<std::string>{program, "--hidden"})) << *text;
    EXPECT_TRUE(has(*text, "\nType=Application\n")) << *text;
  }
}

std::string read(const std::string& path) {
  return test::ReadFile(path);
}

// Keeps only the permission bits. If stat fails the test is marked failed and 0 is returned, as
// ASSERT cannot be used in a function that returns a value.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(XdgEntry, MadeReadRemovedAndSeenOffAfterTheUserRemovedIt) {
  test::TempDir home;
  const std::string folder = home.Join("config/autostart");
  const std::string file = folder + "/app.tavrin.TavrinDesktop.desktop";
  auto entry = NewXdgEntry(folder, "/opt/tavrin/tavrin");
  // Compared with false instead of negated, because Exists() can also return no answer, and that
  // must not pass for "off".
  EXPECT_EQ(entry->Exists(), false);
  ASSERT_TRUE(entry->Make());
  EXPECT_EQ(entry->Exists(), true);
  EXPECT_EQ(read(file), *detail::DesktopEntryText("/opt/tavrin/tavrin"));
  // Neither config nor autostart existed, so Make creates the parent folder as well.
  EXPECT_EQ(modeOf(folder), 0700u);
  // 0022 is write access for group and others: a mode of 0644 passes, 0664 leaves 0020 and fails.
  EXPECT_EQ(modeOf(file) & 0022u, 0u) << "others may change the entry";
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  // By hand: removed, then made again and disabled in a settings program.
  std::filesystem::remove(file);
  EXPECT_EQ(entry->Exists(), false);
  ASSERT_TRUE(entry->Make());
  std::ofstream(file, std::ios::app) << "Hidden=true\n";
  // The file is still there, so its text must have been read: an entry that the session ignores
  // counts as off.
  EXPECT_EQ(entry->Exists(), false);
  // On again overwrites the disabled one.
  ASSERT_TRUE(entry->Make());
  // Holds only if Make replaced the whole text; the appended Hidden=true would otherwise still be
  // in force.
  EXPECT_EQ(entry->Exists(), true);

  // Off removes the file and leaves the folder and its other entries.
  std::ofstream(folder + "/other.desktop") << "[Desktop Entry]\n";
  ASSERT_TRUE(entry->Remove());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(folder + "/other.desktop"));
  EXPECT_EQ(entry->Exists(), false);
  EXPECT_TRUE(entry->Remove()) << "removing no entry";
}

// A plain file named config blocks the folder, which stops even root, whereas missing permissions
// would not.
TEST(XdgEntry, AFolderThatCannotBeMadeIsAnError) {
  test::TempDir home;
  std::ofstream(home.Join("config")) << "a file where the folder goes";
  auto entry = NewXdgEntry(home.Join("config/autostart"), "/opt/tavrin/tavrin");
  EXPECT_FALSE(entry->Make());
  EXPECT_EQ(entry->Exists(), false);
}

TEST(XdgEntry, ThisProgramsEntryLiesInTheUsersConfigFolderAndStartsThisExecutable) {
  test::TempDir home;
  const char* before = std::getenv("XDG_CONFIG_HOME");
  // A copy, since setenv may invalidate the pointer from getenv; after that, before only tells
  // whether the variable was set.
  std::string saved = before ? before : "";
  ::setenv("XDG_CONFIG_HOME", home.Path().c_str(), 1);
  // The variable is put back right after this call and ahead of the first ASSERT, which could
  // otherwise leave the test with the variable still changed.
  auto entry = ForThisProgram();
  if (before)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(entry) << entry.error().Message();
  // The variable is already restored, yet the file must appear under home: the entry settled its
  // folder when it was made.
  ASSERT_TRUE((*entry)->Make());
  std::string text = read(home.Join("autostart/app.tavrin.TavrinDesktop.desktop"));
  // /proc/self/exe is a link to the running test program; canonical resolves it to the real path
  // that the entry must name.
  EXPECT_EQ(execArgs(text),
            (std::vector<std::string>{std::filesystem::canonical("/proc/self/exe"), "--hidden"}));
}

#endif

}  // namespace
}  // namespace tavrin::autostart
