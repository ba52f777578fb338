// Keeps credentials out of everything that leaves the process's memory: log
// lines and telemetry both pass their texts through Redact().
//
// Two kinds of secret are hidden: the query and the user part of any URL
// ("https://u:p@host/x?token=1" -> "https://REDACTED@host/x?REDACTED"), and
// texts registered as secrets, such as the user's personal update link.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::core {

inline constexpr std::string_view kRedacted = "REDACTED";

// Registers a text to hide wherever it appears. Empty texts are ignored.
void RegisterSecret(std::string secret);
void ForgetSecret(const std::string& secret);

// True when text holds something Redact() would change.
bool NeedsRedaction(std::string_view text);

// text with URL queries, URL user parts and registered secrets replaced.
std::string Redact(std::string_view text);

}  // namespace tavrin::core
