// The backend-neutral parts of loomview that its GTK code shares and that the
// unit tests reach: the asset server's answers, the origin rule and the
// messages between the page runtime and the native side.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "loomview/loomview.h"

namespace loomview::internal {

// The custom URI scheme and the application's own origin.
inline constexpr std::string_view kScheme = "loomview";
inline constexpr std::string_view kHost = "app";
inline constexpr std::string_view kOrigin = "loomview://app";

// Sent with every asset response: a local single-page app that fetches HTTPS
// hosts and runs only its own scripts.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' https:; img-src 'self' https: data:; "
    "style-src 'self' 'unsafe-inline'; font-src 'self' data:; script-src 'self'";

// The start URL of a window: the application's origin with the option's path.
std::string StartUrl(std::string_view path);

// True when uri lies on the application's own origin (scheme and host equal,
// no port, no user info).
bool IsAppOrigin(std::string_view uri);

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

}  // namespace loomview::internal
