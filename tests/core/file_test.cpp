// The file API on both systems: one set of cases run on Linux and under Wine.
// What only one system can show is in the blocks marked POSIX ONLY (modes,
// owners, links, the folder held by its descriptor) and WINDOWS ONLY (a file
// held by another program).
#include "core/file.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "core/win32_text.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tavrin::core::file {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;
namespace fs = std::filesystem;

fs::path u8(const std::string& path) {
  return fs::path(std::u8string(path.begin(), path.end()));
}

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(u8(path), std::ios::binary) << bytes;
}

std::string content(const std::string& path) {
  return test::ReadFile(path);
}

// Every name in the folder, sorted.
Names names(const std::string& dir) {
  Names out;
  for (const auto& e : fs::directory_iterator(u8(dir))) {
    const std::u8string name = e.path().filename().u8string();
    out.emplace_back(name.begin(), name.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string message(const Result<void>& r) {
  return r ? "" : r.error().Message();
}

// Bytes no text file has: a NUL, a byte that is no UTF-8, a CR LF, and more
// than one read's worth.
std::string awkwardBytes() {
  std::string bytes("head\0\xff\r\n", 8);
  for (int i = 0; bytes.size() < 100 * 1024; ++i) bytes += std::to_string(i) + ' ';
  return bytes;
}

TEST(File, ReadWholeGivesEveryByteOrSaysWhy) {
  test::TempDir dir;
  const std::string path = dir.Join("f");
  for (const std::string& bytes : {awkwardBytes(), std::string()}) {
    put(path, bytes);
    auto read = ReadWhole(path);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, bytes);
  }
  auto missing = ReadWhole(dir.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("open " + dir.Join("missing") + ": ", 0), 0u)
      << missing.error().Message();
}

TEST(File, ReplaceLeavesTheNewBytesAndNothingBeside) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string bytes;
  };
  const Case cases[] = {
      {"no file before", std::nullopt, awkwardBytes()},
      {"a longer file before", std::string(200000, 'x'), "short"},
      {"nothing written", "old", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.Join("store.json");
    if (c.before) put(path, *c.before);
    ASSERT_TRUE(Replace(path, c.bytes)) << c.name;
    EXPECT_EQ(content(path), c.bytes);
    EXPECT_EQ(names(dir.Path()), Names{"store.json"});
  }
}

TEST(File, AFailedReplaceKeepsWhatWasThereAndLeavesNoTemporary) {
  test::TempDir dir;
  // A folder cannot be replaced by a file.
  const std::string folder = dir.Join("folder");
  fs::create_directory(u8(folder));
  put(folder + "/inside", "kept");
  auto onFolder = Replace(folder, "new");
  ASSERT_FALSE(onFolder);
  EXPECT_EQ(message(onFolder).rfind("rename ", 0), 0u) << message(onFolder);
  EXPECT_EQ(content(folder + "/inside"), "kept");
  EXPECT_EQ(names(dir.Path()), Names{"folder"});
  // Nowhere to put the temporary file.
  auto noFolder = Replace(dir.Join("missing/store.json"), "new");
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(message(noFolder).rfind("open " + dir.Join("missing/store.json."), 0), 0u)
      << message(noFolder);
}

// Writers side by side (two instances of a program) each have a temporary
// file of their own: none fails for another, and the file is always whole.
TEST(File, WritersSideBySideNeverMeet) {
  test::TempDir dir;
  const std::string path = dir.Join("store.json");
  constexpr int kWriters = 4, kWrites = 40;
  std::vector<std::thread> writers;
  std::vector<std::string> failures(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string bytes(1000 + w, static_cast<char>('a' + w));
        if (auto r = Replace(path, bytes); !r && failures[w].empty())
          failures[w] = r.error().Message();
      }
    });
  }
  for (auto& t : writers) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  const std::string last = content(path);
  ASSERT_GE(last.size(), 1000u);
  EXPECT_EQ(last, std::string(last.size(), static_cast<char>('a' + (last.size() - 1000))));
  EXPECT_EQ(names(dir.Path()), Names{"store.json"});
}

// A writer that is alone names its temporary file itself; one left by a
// killed writer gives way.
TEST(File, AFixedTemporaryNameReplacesOneLeftBehind) {
  test::TempDir dir;
  const std::string path = dir.Join("record");
  put(path, "old");
  put(path + ".new", "left by a killed writer");
  ReplaceOptions options;
  options.tempSuffix = ".new";
  ASSERT_TRUE(Replace(path, "new", options));
  EXPECT_EQ(content(path), "new");
  EXPECT_EQ(names(dir.Path()), Names{"record"});
}

TEST(File, OverwriteRewritesInPlace) {
  test::TempDir dir;
  const std::string path = dir.Join("pinned");
  put(path, "a much longer old content");
#ifndef _WIN32
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
#endif
  ASSERT_TRUE(Overwrite(path, "new"));
  EXPECT_EQ(content(path), "new");
#ifndef _WIN32
  // POSIX ONLY: the same file, not a new one renamed over it.
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
#endif
  auto missing = Overwrite(dir.Join("missing"), "x");
  EXPECT_EQ(message(missing).rfind("open " + dir.Join("missing") + ": ", 0), 0u)
      << message(missing);
}

TEST(File, StatTellsWhatIsThere) {
  test::TempDir dir;
  put(dir.Join("f"), "12345");
  auto file = Stat(dir.Join("f"));
  ASSERT_TRUE(file && *file) << (file ? "missing" : file.error().Message());
  EXPECT_EQ((*file)->size, 5);
  for (const std::string& missing : {dir.Join("missing"), dir.Join("missing/f")}) {
    auto none = Stat(missing);
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_FALSE(*none) << missing;
  }
  EXPECT_TRUE(Exists(dir.Join("f")));
  EXPECT_FALSE(Exists(dir.Join("missing")));
#ifndef _WIN32
  // POSIX ONLY: a file where a folder should be is told apart.
  auto blocked = Stat(dir.Join("f/sub"));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(core::Is(blocked.error(), NotAFolder()));
  EXPECT_EQ(blocked.error().Message(), "stat " + dir.Join("f/sub") + ": Not a directory");
  // A dangling link is there all the same.
  ASSERT_EQ(::symlink("missing", dir.Join("dangling").c_str()), 0);
  EXPECT_TRUE(Exists(dir.Join("dangling")));
#endif
}

TEST(File, MakeDirsMakesEveryMissingFolderOrNamesTheOneInTheWay) {
  test::TempDir dir;
  const std::string deep = Join(Join(Join(dir.Path(), "a"), "b"), "c");
  ASSERT_TRUE(MakeDirs(deep));
  EXPECT_TRUE(fs::is_directory(u8(deep)));
  ASSERT_TRUE(MakeDirs(deep));  // already there
  put(dir.Join("blocker"), "");
  auto blocked = MakeDirs(Join(Join(dir.Path(), "blocker"), "logs"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(message(blocked).rfind("mkdir " + Join(dir.Path(), "blocker") + ": ", 0), 0u)
      << message(blocked);
}

TEST(File, RenameRemoveAndTheFolderList) {
  test::TempDir dir;
  put(dir.Join("a.log"), "a");
  put(dir.Join("b.log"), "b");
  fs::create_directory(u8(dir.Join("folder")));
#ifndef _WIN32
  ASSERT_EQ(::symlink("a.log", dir.Join("link.log").c_str()), 0);  // POSIX ONLY: no links listed
#endif
  Names files = RegularFiles(dir.Path());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (Names{"a.log", "b.log"}));

  ASSERT_TRUE(Rename(dir.Join("a.log"), dir.Join("c.log")));
  EXPECT_EQ(content(dir.Join("c.log")), "a");
  EXPECT_FALSE(Exists(dir.Join("a.log")));
  auto missing = Rename(dir.Join("a.log"), dir.Join("d.log"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      message(missing).rfind("rename " + dir.Join("a.log") + " " + dir.Join("d.log") + ": ", 0), 0u)
      << message(missing);
  EXPECT_FALSE(core::Is(missing.error(), Held()));

  ASSERT_TRUE(Remove(dir.Join("b.log")));
  EXPECT_FALSE(Exists(dir.Join("b.log")));
  EXPECT_TRUE(Remove(dir.Join("b.log")));  // already gone
  EXPECT_TRUE(RegularFiles(dir.Join("missing")).empty());
}

// A log's file: written at its end, and others may rename or remove it while
// it is open, which a rotation does.
TEST(File, AnAppendFileWritesAtTheEndAndLetsOthersMoveIt) {
  test::TempDir dir;
  const std::string path = dir.Join("app.log");
  EXPECT_FALSE(AppendFile::OpenExisting(path).IsOpen());
  put(path, "old content");
  auto created = AppendFile::Create(path, std::nullopt);
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_TRUE(created->Write("one\n"));
  EXPECT_EQ(content(path), "one\n");  // what was there is gone
  AppendFile second = AppendFile::OpenExisting(path);
  ASSERT_TRUE(second.IsOpen());
  ASSERT_TRUE(second.Write("two\n"));
  ASSERT_TRUE(created->Write("three\n"));
  EXPECT_EQ(content(path), "one\ntwo\nthree\n");

  ASSERT_TRUE(Rename(path, dir.Join("app-1.log")));
  ASSERT_TRUE(created->Write("four\n"));
  EXPECT_EQ(content(dir.Join("app-1.log")), "one\ntwo\nthree\nfour\n");
  ASSERT_TRUE(Remove(dir.Join("app-1.log")));
  created->Close();
  second.Close();
  EXPECT_FALSE(created->IsOpen());
  // Gone (on Windows once the last handle has let go).
  EXPECT_FALSE(Exists(dir.Join("app-1.log")));
  auto noFolder = AppendFile::Create(dir.Join("missing/app.log"), std::nullopt);
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().Message().rfind("open " + dir.Join("missing/app.log") + ": ", 0), 0u);
}

#ifdef _WIN32
// WINDOWS ONLY: a reader that does not let others delete or replace the file
// while it is open (antivirus, the search indexer, a backup, a log viewer).
HANDLE holdWithoutDeleteSharing(const std::string& path) {
  return CreateFileW(core::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A replacement waits about a second for the holder: let go in time, the new
// bytes land; held longer, the write fails and the old bytes stay.
TEST(File, AHeldFileIsReplacedOnceLetGoOrKeepsItsBytes) {
  struct Case {
    const char* name;
    std::chrono::milliseconds heldFor;
    bool replaced;
  };
  const Case cases[] = {{"let go in time", 300ms, true}, {"held too long", 2500ms, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.Join("store.json");
    put(path, "old");
    HANDLE holder = holdWithoutDeleteSharing(path);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << core::WinReason(GetLastError());
    std::thread release([&] {
      std::this_thread::sleep_for(c.heldFor);
      CloseHandle(holder);
    });
    auto replaced = Replace(path, "new");
    release.join();
    EXPECT_EQ(replaced.has_value(), c.replaced) << message(replaced);
    if (!c.replaced) {
      EXPECT_EQ(message(replaced).rfind("rename ", 0), 0u) << message(replaced);
    }
    EXPECT_EQ(content(path), c.replaced ? "new" : "old");
    EXPECT_EQ(names(dir.Path()), Names{"store.json"});
  }
}

// A rename says at once that the file is held, so that a log can go on
// appending and try again at its next entry.
TEST(File, ARenameOfAHeldFileSaysSoAtOnce) {
  test::TempDir dir;
  const std::string path = dir.Join("app.log");
  put(path, "log");
  HANDLE holder = holdWithoutDeleteSharing(path);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE) << core::WinReason(GetLastError());
  const auto before = std::chrono::steady_clock::now();
  auto held = Rename(path, dir.Join("app-1.log"));
  const auto took = std::chrono::steady_clock::now() - before;
  CloseHandle(holder);
  ASSERT_FALSE(held);
  EXPECT_TRUE(core::Is(held.error(), Held())) << held.error().Message();
  EXPECT_LT(took, 500ms);
  ASSERT_TRUE(Rename(path, dir.Join("app-1.log")));
  EXPECT_EQ(content(dir.Join("app-1.log")), "log");
}
#else
// POSIX ONLY: permission bits, owners and links.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(File, ReplaceGivesTheModeAskedForWhateverTheUmask) {
  test::TempDir dir;
  const std::string path = dir.Join("f");
  const mode_t old = ::umask(077);
  for (unsigned mode : {0600u, 0644u}) {
    ReplaceOptions options;
    options.mode = mode;
    ASSERT_TRUE(Replace(path, "x", options));
    EXPECT_EQ(modeOf(path), mode);
  }
  ::umask(old);
  ASSERT_TRUE(Replace(path, "x"));
  EXPECT_EQ(modeOf(path), 0600u);  // the default: its owner's alone
}

TEST(File, ReplaceCanKeepTheOwnerAndModeOfTheFileItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  test::TempDir dir;
  const std::string path = dir.Join("resolv.conf");
  put(path, "old");
  ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ReplaceOptions options;
  options.keepOwner = true;
  ASSERT_TRUE(Replace(path, "new", options));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(content(path), "new");
}

TEST(File, ALinkIsFollowedOnlyWhenAsked) {
  test::TempDir dir;
  // A relative link to a second link, as managed dotfiles often are.
  fs::create_directories(dir.Join("dotfiles/store"));
  put(dir.Join("dotfiles/store/real.json"), "old");
  fs::create_symlink("store/real.json", dir.Join("dotfiles/current"));
  const std::string path = dir.Join("store.json");
  fs::create_symlink("dotfiles/current", path);

  ReplaceOptions follow;
  follow.followLinks = true;
  ASSERT_TRUE(Replace(path, "through the links", follow));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_TRUE(fs::is_symlink(dir.Join("dotfiles/current")));
  EXPECT_EQ(content(dir.Join("dotfiles/store/real.json")), "through the links");
  EXPECT_EQ(names(dir.Join("dotfiles/store")), Names{"real.json"});

  // Not asked: the link gives way to a file, and what it led to is untouched.
  ASSERT_TRUE(Replace(path, "a file of its own"));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(content(path), "a file of its own");
  EXPECT_EQ(content(dir.Join("dotfiles/store/real.json")), "through the links");

  // And back to a link, by a rename over the file.
  ASSERT_TRUE(ReplaceWithLink(path, "dotfiles/current"));
  EXPECT_EQ(fs::read_symlink(path), fs::path("dotfiles/current"));
  EXPECT_EQ(names(dir.Path()), (Names{"dotfiles", "store.json"}));
}

TEST(Folder, OpensOnlyARealFolder) {
  test::TempDir dir;
  fs::create_directory(dir.Join("real"));
  fs::create_directory_symlink("real", dir.Join("link"));
  put(dir.Join("file"), "");
  for (const char* name : {"link", "file"}) {
    SCOPED_TRACE(name);
    auto refused = Folder::Open(dir.Join(name));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(core::Is(refused.error(), NotAFolder())) << refused.error().Message();
  }
  EXPECT_FALSE(Folder::Open(dir.Join("missing")));
  // Made when asked, closed to everyone else.
  const mode_t old = ::umask(0);
  auto made = Folder::Open(dir.Join("made"), /*make=*/true);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().Message();
  auto owner = made->Stat();
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->mode, 0700u);
  EXPECT_EQ(owner->uid, ::geteuid());
  EXPECT_EQ(made->PathOf("x"), dir.Join("made") + "/x");
}

// Once open, the folder is the one every step reaches: renamed, with a link
// to another folder put in its place, nothing goes through the link.
TEST(Folder, EveryStepReachesTheFolderThatWasOpened) {
  test::TempDir dir;
  const std::string path = dir.Join("runtime");
  fs::create_directory(path);
  fs::create_directory(dir.Join("elsewhere"));
  put(dir.Join("elsewhere/state.json"), "planted");
  auto folder = Folder::Open(path);
  ASSERT_TRUE(folder) << folder.error().Message();
  ASSERT_TRUE(folder->Replace("state.json", "first"));
  fs::rename(path, dir.Join("moved"));
  fs::create_directory_symlink("elsewhere", path);

  EXPECT_EQ(*folder->ReadWhole("state.json"), "first");
  ASSERT_TRUE(folder->Replace("state.json", "second"));
  ASSERT_TRUE(folder->Replace("dnsdist.conf", "conf"));
  EXPECT_EQ(content(dir.Join("moved/state.json")), "second");
  EXPECT_EQ(content(dir.Join("moved/dnsdist.conf")), "conf");
  // A program this one starts reaches it through the descriptor too.
  EXPECT_EQ(content(Folder::ThroughDescriptor(folder->Fd(), "dnsdist.conf")), "conf");
  auto lock = folder->OpenFile("lock", O_RDWR | O_CREAT);
  ASSERT_TRUE(lock) << lock.error().Message();
  ::close(*lock);
  EXPECT_TRUE(*folder->Exists("lock"));
  ASSERT_TRUE(folder->Remove("dnsdist.conf"));
  EXPECT_FALSE(*folder->Exists("dnsdist.conf"));
  ASSERT_TRUE(folder->Sync());
  EXPECT_EQ(names(dir.Join("moved")), (Names{"lock", "state.json"}));
  EXPECT_EQ(names(dir.Join("elsewhere")), Names{"state.json"});
  EXPECT_EQ(content(dir.Join("elsewhere/state.json")), "planted");
}

// A link planted inside the folder is never followed: not read, not opened,
// and a replacement puts a file in its place.
TEST(Folder, NoLinkInsideIsFollowed) {
  test::TempDir dir;
  fs::create_directory(dir.Join("state"));
  put(dir.Join("outside"), "theirs");
  fs::create_symlink(dir.Join("outside"), dir.Join("state/resolv.conf.saved"));
  auto folder = Folder::Open(dir.Join("state"));
  ASSERT_TRUE(folder);

  EXPECT_TRUE(*folder->Exists("resolv.conf.saved"));
  auto read = folder->ReadWhole("resolv.conf.saved");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(),
            "open " + dir.Join("state/resolv.conf.saved") + ": Too many levels of symbolic links");
  EXPECT_FALSE(folder->OpenFile("resolv.conf.saved", O_RDWR));
  ReplaceOptions keep;
  keep.keepOwner = true;  // of the link itself, never of what it leads to
  ASSERT_TRUE(folder->Replace("resolv.conf.saved", "ours", keep));
  EXPECT_FALSE(fs::is_symlink(dir.Join("state/resolv.conf.saved")));
  EXPECT_EQ(content(dir.Join("state/resolv.conf.saved")), "ours");
  EXPECT_EQ(content(dir.Join("outside")), "theirs");
  // Nor is one planted at a fixed temporary name.
  fs::create_symlink(dir.Join("outside"), dir.Join("state/resolv.conf.ours.new"));
  ReplaceOptions fixed;
  fixed.tempSuffix = ".new";
  ASSERT_TRUE(folder->Replace("resolv.conf.ours", "record", fixed));
  EXPECT_EQ(content(dir.Join("state/resolv.conf.ours")), "record");
  EXPECT_EQ(content(dir.Join("outside")), "theirs");
  EXPECT_EQ(names(dir.Join("state")), (Names{"resolv.conf.ours", "resolv.conf.saved"}));
}
#endif

}  // namespace
}  // namespace tavrin::core::file
