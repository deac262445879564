// Any bytes as a downloaded archive: the streamed tar reader must not crash, must hand on only
// names inside the bundle, each file's pieces adding up to its size, and must read the same
// whatever the pieces the bytes arrive in (the first byte chooses their size).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/tar.hpp"

using namespace folivane;
using namespace folivane::bundle;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

struct outcome {
  std::vector<std::string> files;  // "path size bytes-seen"
  bool ok = false;
  std::string code;
};

outcome read(std::string_view archive, std::size_t step) {
  outcome out;
  std::string path;
  std::int64_t size = 0;
  std::int64_t seen = 0;
  bool open = false;
  TarReader reader({
      .begin =
          [&](const std::string& p, std::int64_t n) {
            require(!open && n >= 0);
            require(p.empty() || p.front() != '/');
            require(p != ".." && p.rfind("../", 0) != 0 && p.find("/../") == std::string::npos);
            require(p.size() < 3 || p.compare(p.size() - 3, 3, "/..") != 0);
            path = p;
            size = n;
            seen = 0;
            open = true;
            return Status();
          },
      .data =
          [&](std::string_view piece) {
            require(open && !piece.empty());
            seen += static_cast<std::int64_t>(piece.size());
            require(seen <= size);
            return Status();
          },
      .end =
          [&]() {
            require(open && seen == size);
            open = false;
            out.files.push_back(path + " " + std::to_string(size));
            return Status();
          },
  });
  Status status;
  for (std::size_t i = 0; i < archive.size() && status; i += step) {
    status = reader.feed(archive.substr(i, step));
  }
  if (status) status = reader.finish();
  out.ok = bool(status);
  if (!status) out.code = status.error().code();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 97;
  const std::string_view archive(reinterpret_cast<const char*>(data) + 1, size - 1);
  const outcome whole = read(archive, archive.size() + 1);
  const outcome pieces = read(archive, step);
  require(whole.ok == pieces.ok && whole.code == pieces.code && whole.files == pieces.files);
  return 0;
}
