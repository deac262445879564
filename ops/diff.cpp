/*
 * Compares a stored version of a document with a local bundle or with another stored version, and
 * turns the outcome into JSON. Both comparisons stream a tar archive through begin, data and end
 * callbacks, which handle one file at a time and share local variables by reference. A file found
 * on both sides is erased from the map of the other side, so what remains after the stream exists
 * on that side only. Patches are extras: when the shared budget runs out, a changed file is still
 * listed, without its patch.
 */
#include "ops/diff.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "bundle/files.hpp"
#include "bundle/tar.hpp"
#include "ops/check.hpp"
#include "ops/limits.hpp"
#include "ops/patch.hpp"
#include "ops/publish.hpp"
#include "service/api.hpp"
#include "service/download.hpp"

namespace folivane::ops {

namespace {

constexpr std::string_view kEntryPage = "index.html";

// Streams one stored version through the tar reader; the archive must end properly.
Status readVersion(const service::client& c, const service::callOptions& call,
                   const std::string& id, std::int64_t version, bundle::tarHandler handler) {
  bundle::TarReader reader(std::move(handler));
  auto streamed = service::streamBundle(
      c, id, std::to_string(version),
      [&reader](std::string_view piece) { return reader.feed(piece); }, call);
  if (!streamed) return streamed;
  return reader.finish();
}

// A second entry under one path would be counted again and looked up in a map that may already
// have given up its match, so both comparisons stop with this error.
Error twice(const std::string& path) {
  return problem(bundle::kInvalidArchive, "The archive holds " + excerpt(path, 200) + " twice", 1);
}

// The texts held for patches and the patches made, within kPatchHeldBytes together.
class PatchBudget {
 public:
  // Takes room only when all n bytes fit, and reaching the limit exactly is allowed. A refusal
  // changes nothing, so the caller must not give those bytes back.
  bool take(std::int64_t n) {
    if (used_ + n > kPatchHeldBytes) return false;
    used_ += n;
    return true;
  }
  void give(std::int64_t n) { used_ -= n; }

  // The patch of one changed text, counted against the budget; none when it does not fit.
  Result<std::optional<std::string>> make(const std::string& path, std::string_view before,
                                          std::string_view after) {
    auto patch = unifiedPatch(path, before, after);
    if (!patch) return patch.error();
    // A finished patch keeps its room, since it stays in the report. A held text of 4000 bytes
    // with a patch of 300 runs take(4000), take(300), give(4000) and leaves 300 used. A patch that
    // does not fit is dropped without an error.
    if (*patch && !take(static_cast<std::int64_t>((*patch)->size()))) patch->reset();
    return patch;
  }

 private:
  std::int64_t used_ = 0;
};

// The document's current version. Errors: the service's ("not_found" for an unknown document).
Result<std::int64_t> currentVersion(const service::client& c, const service::callOptions& call,
                                    const std::string& id) {
  auto doc = service::api::getDocument(c, id, call);
  if (!doc) return doc.error();
  return wholeNumber(at(at(*doc, "document"), "current_version"));
}

void sortByPath(std::vector<fileDifference>& list) {
  std::sort(list.begin(), list.end(),
            [](const fileDifference& a, const fileDifference& b) { return a.path < b.path; });
}

// ------------------------------------------------------------------- a version and local files

Result<diffReport> againstLocal(const service::client& c, const service::callOptions& call,
                                const diffRequest& req) {
  auto prepared = prepareUpload(c, req.path, call);
  if (!prepared) return prepared.error();
  // Looked up even when a version was requested, so an unknown document fails here, before its
  // archive is streamed.
  auto current = currentVersion(c, call, req.id);
  if (!current) return current.error();
  const std::int64_t version = req.version > 0 ? req.version : *current;
  if (version < 1) return problem("not_found", "The document has no stored version", 5);

  diffReport report;
  report.before.version = version;
  report.after.path = req.path;
  report.after.entry = prepared->plan.Entry;
  report.after.bytes = prepared->plan.Bytes;
  // Keyed by the path a file is served under, because that is what the archive's paths are matched
  // against. The pointers lead into prepared->files, which must not change until the report is
  // done. A file without an entry in plan.Paths takes no part in the comparison.
  std::map<std::string, const bundle::localFile*, std::less<>> local;
  for (const bundle::localFile& file : prepared->files) {
    if (const auto served = prepared->plan.Paths.find(file.Rel);
        served != prepared->plan.Paths.end()) {
      local.emplace(served->second, &file);
    }
  }
  // Counted before the stream starts, because the end callback erases matched files from local.
  report.after.files = static_cast<std::int64_t>(local.size());

  std::set<std::string, std::less<>> seen;
  PatchBudget budget;
  // The state of the one archive file being read: set by begin, used by data and end. The member
  // same starts as a guess from equal sizes and is withdrawn at the first differing piece.
  struct reading {
    std::string path;
    std::int64_t size = 0;
    const bundle::localFile* match = nullptr;
    Fd fd;  // the local file, read alongside while both may still be the same
    bool same = false;
    bool holding = false;
    std::string held;  // the stored text, for its patch
    std::string buffer;
  } now;

  auto begin = [&](const std::string& path, std::int64_t size) -> Status {
    if (!seen.insert(path).second) return twice(path);
    report.before.files += 1;
    report.before.bytes += size;
    if (path == kEntryPage) report.before.entry = path;
    now.path = path;
    now.size = size;
    now.held.clear();
    now.fd = Fd();
    const auto found = local.find(path);
    now.match = found == local.end() ? nullptr : found->second;
    // Different sizes already prove a change: with 120 stored bytes against 130 local ones the
    // local file is not opened here and no bytes are compared.
    now.same = now.match && now.match->Size == size;
    if (now.same) {
      auto opened = bundle::openLocal(*now.match);
      if (!opened) return opened.error();
      now.fd = std::move(*opened);
    }
    // The text must be held from its first byte, before it is known whether the file differs. take
    // stands last so that the budget is charged only when all other conditions hold; holding then
    // means that end owes size bytes back.
    now.holding = req.patch && now.match && patchable(path) && size <= kPatchFileBytes &&
                  now.match->Size <= kPatchFileBytes && budget.take(size);
    return {};
  };
  auto data = [&](std::string_view piece) -> Status {
    // Comes before the early return, because a file already known to differ still needs its whole
    // stored text for the patch.
    if (now.holding) now.held.append(piece);
    if (!now.same) return {};
    now.buffer.resize(piece.size());
    std::size_t got = 0;
    // read may return less than asked, so the loop goes on until the buffer matches the piece in
    // length: 300 of 512 bytes leave 212 for the next round.
    while (got < piece.size()) {
      const ssize_t n = ::read(now.fd.get(), now.buffer.data() + got, piece.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::plain("read " + now.match->Abs + ": " + std::strerror(errno));
      // The sizes were equal when the file was listed, so an early end means that the local file
      // has become shorter since.
      if (n == 0) {
        return problem(bundle::kFileChanged,
                       "File changed while it was compared: " + now.match->Rel, 2);
      }
      got += static_cast<std::size_t>(n);
    }
    // One differing piece settles the matter, and later pieces skip the local file.
    if (std::string_view(now.buffer) != piece) {
      now.same = false;
      now.fd = Fd();
    }
    return {};
  };
  auto end = [&]() -> Status {
    if (!now.match) {
      // A size of -1 marks the side on which the file does not exist.
      report.removed.push_back({now.path, now.size, -1, std::nullopt});
    } else if (now.same) {
      report.unchangedFiles += 1;
      report.unchangedBytes += now.size;
      local.erase(now.path);
    } else {
      fileDifference changed{now.path, now.size, now.match->Size, std::nullopt};
      if (now.holding) {
        // The local text is read again as a whole, since buffer holds no more than one piece.
        auto text = bundle::readLocal(*now.match);
        if (!text) return text.error();
        auto patch = budget.make(now.path, now.held, *text);
        if (!patch) return patch.error();
        changed.patch = std::move(*patch);
      }
      report.changed.push_back(std::move(changed));
      local.erase(now.path);
    }
    // Given back for changed and unchanged files alike, and only after make has run, so the patch
    // is charged while the stored text still counts.
    if (now.holding) budget.give(now.size);
    now.holding = false;
    // Swapping with an empty string lets the memory go, whereas clear may keep the capacity.
    std::string().swap(now.held);
    now.fd = Fd();
    return {};
  };
  if (auto read = readVersion(c, call, req.id, version, {begin, data, end}); !read)
    return read.error();
  // Matched files were erased in end, so those left have no stored counterpart.
  for (const auto& [path, file] : local)
    report.added.push_back({path, -1, file->Size, std::nullopt});
  sortByPath(report.added);
  // This list and changed were filled in the archive's order, which need not be the order of
  // paths.
  sortByPath(report.removed);
  sortByPath(report.changed);
  return report;
}

// -------------------------------------------------------------------------------- two versions

struct storedFile {
  std::int64_t size = 0;
  Sha256::Digest digest{};
};

// Streams the earlier version for sizes and digests, then the later one to compare, and the
// earlier one once more only when changed texts await a patch. Whole texts are thus held only for
// files that may get a patch.
Result<diffReport> betweenVersions(const service::client& c, const service::callOptions& call,
                                   const diffRequest& req) {
  const std::int64_t later = req.version;
  // Without against, version 5 is compared with version 4. Version 1 would give 0, which is
  // refused below.
  const std::int64_t earlier = req.against > 0 ? req.against : later - 1;
  if (later < 1) return problem("usage", "--version must be a positive integer", 2);
  if (earlier < 1) {
    return problem("usage", "Version 1 has no earlier version; name one with --against", 2);
  }
  if (auto usable = Sha256::usable(); !usable) return usable.error();
  // Only a failure matters here: an unknown document is reported before any archive is requested.
  if (auto doc = service::api::getDocument(c, req.id, call); !doc) return doc.error();

  diffReport report;
  report.before.version = earlier;
  report.after.version = later;
  // The hash is shared by all files of both passes, and path and size carry the current file from
  // begin to end.
  Sha256 hash;
  std::string path;
  std::int64_t size = 0;

  // The earlier version: each file's size and digest.
  std::map<std::string, storedFile, std::less<>> before;
  auto read = readVersion(c, call, req.id, earlier,
                          {[&](const std::string& p, std::int64_t n) -> Status {
                             if (before.count(p)) return twice(p);
                             path = p;
                             size = n;
                             report.before.files += 1;
                             report.before.bytes += n;
                             if (p == kEntryPage) report.before.entry = p;
                             return {};
                           },
                           [&](std::string_view piece) -> Status {
                             hash.update(piece);
                             return {};
                           },
                           [&]() -> Status {
                             before.emplace(path, storedFile{size, hash.finish()});
                             return {};
                           }});
  if (!read) return read.error();

  // The later version, compared file by file; the changed texts a patch needs are kept.
  PatchBudget budget;
  std::set<std::string, std::less<>> seen;
  std::map<std::string, std::string, std::less<>> pending;  // path -> its later text
  std::string held;
  bool holding = false;
  read = readVersion(c, call, req.id, later,
                     {[&](const std::string& p, std::int64_t n) -> Status {
                        if (!seen.insert(p).second) return twice(p);
                        path = p;
                        size = n;
                        report.after.files += 1;
                        report.after.bytes += n;
                        if (p == kEntryPage) report.after.entry = p;
                        const auto found = before.find(p);
                        // As with local files, a candidate is held before its digest can tell
                        // whether it changed, and take stands last so that a refused file is not
                        // charged.
                        holding = req.patch && found != before.end() && patchable(p) &&
                                  n <= kPatchFileBytes && found->second.size <= kPatchFileBytes &&
                                  budget.take(n);
                        held.clear();
                        return {};
                      },
                      [&](std::string_view piece) -> Status {
                        hash.update(piece);
                        if (holding) held.append(piece);
                        return {};
                      },
                      [&]() -> Status {
                        // Called for added files too, although their digest is not used, because
                        // the shared hash would otherwise carry their bytes into the next file.
                        const auto digest = hash.finish();
                        const auto found = before.find(path);
                        bool keep = false;
                        if (found == before.end()) {
                          report.added.push_back({path, -1, size, std::nullopt});
                        } else if (found->second.size == size && found->second.digest == digest) {
                          report.unchangedFiles += 1;
                          report.unchangedBytes += size;
                          before.erase(found);
                        } else {
                          report.changed.push_back({path, found->second.size, size, std::nullopt});
                          keep = holding;
                          before.erase(found);
                        }
                        // A changed text moves to pending with its room still taken, until its
                        // patch is made. A held text that proves unchanged returns its room at
                        // once.
                        if (keep) {
                          pending.emplace(path, std::move(held));
                        } else if (holding) {
                          budget.give(size);
                        }
                        held = std::string();
                        holding = false;
                        return {};
                      }});
  if (!read) return read.error();
  // The second pass erased the files it matched, so those left are missing from the later version.
  for (const auto& [p, file] : before) report.removed.push_back({p, file.size, -1, std::nullopt});

  // The earlier texts of the changed files, read again for their patches.
  if (!pending.empty()) {
    std::map<std::string, std::optional<std::string>, std::less<>> patches;
    read = readVersion(c, call, req.id, earlier,
                       {[&](const std::string& p, std::int64_t n) -> Status {
                          path = p;
                          held.clear();
                          // pending names only changed files whose later text was kept, so other
                          // files stream past without being stored. The size is tested again
                          // because it comes from a new stream; this text is not charged to the
                          // budget, and the limit bounds it to one file's worth.
                          holding = pending.count(p) > 0 && n <= kPatchFileBytes;
                          return {};
                        },
                        [&](std::string_view piece) -> Status {
                          if (holding) held.append(piece);
                          return {};
                        },
                        [&]() -> Status {
                          if (!holding) return {};
                          const auto kept = pending.find(path);
                          // Patches are made in the order of the earlier archive, so that order
                          // decides which ones still fit when room runs short.
                          auto patch = budget.make(path, held, kept->second);
                          if (!patch) return patch.error();
                          patches[path] = std::move(*patch);
                          // The later text is no longer needed: its room goes to the next patch.
                          budget.give(static_cast<std::int64_t>(kept->second.size()));
                          pending.erase(kept);
                          held = std::string();
                          return {};
                        }});
    if (!read) return read.error();
    for (fileDifference& changed : report.changed) {
      // A patch that did not fit has an empty entry here, and a file that was not held has none.
      // Both stay listed without a patch.
      if (auto found = patches.find(changed.path); found != patches.end()) {
        changed.patch = std::move(found->second);
      }
    }
  }
  sortByPath(report.added);
  sortByPath(report.removed);
  sortByPath(report.changed);
  return report;
}

json::Value sideJson(const diffSide& side) {
  json::Object out{{"entry", side.entry.empty() ? json::Value() : json::Value(side.entry)},
                   {"files", json::Value(side.files)},
                   {"bytes", json::Value(side.bytes)}};
  // Only a stored side has a positive version. The local side is identified by its path instead.
  if (side.version > 0) {
    out.emplace("version", json::Value(side.version));
  } else {
    out.emplace("path", json::Value(side.path));
  }
  return out;
}

}  // namespace

bool patchable(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in "docs.v2/readme" the dot is at 4 and the
  // slash at 7, so the file has no extension and gets no patch.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return false;
  return contains("html htm css js mjs json svg txt md vtt", asciiLower(path.substr(dot + 1)));
}

Result<diffReport> diff(const service::client& c, const diffRequest& req,
                        const service::callOptions& call) {
  // With a path, version picks the stored side and against is not looked at.
  if (!req.path.empty()) return againstLocal(c, call, req);
  return betweenVersions(c, call, req);
}

// boundedDiff in the tool server fetches "changed" from this object as an array and adds "patch"
// to its items, so these names and types must stay in step with it.
json::Value diffJson(const diffReport& report) {
  auto files = [](const std::vector<fileDifference>& list, bool changes) {
    json::Array out;
    out.reserve(list.size());
    for (const fileDifference& f : list) {
      json::Object item{{"path", json::Value(f.path)}};
      if (changes) {
        item.emplace("before", json::Value(f.before));
        item.emplace("after", json::Value(f.after));
        if (f.patch) item.emplace("patch", json::Value(*f.patch));
      } else {
        // Picks the side that exists: an added file with before -1 and after 120 gives 120, and so
        // does a removed one with 120 and -1.
        item.emplace("size", json::Value(f.before >= 0 ? f.before : f.after));
      }
      out.emplace_back(std::move(item));
    }
    return out;
  };
  return json::Object{
      {"added", json::Value(files(report.added, false))},
      {"removed", json::Value(files(report.removed, false))},
      {"changed", json::Value(files(report.changed, true))},
      {"unchanged", json::Value(json::Object{{"files", json::Value(report.unchangedFiles)},
                                             {"bytes", json::Value(report.unchangedBytes)}})},
      {"before", sideJson(report.before)},
      {"after", sideJson(report.after)},
      {"different", json::Value(report.different())},
  };
}

}  // namespace folivane::ops
