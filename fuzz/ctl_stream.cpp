// The control channel's reader: whatever bytes the agent sends are cut into
// values by the scanner, read as events, and a reply's data is filled into the
// record its request waits for.
//
// Properties: the values cut do not depend on how the bytes arrive; a scanner
// failure is final; an event read back from what it encodes to is itself, on
// one line; a failed fill leaves the record as it was.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_stream.h"
#include "ctl.h"
#include "fuzz_support.h"

namespace {

using json = nlohmann::json;
using tavrin::fuzz::Check;

// The reader's limits (ctl.cpp), and the scanner's default nesting.
constexpr std::size_t kMaxEventBytes = 1 << 20;
constexpr int kMaxDepth = 1000;

struct Scanned {
  std::vector<std::string> values;
  std::optional<std::string> error;

  bool operator==(const Scanned&) const = default;
};

// Feeds the pieces as reads would deliver them and takes every whole value
// after each, as the reader does; stops at the first failure.
Scanned scan(const std::vector<std::string_view>& pieces, std::size_t maxBytes, int maxDepth) {
  tavrin::core::JsonValueScanner scanner(maxBytes, maxDepth);
  Scanned out;
  for (std::string_view piece : pieces) {
    scanner.Append(piece);
    for (;;) {
      auto next = scanner.Next();
      if (!next) {
        out.error = next.error().Message();
        auto again = scanner.Next();
        Check(!again && again.error().Message() == *out.error, "a scanner failure is final",
              *out.error);
        return out;
      }
      if (!next->has_value()) break;
      std::string& value = **next;
      Check(!value.empty() && value.size() <= maxBytes, "a value is within the size limit", value);
      out.values.push_back(std::move(value));
    }
  }
  return out;
}

void checkSameCut(const Scanned& want, const Scanned& got, std::string_view how) {
  if (want == got) return;
  std::string detail = std::string(how) + ": " + std::to_string(want.values.size()) + " vs " +
                       std::to_string(got.values.size()) + " values, errors '" +
                       want.error.value_or("") + "' vs '" + got.error.value_or("") + "'";
  tavrin::fuzz::Fail("the values cut do not depend on how the bytes arrive", detail);
}

void checkReencoded(const ctl::Event& event) {
  const std::string bytes = event.Bytes();
  Check(!bytes.empty(), "an event read from the wire can be encoded");
  Check(bytes.find('\n') == bytes.size() - 1, "an encoded event is one line", bytes);
  Scanned again = scan({bytes}, kMaxEventBytes, kMaxDepth);
  Check(!again.error && again.values.size() == 1, "an encoded event is one value", bytes);
  json parsed = json::parse(again.values[0], nullptr, /*allow_exceptions=*/false);
  Check(!parsed.is_discarded(), "an encoded event is JSON", bytes);
  auto back = ctl::DecodeEvent(parsed);
  Check(back.has_value(), "an encoded event decodes", bytes);
  Check(back->Name == event.Name && back->Reply == event.Reply && back->Data == event.Data,
        "an encoded event decodes to itself", bytes);
}

void checkFill(const json& data) {
  ctl::StartResponse response{true, "before"};
  if (!response.FillFrom(data)) {
    Check(response.OK && response.Err == "before", "a failed fill leaves the response as it was",
          [&] { return data.dump(); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const Scanned whole = scan({input}, kMaxEventBytes, kMaxDepth);
  checkSameCut(whole, scan(tavrin::fuzz::Bytes(input), kMaxEventBytes, kMaxDepth), "byte by byte");
  checkSameCut(whole, scan(tavrin::fuzz::Pieces(input, 64), kMaxEventBytes, kMaxDepth), "pieces");

  // Small limits, so that the size and nesting refusals are reached too.
  tavrin::fuzz::Choices choose(tavrin::fuzz::Hash(input));
  const std::size_t maxBytes = choose.Between(1, 96);
  const int maxDepth = static_cast<int>(choose.Between(1, 12));
  checkSameCut(scan({input}, maxBytes, maxDepth),
               scan(tavrin::fuzz::Pieces(input, 16), maxBytes, maxDepth), "small limits");

  // The reader ends the connection at the first value that is not an event.
  for (const std::string& text : whole.values) {
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) break;
    auto event = ctl::DecodeEvent(value);
    if (!event) break;
    checkReencoded(*event);
    if (event->Reply) checkFill(event->Data);
  }
  return 0;
}
