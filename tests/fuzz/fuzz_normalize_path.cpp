// Any bytes as a collected path: normalisation must not crash, must accept only safe paths and
// must be stable; the lines of the input as a file list must plan without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/plan.hpp"

using namespace folivane::bundle;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const normalized served = normalizePath(input);
  // Exactly one of the two is set: an accepted input gives a path and no reason, a refused one
  // gives a reason and an empty path.
  require(served.path.empty() != served.reason.empty());
  if (served.reason.empty()) {
    const std::string& p = served.path;
    require(p.front() != '/' && p.find('\\') == std::string::npos);
    require(p.find_first_of("<>:\"|?*") == std::string::npos);
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as a control
    // character without the cast.
    for (const char ch : p) require(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F);
    // With a slash added at each end, one search finds a ".." element anywhere: "../a" becomes
    // "/../a/", while "a..b" does not match.
    require(("/" + p + "/").find("/../") == std::string::npos);
    require(("/" + p + "/").find("/./") == std::string::npos);
    require(p.find("//") == std::string::npos);
    const normalized again = normalizePath(p);
    require(again.reason.empty() && again.path == p);
  }

  std::vector<localFile> files;
  std::size_t start = 0;
  // With <= an empty last line is kept too: "a\n" gives "a" and then "", after which start is 3
  // and the loop ends.
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    files.push_back(localFile{std::string(input.substr(start, end - start)),
                              static_cast<std::int64_t>(end - start),
                              {},
                              {}});
    start = end + 1;
  }
  const bundlePlan plan = planBundle(files, 4, 16, 64);
  require(plan.Entry.empty() || plan.Entry == "index.html");
  require(plan.Paths.size() <= files.size());
  return 0;
}
