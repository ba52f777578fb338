// Embedded files and the asset server's answers, without a display.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "fixture_files.h"
#include "loomview/internal.h"
#include "loomview/loomview.h"
#include "support/temp_dir.h"

namespace loomview {
namespace {

namespace fs = std::filesystem;
const fs::path kFixture = fs::path(TAVRIN_TEST_SOURCE_DIR) / "fixture";

TEST(EmbeddedAssets, HoldEveryFileOfTheFolderByteForByte) {
  std::set<std::string> onDisk;
  for (const auto& entry : fs::recursive_directory_iterator(kFixture)) {
    if (!entry.is_regular_file()) continue;
    std::string path = "dist/" + fs::relative(entry.path(), kFixture).generic_string();
    onDisk.insert(path);
    core::Result<std::string_view> data = ReadAsset(fixture_files, path);
    ASSERT_TRUE(data) << path;
    EXPECT_EQ(*data, tavrin::test::ReadFile(entry.path().string())) << path;
  }
  std::set<std::string> embedded;
  for (const AssetFile& file : fixture_files) embedded.insert(std::string(file.Path));
  EXPECT_EQ(embedded, onDisk);
}

TEST(EmbeddedAssets, KeepBinaryAndEmptyFilesAndEndEachWithNul) {
  core::Result<std::string_view> png = ReadAsset(fixture_files, "dist/assets/logo.png");
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_NE(png->find('\0'), std::string_view::npos) << "bytes after a NUL were lost";
  core::Result<std::string_view> empty = ReadAsset(fixture_files, "dist/assets/empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(empty->data()[0], '\0');
  core::Result<std::string_view> html = ReadAsset(fixture_files, "dist/index.html");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->data()[html->size()], '\0');
}

TEST(EmbeddedAssets, MissingFileIsAClearError) {
  core::Result<std::string_view> data = ReadAsset(fixture_files, "dist/missing.js");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().Message(), "asset dist/missing.js not embedded");
  // Paths are whole: no prefix or suffix matching.
  EXPECT_FALSE(ReadAsset(fixture_files, "index.html"));
  EXPECT_FALSE(ReadAsset(fixture_files, "dist/index.htm"));
  EXPECT_FALSE(ReadAsset({}, "dist/index.html"));
}

TEST(MimeType, KnowsTheWebTypes) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"index.html", "text/html; charset=utf-8"},
           {"a/app.js", "text/javascript; charset=utf-8"},
           {"mod.mjs", "text/javascript; charset=utf-8"},
           {"style.css", "text/css; charset=utf-8"},
           {"data.json", "application/json"},
           {"app.js.map", "application/json"},
           {"logo.png", "image/png"},
           {"LOGO.PNG", "image/png"},
           {"icon.svg", "image/svg+xml"},
           {"favicon.ico", "image/x-icon"},
           {"font.woff", "font/woff"},
           {"font.woff2", "font/woff2"},
           {"font.ttf", "font/ttf"},
           {"photo.webp", "image/webp"},
           {"photo.jpg", "image/jpeg"},
           {"notes.txt", "text/plain; charset=utf-8"},
           {"archive.bin", "application/octet-stream"},
           {"Makefile", "application/octet-stream"},
           {"dir.html/file", "application/octet-stream"},
           {"trailing.", "application/octet-stream"},
       }) {
    EXPECT_EQ(internal::MimeType(c.path), c.type) << c.path;
  }
}

TEST(WebRoot, IsTheShallowestFolderWithIndexHtml) {
  EXPECT_EQ(internal::WebRoot(fixture_files), "dist/");
  const AssetFile top[] = {{"deep/x/index.html", "a"}, {"index.html", "b"}};
  EXPECT_EQ(internal::WebRoot(top), "");
  const AssetFile none[] = {{"dist/main.js", "a"}, {"dist/notindex.html", "b"}};
  EXPECT_EQ(internal::WebRoot(none), std::nullopt);
}

TEST(ServeAsset, AnswersFromTheWebRoot) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* type;  // nullptr: not checked
    const char* file;  // the embedded file expected as body, nullptr: none
  };
  for (const Case& c : std::initializer_list<Case>{
           {"GET", "/", 200, "text/html; charset=utf-8", "dist/index.html"},
           {"GET", "/index.html", 200, "text/html; charset=utf-8", "dist/index.html"},
           {"GET", "/assets/app.js", 200, "text/javascript; charset=utf-8", "dist/assets/app.js"},
           {"GET", "/assets/logo.png", 200, "image/png", "dist/assets/logo.png"},
           {"GET", "/data.json", 200, "application/json", "dist/data.json"},
           {"GET", "/nested/", 200, "text/html; charset=utf-8", "dist/nested/index.html"},
           {"GET", "/sp%20ace.txt", 200, "text/plain; charset=utf-8", "dist/sp ace.txt"},
           {"GET", "/assets/empty.txt", 200, nullptr, "dist/assets/empty.txt"},
           {"GET", "/missing.js", 404, "text/plain; charset=utf-8", nullptr},
           {"GET", "/dist/index.html", 404, nullptr, nullptr},
           {"GET", "/nested", 404, nullptr, nullptr},
           {"GET", "/../dist/index.html", 404, nullptr, nullptr},
           {"GET", "/assets/%2e%2e/index.html", 404, nullptr, nullptr},
           {"GET", "/assets/./app.js", 404, nullptr, nullptr},
           {"GET", "/%zz", 404, nullptr, nullptr},
           {"GET", "/index.html%00", 404, nullptr, nullptr},
           {"GET", "/index.html%", 404, nullptr, nullptr},
           {"POST", "/", 405, nullptr, nullptr},
           {"HEAD", "/", 405, nullptr, nullptr},
       }) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    internal::AssetResponse r = internal::ServeAsset(fixture_files, c.method, c.path);
    EXPECT_EQ(r.Status, c.status);
    if (c.type) {
      EXPECT_EQ(r.ContentType, c.type);
    }
    if (c.file) {
      EXPECT_EQ(r.Body, *ReadAsset(fixture_files, c.file));
    } else {
      EXPECT_FALSE(r.Body.empty()) << "an error answer says what went wrong";
    }
  }
  EXPECT_EQ(internal::ServeAsset({}, "GET", "/").Status, 404);
}

TEST(Origin, OnlyTheApplicationsOwnSchemeAndHost) {
  struct Case {
    const char* uri;
    bool own;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"loomview://app", true},
           {"loomview://app/", true},
           {"loomview://app/sub/page.html?x=1", true},
           {"loomview://app?x", true},
           {"loomview://app#top", true},
           {"loomview://app.evil/", false},
           {"loomview://app:8080/", false},
           {"loomview://apple/", false},
           {"loomview://other/", false},
           {"loomview://user@app/", false},
           {"http://app/", false},
           {"https://loomview://app/", false},
           {"data:text/html,loomview://app/", false},
           {"about:blank", false},
           {"", false},
       }) {
    EXPECT_EQ(internal::IsAppOrigin(c.uri), c.own) << c.uri;
  }
  EXPECT_EQ(internal::StartUrl("/"), "loomview://app/");
  EXPECT_EQ(internal::StartUrl(""), "loomview://app/");
  EXPECT_EQ(internal::StartUrl("sub/page.html"), "loomview://app/sub/page.html");
  EXPECT_TRUE(internal::IsAppOrigin(internal::StartUrl("/x")));
}

}  // namespace
}  // namespace loomview
