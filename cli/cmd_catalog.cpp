#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "cli/handlers.hpp"
#include "service/api.hpp"
#include "service/asset.hpp"

namespace folivane::cli {

namespace {

std::string systemError(std::string_view what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

// Creates the folder and its missing parents with mode 0755 (less the umask).
Status makeFolders(const std::string& dir) {
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if ((i < dir.size() && dir[i] != '/') || dir[i - 1] == '/') continue;
    const std::string prefix = dir.substr(0, i);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return Error::plain(systemError("create folder", prefix, errno));
    }
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return Error::plain(systemError("create folder", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Error::plain(systemError("create folder", dir, ENOTDIR));
  return {};
}

// Writes one kit file. The open never follows a symbolic link at the target, so a link
// planted there is refused instead of redirecting the write.
Status writeKitFile(const std::string& path, std::string_view content) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    if (errno == ELOOP) {
      return problem("unsafe_path", "Refusing to write through a template symlink", 2);
    }
    return Error::plain(systemError("open", path, errno));
  }
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::plain(systemError("write", path, errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!fd.close()) return Error::plain(systemError("close", path, errno));
  return {};
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

Status writeKit(Context& c, const std::string& slug, const std::string& dir) {
  auto tmpl = service::api::getTemplate(*c.client, slug);
  if (!tmpl) return tmpl.error();
  const std::string& exemplarURL = text(at(at(at(*tmpl, "template"), "urls"), "exemplar"));
  auto exemplar = service::publicAsset(*c.client, exemplarURL);
  if (!exemplar) return exemplar.error();
  auto brand = service::api::defaultBrand(*c.client);
  if (!brand) return brand.error();

  // Nothing touches the disk before all three answers are in.
  if (auto made = makeFolders(dir); !made) return made;
  const std::pair<std::string_view, std::string_view> files[] = {
      {"brief.md", text(at(*tmpl, "brief"))},
      {"theme.css", text(at(*tmpl, "theme_css"))},
      {"exemplar.html", *exemplar},
      {"brand.css", text(at(*brand, "css"))},
  };
  json::Array names;
  for (const auto& [name, content] : files) {
    if (auto wrote = writeKitFile(joinPath(dir, name), content); !wrote) return wrote;
    names.emplace_back(name);
  }
  const json::Value result(json::Object{
      {"files", json::Value(std::move(names))},
      {"written", json::Value(dir)},
  });
  return emit(c.out, result, c.opts);
}

}  // namespace

Status cmdTemplates(Context& c) {
  if (auto n = required(c.opts.args, 1); !n) return n;
  service::Query query;
  if (!c.opts.value("search").empty()) query.emplace("q", c.opts.value("search"));
  if (!c.opts.value("category").empty()) query.emplace("category", c.opts.value("category"));
  auto answer = service::api::listTemplates(*c.client, query);
  if (!answer) return answer.error();
  return emit(c.out, *answer, c.opts);
}

Status cmdTemplate(Context& c) {
  if (auto n = required(c.opts.args, 2); !n) return n;
  if (c.opts.has("out")) return writeKit(c, c.opts.args[1], c.opts.value("out"));
  auto answer = service::api::getTemplate(*c.client, c.opts.args[1]);
  if (!answer) return answer.error();
  return emit(c.out, *answer, c.opts, text(at(*answer, "brief")));
}

Status cmdBrand(Context& c) {
  if (auto n = required(c.opts.args, 1); !n) return n;
  auto answer = service::api::defaultBrand(*c.client);
  if (!answer) return answer.error();
  return emit(c.out, *answer, c.opts);
}

Status cmdLimits(Context& c) {
  if (auto n = required(c.opts.args, 1); !n) return n;
  auto answer = service::api::limits(*c.client);
  if (!answer) return answer.error();
  return emit(c.out, *answer, c.opts);
}

}  // namespace folivane::cli
