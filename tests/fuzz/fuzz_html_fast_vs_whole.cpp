// Any bytes as an entry page: the fast analysis (literal scans, hand-matched tags and
// attributes, the engine on bounded spans) must give exactly the warnings of the whole-page
// evaluation, in the same order. The input taken as one tag's attribute text (made valid UTF-8,
// as the analysis makes every page) must also give the hand attribute matcher exactly the
// engine's successive matches and groups.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "bundle/html.hpp"
#include "bundle/tags.hpp"

using namespace folivane::bundle;

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fast and whole-page analyses differ: %s\n", what);
  std::abort();
}

void compareAttributes(std::string_view text) {
  static const RE2 attribute(
      R"re((?i)(?:^|\s)(src|href|action|poster|data)\s*=\s*["']([^"']+)["'])re", RE2::Quiet);
  if (!attribute.ok()) std::abort();
  AttributeScan scan(text);
  attributeMatch hand;
  re2::StringPiece groups[3];
  const re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;
  while (pos <= text.size() &&
         attribute.Match(whole, pos, text.size(), RE2::UNANCHORED, groups, 3)) {
    require(scan.next(hand), "the hand attribute matcher missed a match");
    require(hand.name.data() == groups[1].data() && hand.name.size() == groups[1].size(),
            "attribute name");
    require(hand.value.data() == groups[2].data() && hand.value.size() == groups[2].size(),
            "attribute value");
    pos = static_cast<std::size_t>(groups[0].data() + groups[0].size() - text.data());
  }
  require(!scan.next(hand), "the hand attribute matcher found an extra match");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  const std::vector<issue> fast = analyzeHTML(page);
  const std::vector<issue> whole = analyzeHTMLWholePage(page);
  require(fast.size() == whole.size(), "number of warnings");
  for (std::size_t i = 0; i < fast.size(); ++i) {
    require(fast[i].Code == whole[i].Code, "code");
    require(fast[i].Path == whole[i].Path, "path");
    require(fast[i].Message == whole[i].Message, "message");
  }
  compareAttributes(folivane::toValidUtf8(page));
  return 0;
}
