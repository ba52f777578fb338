// The records filled from the control channel's data: the "start" request
// (what the agent reads from us) and the agent's reply to it.
//
// Properties: a failed fill leaves the record as it was; a request filled
// from any data fills another from what it encodes to, and that encoding
// crosses the wire unchanged; data travels inside an event unchanged.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/json_stream.h"
#include "ctl.h"
#include "fuzz_support.h"

namespace {

using json = nlohmann::json;
using tavrin::fuzz::Check;

void checkRequest(const json& data) {
  ctl::StartRequest request{{"before"}, {"1.1.1.1"}};
  if (!request.FillFrom(data)) {
    Check(request.DOH == std::vector<std::string>{"before"} &&
              request.UDP == std::vector<std::string>{"1.1.1.1"},
          "a failed fill leaves the request as it was", [&] { return data.dump(); });
    return;
  }
  const json encoded = request.ToJson();
  ctl::StartRequest again{{"x"}, {"y"}};
  Check(again.FillFrom(encoded).has_value() && again.DOH == request.DOH && again.UDP == request.UDP,
        "a request fills another from its own encoding", [&] { return encoded.dump(); });

  const std::string bytes = ctl::Event{.Name = "start", .Data = encoded}.Bytes();
  Check(!bytes.empty(), "a filled request can be sent", [&] { return encoded.dump(); });
  auto received = ctl::DecodeEvent(json::parse(bytes, nullptr, /*allow_exceptions=*/false));
  Check(received.has_value() && received->Data == encoded, "a request crosses the wire unchanged",
        bytes);
}

void checkResponse(const json& data) {
  ctl::StartResponse response{true, "before"};
  if (!response.FillFrom(data)) {
    Check(response.OK && response.Err == "before", "a failed fill leaves the response as it was",
          [&] { return data.dump(); });
    return;
  }
  ctl::StartResponse twice = response;
  Check(twice.FillFrom(data).has_value() && twice.OK == response.OK && twice.Err == response.Err,
        "filling the response again from the same data changes nothing",
        [&] { return data.dump(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Only what the reader lets through: one value within its size and nesting
  // limits, whole JSON.
  tavrin::core::JsonValueScanner scanner(1 << 20);
  scanner.Append(std::string_view(reinterpret_cast<const char*>(data), size));
  scanner.Append("\n");
  auto text = scanner.Next();
  if (!text || !*text) return 0;
  const json value = json::parse(**text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  checkRequest(value);
  checkResponse(value);

  // As the reader hands it over: the data member of a reply event.
  auto event = ctl::DecodeEvent(json{{"name", "start"}, {"data", value}, {"reply", true}});
  Check(event.has_value() && event->Data == value, "data travels inside an event unchanged");
  return 0;
}
