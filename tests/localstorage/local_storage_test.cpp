// The store over a private home directory: what each operation makes of each
// state the file can be in, its mode, and its survival of a killed writer.
#include "localstorage/local_storage.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "localstorage/killed_writer.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#ifdef _WIN32
#include "core/win32_text.h"
#endif

namespace tavrin::localstorage {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Text = std::optional<std::string>;
namespace fs = std::filesystem;

// UTF-8 paths as std::filesystem takes them on every system.
fs::path u8(const std::string& path) {
  return fs::path(std::u8string(path.begin(), path.end()));
}

#ifdef _WIN32
// A user named in Persian letters. The profile folder that Wine reports
// cannot be moved (it reads neither %USERPROFILE% nor the registry's
// ProfileList or User Shell Folders), so the store is pointed at it directly.
class StoreHome {
 public:
  StoreHome() : path_(tmp_.Path() + "\\کاربر") { fs::create_directories(u8(path_)); }
  // The store made in it.
  std::string StoreArgument() const { return path_; }
  const std::string& Path() const { return path_; }
  std::string File() const { return path_ + "\\" + kFileName; }

 private:
  test::TempDir tmp_;
  std::string path_;
};
#else
// Through $HOME, as the program finds it.
class StoreHome {
 public:
  StoreHome() { setenv("HOME", tmp_.Path().c_str(), 1); }
  // None: the store finds the home as the program's does.
  std::string StoreArgument() const { return {}; }
  const std::string& Path() const { return tmp_.Path(); }
  std::string File() const { return tmp_.Join(kFileName); }

 private:
  test::TempDir tmp_;
};
#endif

// One home for the tests of a process, and the store in it.
const StoreHome& home() {
  static StoreHome dir;
  return dir;
}
Store& store() {
  static Store s(home().StoreArgument());
  return s;
}

std::string storePath() {
  return home().File();
}

// nullopt: no file at all.
void putFile(const std::optional<std::string>& content) {
  fs::remove_all(u8(storePath()));
  if (!content) return;
  std::ofstream(u8(storePath()), std::ios::binary) << *content;
}

std::optional<std::string> fileContent() {
  if (!fs::exists(u8(storePath()))) return std::nullopt;
  return test::ReadFile(storePath());
}

std::string message(const std::optional<core::Error>& err) {
  return err ? err->Message() : "";
}

TEST(LocalStore, LoadFromEachStateOfTheFile) {
  struct Case {
    std::optional<std::string> before;
    std::string key;
    Text def;  // nullopt: no default given
    Text value;
    std::string error;
    std::optional<std::string> after;  // the file afterwards
  };
  const Case cases[] = {
      // No file: made with "{}", the default returned.
      {std::nullopt, "k", "d", "d", "", "{}"},
      {std::nullopt, "k", std::nullopt, std::nullopt, "", "{}"},
      {R"({"k":"v"})", "k", "d", "v", "", R"({"k":"v"})"},
      {R"({"a":"v"})", "k", "d", "d", "", R"({"a":"v"})"},
      // A stored null: no value and no error, not the default.
      {R"({"k":null})", "k", "d", std::nullopt, "", R"({"k":null})"},
      {"null", "k", "d", "d", "", "null"},
      {R"({"k":12})", "k", "d", "d",
       "unmarshaling value: cannot unmarshal number into a value of type string", R"({"k":12})"},
      // Unlike a save, a load fails on an empty file.
      {"", "k", "d", "d", "unmarshaling: unexpected end of JSON input", ""},
      {R"({"k":"v")", "k", "d", "d", "unmarshaling: invalid JSON", R"({"k":"v")"},
      {R"(["k"])", "k", "d", "d", "unmarshaling: cannot unmarshal array into a value of type map",
       R"(["k"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.value_or("<no file>") + " key " + c.key);
    putFile(c.before);
    auto loaded = c.def ? store().LoadData<Text>(core::Context(), c.key, {c.def})
                        : store().LoadData<Text>(core::Context(), c.key);
    EXPECT_EQ(loaded.value, c.value);
    EXPECT_EQ(message(loaded.error), c.error);
    EXPECT_EQ(fileContent(), c.after);
  }
}

TEST(LocalStore, SaveFromEachStateOfTheFile) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::optional<std::string> before;
    Pairs saves;
    std::string error;  // of the last save
    std::string after;
  };
  const Case cases[] = {
      {std::nullopt, {{"b", "2"}, {"a", "1"}}, "", "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}"},
      {R"({"a":"1","b":"2"})", {{"a", "3"}}, "", "{\n  \"a\": \"3\",\n  \"b\": \"2\"\n}"},
      // Keys in byte order, texts kept as they are.
      {std::nullopt,
       {{"b", "ü"}, {"B", "a&b<c>"}},
       "",
       "{\n  \"B\": \"a&b<c>\",\n  \"b\": \"ü\"\n}"},
      // An empty file and a null are empty stores to a save.
      {"", {{"k", "v"}}, "", "{\n  \"k\": \"v\"\n}"},
      {"null", {{"k", "v"}}, "", "{\n  \"k\": \"v\"\n}"},
      // Anything else unreadable is left as it is.
      {R"({"a":)", {{"k", "v"}}, "unmarshaling: invalid JSON", R"({"a":)"},
      {"[]", {{"k", "v"}}, "unmarshaling: cannot unmarshal array into a value of type map", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.value_or("<no file>"));
    putFile(c.before);
    core::Result<void> last;
    for (const auto& [k, v] : c.saves) last = store().SaveData(core::Context(), k, v);
    EXPECT_EQ(last ? "" : last.error().Message(), c.error);
    EXPECT_EQ(fileContent(), c.after);
  }
}

TEST(LocalStore, ClearLeavesAnEmptyObject) {
  for (const auto& before : {std::optional<std::string>{}, std::optional<std::string>{"{\"k\":1}"},
                             std::optional<std::string>{"garbage"}}) {
    putFile(before);
    EXPECT_TRUE(store().ClearData(core::Context()));
    EXPECT_EQ(fileContent(), "{}");
  }
}

TEST(LocalStore, ValuesOfOtherTypesComeBackAsStored) {
  putFile(std::nullopt);
  ASSERT_TRUE(store().SaveData(core::Context(), "n", 42));
  ASSERT_TRUE(store().SaveData(core::Context(), "b", true));
  ASSERT_TRUE(store().SaveData(core::Context(), "o", json{{"x", 1}}));
  EXPECT_EQ(store().LoadData<std::int64_t>(core::Context(), "n").value, 42);
  EXPECT_EQ(store().LoadData<bool>(core::Context(), "b").value, true);
  EXPECT_EQ(store().LoadData<json>(core::Context(), "o").value, (json{{"x", 1}}));
  auto wrong = store().LoadData<bool>(core::Context(), "n", {false});
  EXPECT_EQ(message(wrong.error),
            "unmarshaling value: cannot unmarshal number into a value of type bool");
}

TEST(LocalStore, AnUnreadableFileFailsEveryOperationButClear) {
  putFile(std::nullopt);
  fs::create_directory(u8(storePath()));
#ifdef _WIN32
  // A folder cannot be opened as a file.
  const std::string readError =
      "reading file: open " + storePath() + ": " + core::WinReason(ERROR_ACCESS_DENIED);
#else
  const std::string readError = "reading file: read " + storePath() + ": Is a directory";
#endif
  auto loaded = store().LoadData<Text>(core::Context(), "k", {"d"});
  EXPECT_EQ(loaded.value, "d");
  EXPECT_EQ(message(loaded.error), readError);
  auto saved = store().SaveData(core::Context(), "k", "v");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), readError);
  auto cleared = store().ClearData(core::Context());
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().Message().rfind("writing file: rename ", 0), 0u)
      << cleared.error().Message();
  fs::remove_all(u8(storePath()));
}

// A writer killed at any moment leaves the old content or the new: never an
// empty, partial or missing file.
TEST(LocalStore, AKilledWriterNeverLeavesATornFile) {
  putFile(std::nullopt);
#ifdef _WIN32
  // Each writer takes a tenth of a second to start under Wine.
  const int rounds = 60;
#else
  const int rounds = 200;
#endif
  test::KillWriterRounds(home().Path(), STORE_WRITER_BINARY, rounds);
}

// Files beside the store that a write left behind.
std::vector<std::string> temporaryFiles() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(u8(home().Path()))) {
    const std::u8string name = e.path().filename().u8string();
    if (name.ends_with(u8".tmp")) names.emplace_back(name.begin(), name.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Two instances of the program saving at the same time: each write has a
// temporary file of its own, so neither's save fails for the other's, and
// the file stays whole.
TEST(LocalStore, TwoProcessesSavingAtOnceBothSucceed) {
  putFile(std::nullopt);
  const std::vector<std::string> argv{STORE_WRITER_BINARY, home().Path()};
  test::ChildProcess first(argv, {{"HOME", home().Path()}});
  test::ChildProcess second(argv, {{"HOME", home().Path()}});
  ASSERT_TRUE(first.WaitForOutput("saving", 30s)) << first.Output();
  ASSERT_TRUE(second.WaitForOutput("saving", 30s)) << second.Output();
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(first.Exited(0ms)) << first.Output();
  EXPECT_FALSE(second.Exited(0ms)) << second.Output();
  first.Kill();
  second.Kill();
  auto loaded = store().LoadData<Text>(core::Context(), "UpdateLink");
  ASSERT_FALSE(loaded.error) << message(loaded.error);
  ASSERT_TRUE(loaded.value.has_value());
  EXPECT_EQ(loaded.value->rfind("https://tavrin.test/update/", 0), 0u) << *loaded.value;
}

#ifdef _WIN32
// A reader that does not let others delete or replace the file while it is
// open (antivirus, the search indexer, a backup): a save waits for it for
// about a second. Let go in time, the new link is saved; held longer, the
// save fails and the file keeps the last saved link.
TEST(LocalStore, AHeldFileIsReplacedOnceLetGoOrKeepsTheLastSavedLink) {
  struct Case {
    const char* name;
    std::chrono::milliseconds heldFor;
    bool saved;
  };
  const Case cases[] = {{"let go in time", 300ms, true}, {"held too long", 2500ms, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    putFile(std::nullopt);
    ASSERT_TRUE(store().SaveData(core::Context(), "UpdateLink", "https://dyn.example/u/1"));
    const std::vector<std::string> leftovers = temporaryFiles();  // of killed writers
    HANDLE holder = CreateFileW(core::Widen(storePath()).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << core::WinReason(GetLastError());
    std::thread release([&] {
      std::this_thread::sleep_for(c.heldFor);
      CloseHandle(holder);
    });
    auto saved = store().SaveData(core::Context(), "UpdateLink", "https://dyn.example/u/2");
    release.join();
    if (c.saved) {
      EXPECT_TRUE(saved) << saved.error().Message();
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().Message().rfind("writing file: rename ", 0), 0u)
          << saved.error().Message();
    }
    EXPECT_EQ(fileContent(), std::string("{\n  \"UpdateLink\": \"https://dyn.example/u/") +
                                 (c.saved ? "2" : "1") + "\"\n}");
    EXPECT_EQ(temporaryFiles(), leftovers);
  }
}
#endif

#ifndef _WIN32
unsigned fileMode() {
  struct stat st {};
  return ::stat(storePath().c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The file holds a credential: only its owner may read it, however it came to be.
TEST(LocalStore, TheFileIsTheOwnersAlone) {
  putFile(std::nullopt);
  ASSERT_FALSE(store().LoadData<Text>(core::Context(), "k").error);
  EXPECT_EQ(fileMode(), 0600u);
  putFile("{}");
  ::chmod(storePath().c_str(), 0644);
  ASSERT_TRUE(store().SaveData(core::Context(), "k", "v"));
  EXPECT_EQ(fileMode(), 0600u);
  ::chmod(storePath().c_str(), 0644);
  ASSERT_TRUE(store().ClearData(core::Context()));
  EXPECT_EQ(fileMode(), 0600u);
}

TEST(LocalStore, ALinkedFileIsWrittenWhereTheLinkPoints) {
  // A dotfiles folder that the home's store file links into, by a relative
  // link to a second link, as managed dotfiles often are.
  const std::string dotfiles = home().Path() + "/dotfiles";
  fs::create_directories(dotfiles + "/store");
  const std::string real = dotfiles + "/store/tavrin.json";
  std::ofstream(real) << R"({"Other":"kept"})";
  fs::remove_all(dotfiles + "/current");
  fs::create_symlink("store/tavrin.json", dotfiles + "/current");
  putFile(std::nullopt);
  fs::create_symlink("dotfiles/current", storePath());

  const std::vector<std::string> leftovers = temporaryFiles();  // of killed writers
  ASSERT_TRUE(store().SaveData(core::Context(), "UpdateLink", "https://dyn.example/u/1"));
  ASSERT_TRUE(store().ClearData(core::Context()));
  ASSERT_TRUE(store().SaveData(core::Context(), "UpdateLink", "https://dyn.example/u/2"));

  EXPECT_TRUE(fs::is_symlink(storePath()));
  EXPECT_TRUE(fs::is_symlink(dotfiles + "/current"));
  EXPECT_EQ(test::ReadFile(real), "{\n  \"UpdateLink\": \"https://dyn.example/u/2\"\n}");
  auto loaded = store().LoadData<Text>(core::Context(), "UpdateLink", {});
  EXPECT_EQ(loaded.value, Text("https://dyn.example/u/2")) << message(loaded.error);
  // No temporary file left beside either the link or its target.
  EXPECT_EQ(temporaryFiles(), leftovers);
  for (const auto& e : fs::directory_iterator(dotfiles + "/store"))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  fs::remove(storePath());
}
#endif

}  // namespace
}  // namespace tavrin::localstorage
