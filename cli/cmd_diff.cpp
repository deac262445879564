// The diff command: what an update would change, or what a version changed, printed as a short
// list on a terminal (with the changed lines under --patch) and as JSON otherwise.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "cli/handlers.hpp"
#include "cli/progress.hpp"
#include "ops/diff.hpp"

namespace folivane::cli {

namespace {

// The exit status of a difference under --exit-code: no failure uses it.
constexpr int kDifferenceExit = 6;

std::string size(std::int64_t bytes) { return humanBytes(static_cast<std::uint64_t>(bytes)); }

std::string side(const ops::diffSide& s) {
  return s.version > 0 ? "version " + std::to_string(s.version) : plainLine(s.path);
}

// A patch shown on a terminal: each line through plainLine, so that neither a stored name in its
// file header nor a text's bytes can steer the terminal; tabs stay, as the indentation they are.
std::string shown(std::string_view patch) {
  std::string out;
  out.reserve(patch.size());
  while (!patch.empty()) {
    const auto cut = std::min(patch.find_first_of("\t\n"), patch.size());
    out += plainLine(patch.substr(0, cut));
    if (cut < patch.size()) out += patch[cut];
    patch.remove_prefix(std::min(cut + 1, patch.size()));
  }
  return out;
}

// One line per file in path order ("+ path  size", "- path  size", "~ path  before → after",
// its patch under it, or the line that says it was left out), then the summary. On a terminal
// the patches are shown as `shown` makes them; elsewhere they are the exact bytes, so that the
// text applies as a patch.
std::string text(const ops::diffReport& r, bool terminal) {
  struct line {
    const ops::fileDifference* file;
    char mark;
  };
  std::vector<line> lines;
  for (const auto& f : r.added) lines.push_back({&f, '+'});
  for (const auto& f : r.removed) lines.push_back({&f, '-'});
  for (const auto& f : r.changed) lines.push_back({&f, '~'});
  std::sort(lines.begin(), lines.end(),
            [](const line& a, const line& b) { return a.file->path < b.file->path; });
  std::string out;
  for (const line& l : lines) {
    out += l.mark;
    out += ' ' + plainLine(l.file->path) + "  ";  // names from outside: shown, never obeyed
    if (l.mark == '+') out += size(l.file->after);
    if (l.mark == '-') out += size(l.file->before);
    if (l.mark == '~') out += size(l.file->before) + " \u2192 " + size(l.file->after);
    out += '\n';
    if (l.file->patch) out += terminal ? shown(*l.file->patch) : *l.file->patch;
    if (l.file->patchOmitted) out += "patch omitted: too large\n";
  }
  const std::string sides = side(r.before) + " \u2192 " + side(r.after);
  if (!r.different()) {
    out += "No difference: " + std::to_string(r.unchangedFiles) + " files (" +
           size(r.unchangedBytes) + ") the same, " + sides + "\n";
    return out;
  }
  out += std::to_string(r.added.size()) + " added, " + std::to_string(r.removed.size()) +
         " removed, " + std::to_string(r.changed.size()) + " changed, " +
         std::to_string(r.unchangedFiles) + " unchanged (" + size(r.unchangedBytes) + "), " +
         sides + "\n";
  return out;
}

}  // namespace

Status cmdDiff(context& c) {
  const options& opts = c.opts;
  if (opts.args.size() != 2 && opts.args.size() != 3) return required(opts.args, 3);
  ops::diffRequest req;
  req.id = opts.args[1];
  if (opts.args.size() == 3) req.path = opts.args[2];
  req.patch = opts.flag("patch");
  if (opts.has("version_")) {
    auto version = opts.integer("version_");
    if (!version) return version.error();
    req.version = *version;
  }
  if (opts.has("against")) {
    if (!req.path.empty()) {
      return problem("usage", "--against compares two versions; leave out the path", 2);
    }
    auto against = opts.integer("against");
    if (!against) return against.error();
    req.against = *against;
  }
  if (req.path.empty() && req.version == 0) {
    return problem("usage", "diff without a path needs --version N", 2);
  }
  auto report = ops::diff(*c.client, req);
  if (!report) return report.error();
  // The patch is text wherever it goes, as git diff writes it; --json keeps it in the JSON.
  Status printed;
  if (!opts.flag("json") && (req.patch || c.out.isTerminal())) {
    printed = c.out.write(text(*report, c.out.isTerminal()));
  } else {
    printed = emit(c.out, ops::diffJson(*report), opts);
  }
  if (!printed) return printed;
  if (opts.flag("exit-code") && report->different())
    return problem("difference", "", kDifferenceExit);
  return {};
}

}  // namespace folivane::cli
