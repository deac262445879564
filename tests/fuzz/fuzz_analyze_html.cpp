// Any bytes as an entry page: the analysis must not crash, must stay fast and must report only
// its own warnings, all about the page served as index.html. Every tag the tag pattern matches
// must split into the same name and attribute text as the engine's own capture groups.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bundle/html.hpp"
#include "bundle/tags.hpp"

using namespace folivane::bundle;

namespace {

void checkTagSplits(std::string_view page) {
  static const RE2 tag(R"re((?i)<([a-z][a-z0-9-]*)\b([^>]*)>)re", RE2::Quiet);
  if (!tag.ok()) std::abort();
  re2::StringPiece groups[3];
  const re2::StringPiece whole(page.data(), page.size());
  std::size_t pos = 0;
  while (pos < page.size() && tag.Match(whole, pos, page.size(), RE2::UNANCHORED, groups, 3)) {
    const std::string_view matched(groups[0].data(), groups[0].size());
    const tagParts parts = splitTag(matched);
    if (parts.name != std::string_view(groups[1].data(), groups[1].size()) ||
        parts.attributes != std::string_view(groups[2].data(), groups[2].size())) {
      std::abort();
    }
    pos = static_cast<std::size_t>(groups[0].data() + groups[0].size() - page.data());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kCodes =
      " missing_title protocol_relative_url root_relative_path insecure_url external_resource "
      "external_network form nested_frame ";
  for (const issue& found : analyzeHTML(page)) {
    if (!found.Path || *found.Path != "index.html") std::abort();
    if (kCodes.find(" " + found.Code + " ") == std::string_view::npos) std::abort();
  }
  checkTagSplits(page);
  return 0;
}
