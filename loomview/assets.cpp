#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include "loomview/internal.h"
#include "loomview/loomview.h"

namespace loomview {

core::Result<std::string_view> ReadAsset(std::span<const AssetFile> files, std::string_view path) {
  for (const AssetFile& file : files) {
    if (file.Path == path) return file.Data;
  }
  return core::Fail("asset " + std::string(path) + " not embedded");
}

namespace internal {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kMimeTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
}};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a URL path; nullopt when it is malformed or decodes to a NUL.
std::optional<std::string> decodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = hexValue(path[i + 1]), lo = hexValue(path[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// True when a path has a "." or ".." segment.
bool hasDotSegment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string StartUrl(std::string_view path, std::string_view origin) {
  std::string url(origin);
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

bool IsAppOrigin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string_view AppPath(std::string_view uri, std::string_view origin) {
  if (!IsAppOrigin(uri, origin)) return {};
  std::string_view rest = uri.substr(origin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string_view("/") : rest;
}

std::string_view MimeType(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    std::string ext(name.substr(dot + 1));
    std::ranges::transform(ext, ext.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [known, type] : kMimeTypes) {
      if (known == ext) return type;
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> WebRoot(std::span<const AssetFile> files) {
  std::optional<std::string> best;
  for (const AssetFile& file : files) {
    std::string_view path = file.Path;
    if (path != "index.html" && !path.ends_with("/index.html")) continue;
    std::string folder(path.substr(0, path.size() - std::string_view("index.html").size()));
    auto depth = [](std::string_view p) { return std::ranges::count(p, '/'); };
    if (!best || depth(folder) < depth(*best)) best = std::move(folder);
  }
  return best;
}

AssetResponse ServeAsset(std::span<const AssetFile> files, std::string_view method,
                         std::string_view path) {
  static constexpr std::string_view kText = "text/plain; charset=utf-8";
  if (method != "GET") return {405, kText, "405 method not allowed"};
  AssetResponse notFound{404, kText, "404 page not found"};
  std::optional<std::string> root = WebRoot(files);
  std::optional<std::string> decoded = decodePath(path);
  if (!root || !decoded || hasDotSegment(*decoded)) return notFound;
  std::string relative = decoded->starts_with('/') ? decoded->substr(1) : *decoded;
  if (relative.empty() || relative.ends_with('/')) relative += "index.html";
  std::string full = *root + relative;
  core::Result<std::string_view> data = ReadAsset(files, full);
  if (!data) return notFound;
  return {200, MimeType(full), *data};
}

std::vector<std::pair<std::string, std::string>> AssetHeaders(const AssetResponse& answer) {
  std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Type", std::string(answer.ContentType)},
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
      {"Cache-Control", "no-cache"},
      {"X-Content-Type-Options", "nosniff"},
  };
  if (answer.Status == 405) headers.emplace_back("Allow", "GET");
  return headers;
}

}  // namespace internal
}  // namespace loomview
