// Keeps credentials out of everything that leaves the process's memory: log
// lines and telemetry both pass their texts through Redact().
//
// Two kinds of secret are hidden: the query and the user part of any URL
// ("https://u:p@host/x?token=1" -> "https://REDACTED@host/x?REDACTED"), and
// texts registered as secrets, such as the user's personal update link and
// its token.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::core {

inline constexpr std::string_view kRedacted = "REDACTED";

// Registers a text to hide wherever it appears. Empty texts are ignored.
void RegisterSecret(std::string secret);
void ForgetSecret(const std::string& secret);

// Hides the user's update link from now on, in place of the link set before
// (empty: none). Hidden are the whole link and each of its tokens: a path
// segment or query value of at least kMinTokenSize characters holding both a
// letter and a digit, as generated tokens do. Text that is not a link with a
// host, or a shorter one, hides nothing: it cannot be the credential, and
// hiding a word or a letter would garble every line after it.
void SetLinkSecret(std::string_view link);

inline constexpr std::size_t kMinTokenSize = 6;

// What SetLinkSecret(link) hides, longest first.
std::vector<std::string> LinkSecrets(std::string_view link);

// True when text holds something Redact() would change.
bool NeedsRedaction(std::string_view text);

// text with URL queries, URL user parts and registered secrets replaced.
std::string Redact(std::string_view text);

}  // namespace tavrin::core
