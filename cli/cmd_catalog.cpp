/*
 * Answers the catalogue commands: each checks its arguments, asks the service through the
 * context's client and emits the answer, or returns the first error it meets. The template command
 * also has a form that writes files: given an output folder, it combines the template, its
 * exemplar page and the default brand into a small kit on disk and emits a list of what it wrote.
 */
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "base/text.hpp"
#include "cli/handlers.hpp"
#include "service/api.hpp"
#include "service/asset.hpp"

namespace folivane::cli {

namespace {

// Writes one kit file. A symbolic link planted at the target is refused instead of redirecting
// the write.
Status writeKitFile(const std::string& path, std::string_view content) {
  return writeFile(path, content, 0644,
                   problem("unsafe_path", "Refusing to write through a template symlink", 2));
}

std::string joinPath(const std::string& dir, std::string_view name) {
  // An empty folder gives the bare name, since a slash in front would point at the root. "kit" and
  // "kit/" both lead to "kit/theme.css".
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

Status writeKit(context& c, const std::string& slug, const std::string& dir) {
  auto tmpl = service::api::getTemplate(*c.client, slug);
  if (!tmpl) return tmpl.error();
  const std::string& exemplarURL = text(at(at(at(*tmpl, "template"), "urls"), "exemplar"));
  auto exemplar = service::publicAsset(*c.client, exemplarURL);
  if (!exemplar) return exemplar.error();
  auto brand = service::api::defaultBrand(*c.client);
  if (!brand) return brand.error();

  // Nothing touches the disk before all three answers are in.
  if (auto made = makeFolders(dir, 0755, folderMode::lessUmask); !made) return made;
  // The table holds views, so the template, exemplar and brand answers must stay alive and
  // unchanged until the loop is done.
  const std::pair<std::string_view, std::string_view> files[] = {
      {"brief.md", text(at(*tmpl, "brief"))},
      {"theme.css", text(at(*tmpl, "theme_css"))},
      {"exemplar.html", *exemplar},
      {"brand.css", text(at(*brand, "css"))},
  };
  json::Array names;
  for (const auto& [name, content] : files) {
    // Files are written in table order and nothing is undone: a failure at exemplar.html leaves
    // brief.md and theme.css on disk, and no result is emitted.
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

Status cmdTemplates(context& c) {
  if (auto n = required(c.opts.args, 1); !n) return n;
  service::Query query;
  // An empty search or category is left out of the query instead of being sent as an empty filter.
  if (!c.opts.value("search").empty()) query.emplace("q", c.opts.value("search"));
  if (!c.opts.value("category").empty()) query.emplace("category", c.opts.value("category"));
  auto answer = service::api::listTemplates(*c.client, query);
  if (!answer) return answer.error();
  return emit(c.out, *answer, c.opts);
}

Status cmdTemplate(context& c) {
  // This check has to stay ahead of both uses of args[1], the template's slug.
  if (auto n = required(c.opts.args, 2); !n) return n;
  if (c.opts.has("out")) return writeKit(c, c.opts.args[1], c.opts.value("out"));
  auto answer = service::api::getTemplate(*c.client, c.opts.args[1]);
  if (!answer) return answer.error();
  return emit(c.out, *answer, c.opts, text(at(*answer, "brief")));
}

Status cmdBrand(context& c) {
  if (auto n = required(c.opts.args, 1); !n) return n;
  auto answer = service::api::defaultBrand(*c.client);
  if (!answer) return answer.error();
  return emit(c.out, *answer, c.opts);
}

Status cmdLimits(context& c) {
  if (auto n = required(c.opts.args, 1); !n) return n;
  auto answer = service::api::limits(*c.client);
  if (!answer) return answer.error();
  return emit(c.out, *answer, c.opts);
}

}  // namespace folivane::cli
