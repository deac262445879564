/*
 * Applies ICU operations to the decodable stretches of a text and joins the results with the
 * untouched bytes between them. ASCII-only input takes a shortcut that gives the same result
 * without ICU. An ICU failure aborts the process, so the functions return plain strings and
 * callers have no error to handle.
 */
#include "bundle/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <cstdlib>

#include "base/text.hpp"

namespace folivane::bundle {

namespace {

bool isAscii(std::string_view text) {
  for (const char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

// ICU fails here only when its data is missing or memory runs out: a broken installation.
[[noreturn]] void unicodeFault(const char* what) {
  std::fprintf(stderr, "Unicode %s failed\n", what);
  std::abort();
}

// Calls `valid(run, out)` for each maximal stretch of valid UTF-8 and copies invalid bytes.
template <class Transform>
std::string eachValidRun(std::string_view text, Transform valid) {
  std::string out;
  out.reserve(text.size());
  std::size_t runStart = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = decodeUtf8(text, pos);
    // A genuine U+FFFD in the text takes three bytes and stays in its run; only a replacement that
    // consumed a single byte marks an invalid one. "a\xFFb" gives the run "a", the byte, then the
    // run "b".
    if (c == kReplacement && pos - at == 1) {
      if (at > runStart) valid(text.substr(runStart, at - runStart), out);
      out += text[at];
      runStart = pos;
    }
  }
  if (pos > runStart) valid(text.substr(runStart, pos - runStart), out);
  return out;
}

// Looked up once, even when several threads make the first call together. ICU owns the instance,
// so it must not be deleted.
const icu::Normalizer2& nfc() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || n == nullptr) unicodeFault("normalisation data");
    return n;
  }();
  return *instance;
}

icu::StringPiece piece(std::string_view s) {
  return icu::StringPiece(s.data(), static_cast<int32_t>(s.size()));
}

}  // namespace

std::string toNFC(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  return eachValidRun(text, [](std::string_view run, std::string& out) {
    if (isAscii(run)) {
      out += run;
      return;
    }
    UErrorCode status = U_ZERO_ERROR;
    // The sink appends to `out`, which already holds the earlier runs and invalid bytes.
    icu::StringByteSink<std::string> sink(&out);
    nfc().normalizeUTF8(0, piece(run), sink, nullptr, status);
    if (U_FAILURE(status)) unicodeFault("normalisation");
  });
}

std::string fullLower(std::string_view text) {
  if (isAscii(text)) return asciiLower(text);
  return eachValidRun(text, [](std::string_view run, std::string& out) {
    UErrorCode status = U_ZERO_ERROR;
    icu::StringByteSink<std::string> sink(&out);
    // The run is passed whole because the full mapping looks at neighbouring characters: a capital
    // sigma that ends a word becomes U+03C2 instead of U+03C3.
    icu::CaseMap::utf8ToLower("", 0, piece(run), sink, nullptr, status);
    if (U_FAILURE(status)) unicodeFault("case mapping");
  });
}

std::string lowerEachChar(std::string_view text) {
  if (isAscii(text)) return asciiLower(text);
  return eachValidRun(text, [](std::string_view run, std::string& out) {
    for (std::size_t pos = 0; pos < run.size();) {
      const char32_t c = decodeUtf8(run, pos);
      appendUtf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    }
  });
}

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // Code points from U+10000 up need a surrogate pair, so "a" followed by U+1F600 counts 3 units
    // for its 5 bytes.
    units += decodeUtf8(text, pos) >= 0x10000 ? 2u : 1u;
  }
  return units;
}

}  // namespace folivane::bundle
