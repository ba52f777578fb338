// The backend-neutral rules of loomview that its backends share and that the
// unit tests reach: the asset server's answers and headers, the origin rule.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loomview/loomview.h"

namespace loomview::internal {

// The custom URI scheme and the application's own origin where the web view
// serves a scheme of our own (WebKitGTK). WebView2 serves an HTTPS origin of
// its own instead (loomview/win32/).
inline constexpr std::string_view kScheme = "loomview";
inline constexpr std::string_view kHost = "app";
inline constexpr std::string_view kOrigin = "loomview://app";

// Sent with every asset response: a local single-page app that fetches HTTPS
// hosts and runs only its own scripts.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' https:; img-src 'self' https: data:; "
    "style-src 'self' 'unsafe-inline'; font-src 'self' data:; script-src 'self'";

// The start URL of a window: the application's origin with the option's path.
std::string StartUrl(std::string_view path, std::string_view origin = kOrigin);

// True when uri lies on the application's own origin (scheme and host equal,
// no port, no user info).
bool IsAppOrigin(std::string_view uri, std::string_view origin = kOrigin);

// The path of an app-origin URI, without query or fragment ("/" at least);
// empty when uri is not on the origin.
std::string_view AppPath(std::string_view uri, std::string_view origin = kOrigin);

// The MIME type for a file name by its extension; "application/octet-stream"
// when not known.
std::string_view MimeType(std::string_view path);

// The folder of files holding "index.html" ("dist/"), empty for the top, or
// nullopt when there is none. The shallowest one wins.
std::optional<std::string> WebRoot(std::span<const AssetFile> files);

struct AssetResponse {
  int Status = 200;  // 200, 404 or 405
  std::string_view ContentType;
  std::string_view Body;
};

// The answer to one request for path ("/", "/assets/x.png"; percent-encoded as
// it came) below the web root of files.
AssetResponse ServeAsset(std::span<const AssetFile> files, std::string_view method,
                         std::string_view path);

// The headers sent with an answer: its type, the policy above, no caching, no
// type sniffing, and the allowed method with a 405.
std::vector<std::pair<std::string, std::string>> AssetHeaders(const AssetResponse& answer);

}  // namespace loomview::internal
