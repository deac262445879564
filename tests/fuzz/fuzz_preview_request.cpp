// Any bytes as the path of a request to the preview server: decoding must refuse every escape
// that could change the path's shape, the lookup must find a file only at exactly its served
// path, and the hints must never crash. The same bytes as a violation report must parse without
// crashing and print as one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "preview/report.hpp"
#include "preview/site.hpp"

using namespace folivane;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bundle::localFile file(std::string rel) {
  bundle::localFile f;
  f.Rel = std::move(rel);
  f.Size = 1;
  f.Abs = "/nonexistent/" + f.Rel;
  return f;
}

// A bundle known only by its collected names: nothing on disk is ever opened.
preview::Site& site() {
  static preview::Site s = [] {
    bundle::preparedBundle p;
    for (const char* rel :
         {"index.html", "Photo.png", "caf\xC3\xA9.png", "sub/Deep.css", "notes.zip"}) {
      p.files.push_back(file(rel));
    }
    p.plan = bundle::planBundle(p.files, 100, 10485760, 10485760);
    return preview::Site(std::move(p), "/nonexistent", "/t/", [] {
      return folivane::Result<bundle::preparedBundle>(folivane::Error::plain("no refresh"));
    });
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto decoded = preview::decodePath(input)) {
    for (const char ch : *decoded) {
      require(ch != '/' || input.find('/') != std::string_view::npos);
      require(ch != '\\' && ch != '\0');
    }
    const preview::lookup found = site().find(*decoded);
    if (found.file != nullptr) {
      require(found.served == (decoded->empty() ? "index.html" : *decoded));
      require(site().current().plan.Paths.count(found.file->Rel) == 1);
    }
    (void)site().outsideHint("/" + *decoded);
  }
  for (const preview::violation& v : preview::parseViolations(input, "http://127.0.0.1:1/t/")) {
    const std::string text = preview::line(v, false);
    require(text.find('\n') == text.size() - 1);
    (void)preview::line(v, true);
  }
  return 0;
}
