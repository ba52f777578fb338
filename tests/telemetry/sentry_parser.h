// Sentry's own envelope parser (tests/node/parse_envelope.mjs, run by Node.js),
// to hold our framing against the peer's code.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::test {

// What Sentry's parser read from each body: [{header, items: [{headers,
// payload}]}, ...]. nullopt where the test cannot run it itself: a Windows
// test under Wine cannot start Node.js, so it leaves the bodies and `ours`
// (the same form, as we read them) in a folder, and CTest runs
// tests/node/check_envelopes.mjs on them after the suite.
std::optional<nlohmann::json> ParseWithSentry(const std::vector<std::string>& bodies,
                                              const nlohmann::json& ours);

}  // namespace tavrin::test
