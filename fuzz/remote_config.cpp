// The remote configuration document as the fetch reads it: the first JSON
// value of the response body, then the record decoded from it.
//
// Properties: the outcome does not depend on how the body arrives; a decoded
// record survives its way to the page (encoded, sent as text, decoded again)
// unchanged; printing it for the log never fails.
#include "config/remote_config.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/gofmt.h"
#include "fuzz_support.h"
#include "http/http.h"

namespace {

using json = nlohmann::json;
using tavrin::fuzz::Check;
namespace config = tavrin::config;
namespace core = tavrin::core;
namespace http = tavrin::http;

// A body whose reads return pieces of the given sizes in turn.
class PiecewiseBody : public http::Body {
 public:
  PiecewiseBody(std::string bytes, std::vector<std::size_t> sizes)
      : Body(std::move(bytes)), sizes_(std::move(sizes)) {}

  core::Result<std::size_t> Read(char* out, std::size_t n) override {
    const std::size_t cap = sizes_[next_++ % sizes_.size()];
    return Body::Read(out, std::min(n, cap));
  }

 private:
  std::vector<std::size_t> sizes_;
  std::size_t next_ = 0;
};

struct Outcome {
  std::optional<json> value;
  std::string error;
};

Outcome firstValue(http::Body& body) {
  auto value = http::detail::decodeFirstValue(body);
  if (!value) return {std::nullopt, value.error().Message()};
  return {std::move(*value), {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  http::Body whole(input);
  const Outcome read = firstValue(whole);
  tavrin::fuzz::Choices choose(tavrin::fuzz::Hash(input));
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 8; ++i) sizes.push_back(choose.Between(1, 32));
  PiecewiseBody pieces(input, sizes);
  const Outcome readInPieces = firstValue(pieces);
  Check(read.value == readInPieces.value && read.error == readInPieces.error,
        "the value read does not depend on how the body arrives",
        [&] { return read.error + " | " + readInPieces.error; });
  if (!read.value) return 0;

  config::RemoteConfigType record;
  if (!config::FromJson(*read.value, record)) return 0;

  // The page gets the record as JSON text.
  const json encoded = config::ToJson(record);
  const std::string text = encoded.dump();
  config::RemoteConfigType again;
  auto decoded = config::FromJson(json::parse(text, nullptr, /*allow_exceptions=*/false), again);
  Check(decoded.has_value(), "a record decodes from its own encoding", text);
  Check(config::ToJson(again) == encoded, "a record decodes from its own encoding unchanged", text);

  Check(!core::PlusV(record).empty(), "a record prints");
  for (const char* os : {"windows", "linux", "darwin", "android"}) {
    for (const char* arch : {"amd64", "arm64", "386", "arm", "riscv64"}) {
      const config::VersionEntry* entry = record.Version.GetVersionForPlatform(os, arch);
      if (entry != nullptr) Check(!core::PlusV(*entry).empty(), "a version entry prints");
    }
  }
  return 0;
}
