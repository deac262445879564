#pragma once
// Unicode steps on UTF-8 texts that may hold invalid bytes. Every invalid byte is kept as it is
// and acts as a boundary: only the valid stretches between invalid bytes are transformed.

#include <cstddef>
#include <string>
#include <string_view>

namespace folivane::bundle {

// The text in normalisation form NFC.
std::string toNFC(std::string_view text);

// The text under the full, language-neutral lower-case mapping (one character may become
// several, as U+0130 does).
std::string fullLower(std::string_view text);

// The text lower-cased one character at a time with the simple mapping (each character stays
// one character).
std::string lowerEachChar(std::string_view text);

// The length of the text in UTF-16 code units; an invalid byte counts as one (U+FFFD).
std::size_t utf16Length(std::string_view text);

}  // namespace folivane::bundle
