// UTF-8 checks for text that comes from outside the process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::core {

// Decodes the sequence at s[i] into r and returns its length, or 0 when it is
// not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF
// included). i must be inside s.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& r);

// s with every byte that does not start a valid sequence replaced by U+FFFD,
// so that text from a peer can be read rather than refused.
std::string ToValidUtf8(std::string_view s);

}  // namespace tavrin::core
