/*
 * Finds which files differ between a stored version of a document and either a local bundle or
 * another stored version, and writes the result as JSON. A stored archive is read as a stream: the
 * tar reader drives a begin, a data and an end handler for each file, and the three share captured
 * state such as the current path, its size and its held text. Local files are compared byte by
 * byte as the archive passes; two versions are compared by size and digest. Patches are made only
 * on request, with texts and patches charged to one PatchBudget per comparison. Sorting by path
 * comes last.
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

// Compared with the whole path, so only a page at the root of the archive counts as the entry;
// "docs/index.html" does not.
constexpr std::string_view kEntryPage = "index.html";

// Streams one stored version through the tar reader within `bounds`; the archive must end
// properly.
Status readVersion(const service::client& c, const service::callOptions& call,
                   const std::string& id, std::int64_t version, const archiveBounds& bounds,
                   bundle::tarHandler handler) {
  bundle::TarReader reader(std::move(handler), bounds.entries);
  auto streamed = service::streamBundle(
      c, id, std::to_string(version), bounds.bytes,
      [&reader](std::string_view piece) { return reader.feed(piece); }, call);
  // A failed stream is returned before finish() is asked, so the caller sees the cause and not a
  // complaint about an archive cut short.
  if (!streamed) return streamed;
  return reader.finish();
}

Error twice(const std::string& path) {
  return problem(bundle::kInvalidArchive, "The archive holds " + excerpt(path, 200) + " twice", 1);
}

// The texts held for patches and the patches made, within kPatchHeldBytes together. Every
// decision comes before the work it saves: a text is held only once its room is taken, and a
// pair is compared only when both are within the bounds and the most its patch can take fits.
class PatchBudget {
 public:
  // Charges n only when the total stays within the bound; a refusal changes nothing. With a stored
  // text of 3000 bytes, a local text of 3200, a patch bound of 7000 and a patch of 400, the total
  // goes 3000, 6200, 13200, back to 6200, then 6600, and ends at 400 once both texts are given
  // back.
  bool take(std::int64_t n) {
    if (used_ + n > kPatchHeldBytes) return false;
    used_ += n;
    return true;
  }
  // Nothing checks the amount, so each call must return exactly what an earlier take() or hold()
  // charged; giving back more would let later texts exceed the bound.
  void give(std::int64_t n) { used_ -= n; }

  // Whether a text of `size` bytes may be held for a patch: within the bound and the budget.
  // Its room is taken when it may.
  bool hold(std::int64_t size) { return size <= kPatchFileBytes && take(size); }

  // The patch of one changed text pair, into `changed`: made and counted against the budget,
  // or omitted when the pair is past a bound or its patch might not fit.
  Status make(fileDifference& changed, std::string_view before, std::string_view after) {
    // The byte sizes were checked before the texts were held, but lines can be counted only now
    // that both texts are in memory.
    if (lineCount(before) > kPatchFileLines || lineCount(after) > kPatchFileLines) {
      changed.patchOmitted = true;
      return {};
    }
    // The longest possible patch is charged while the real one is being made, then swapped for its
    // actual size.
    const std::int64_t most = patchBound(changed.path, before, after);
    if (!take(most)) {
      changed.patchOmitted = true;
      return {};
    }
    auto patch = unifiedPatch(changed.path, before, after);
    give(most);
    if (!patch) return patch.error();
    // A finished patch stays charged until the comparison ends because the report keeps it, so
    // many patches leave less room for later texts. When no patch came back, nothing is charged.
    if (*patch && !take(static_cast<std::int64_t>((*patch)->size()))) {
      changed.patchOmitted = true;  // never: no patch is longer than its bound
      return {};
    }
    changed.patch = std::move(*patch);
    return {};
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
  // The local bundle is prepared first, so a bundle that fails here costs no request for the
  // document. It also supplies the limits that later bound the archive's size.
  auto prepared = prepareUpload(c, req.path, call);
  if (!prepared) return prepared.error();
  // Asked even when req.version names a version, so a document the service does not know fails
  // here, before any archive is streamed.
  auto current = currentVersion(c, call, req.id);
  if (!current) return current.error();
  const std::int64_t version = req.version > 0 ? req.version : *current;
  if (version < 1) return problem("not_found", "The document has no stored version", 5);

  diffReport report;
  report.before.version = version;
  report.after.path = req.path;
  report.after.entry = prepared->plan.Entry;
  report.after.bytes = prepared->plan.Bytes;
  // Keyed by the path each file is served under, because that is what the archive's paths are
  // matched with; files without a place in the plan are left out. The pointers refer to
  // prepared->files, so `prepared` must stay alive and unchanged while this map is used.
  std::map<std::string, const bundle::localFile*, std::less<>> local;
  for (const bundle::localFile& file : prepared->files) {
    if (const auto served = prepared->plan.Paths.find(file.Rel);
        served != prepared->plan.Paths.end()) {
      local.emplace(served->second, &file);
    }
  }
  // Counted before the archive is read, since the end handler erases each matched file from the
  // map.
  report.after.files = static_cast<std::int64_t>(local.size());

  // A separate record of paths is needed because matched files leave `local`: without it, a second
  // copy of a matched path would be reported as removed.
  std::set<std::string, std::less<>> seen;
  PatchBudget budget;
  struct reading {
    std::string path;
    std::int64_t size = 0;
    const bundle::localFile* match = nullptr;
    Fd fd;  // the local file, read alongside while both may still be the same
    bool same = false;
    bool wanted = false;   // a patch is asked for this text
    bool holding = false;  // its stored text is held for the patch
    std::string held;      // the stored text, for its patch
    std::string buffer;
  } now;

  auto begin = [&](const std::string& path, std::int64_t size) -> Status {
    if (!seen.insert(path).second) return twice(path);
    report.before.files += 1;
    report.before.bytes += size;
    if (path == kEntryPage) report.before.entry = path;
    now.path = path;
    now.size = size;
    now.fd = Fd();
    const auto found = local.find(path);
    now.match = found == local.end() ? nullptr : found->second;
    // Different sizes already prove a change, so the local file is opened only when the sizes
    // agree. From here `same` means "no difference found yet".
    now.same = now.match && now.match->Size == size;
    if (now.same) {
      auto opened = bundle::openLocal(*now.match);
      if (!opened) return opened.error();
      now.fd = std::move(*opened);
    }
    now.wanted = req.patch && now.match && patchable(path);
    // hold() must come last, as it takes room when it succeeds. If the local size were tested
    // after it, a local file that is too large would leave the stored text's room charged for
    // good.
    now.holding = now.wanted && now.match->Size <= kPatchFileBytes && budget.hold(size);
    if (now.holding) now.held.reserve(static_cast<std::size_t>(size));
    return {};
  };
  auto data = [&](std::string_view piece) -> Status {
    // Appended before the early return below, because a patch needs the whole stored text even
    // after the first difference has been found.
    if (now.holding) now.held.append(piece);
    if (!now.same) return {};
    now.buffer.resize(piece.size());
    std::size_t got = 0;
    // read() may return fewer bytes than asked for: with a piece of 512 bytes and a first read of
    // 200, the next one asks for the remaining 312. An interrupted read is simply repeated.
    // Reaching the end early means the file shrank after it was listed, as its size matched the
    // stored one.
    while (got < piece.size()) {
      const ssize_t n = ::read(now.fd.get(), now.buffer.data() + got, piece.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::plain("read " + now.match->Abs + ": " + std::strerror(errno));
      if (n == 0) {
        return problem(bundle::kFileChanged,
                       "File changed while it was compared: " + now.match->Rel, 2);
      }
      got += static_cast<std::size_t>(n);
    }
    // One differing piece settles the matter: the file is closed and later pieces skip the
    // reading.
    if (std::string_view(now.buffer) != piece) {
      now.same = false;
      now.fd = Fd();
    }
    return {};
  };
  auto end = [&]() -> Status {
    if (!now.match) {
      report.removed.push_back({now.path, now.size, -1, std::nullopt});
    } else if (now.same) {
      report.unchangedFiles += 1;
      report.unchangedBytes += now.size;
      local.erase(now.path);
    } else {
      fileDifference changed{now.path, now.size, now.match->Size, std::nullopt};
      // The local text is held too, once its room is taken.
      if (now.holding && budget.take(now.match->Size)) {
        auto text = bundle::readLocal(*now.match);
        Status made = text ? budget.make(changed, now.held, *text) : Status(text.error());
        // Given back before the error check, whether or not the local text could be read; the
        // patch itself stays charged.
        budget.give(now.match->Size);
        if (!made) return made;
      } else {
        changed.patchOmitted = now.wanted;
      }
      report.changed.push_back(std::move(changed));
      local.erase(now.path);
    }
    if (now.holding) budget.give(now.size);
    now.holding = false;
    // Swapping with an empty string releases the memory, which clear() need not do. The budget has
    // just counted this room as free, so the buffer has to go too.
    std::string().swap(now.held);
    now.fd = Fd();
    return {};
  };
  if (auto read =
          readVersion(c, call, req.id, version, boundsFor(prepared->limits), {begin, data, end});
      !read)
    return read.error();
  // The end handler erased each local file that the version also holds, so whatever is left exists
  // only locally. This holds only after the whole archive has been read. The size -1 marks the
  // side that lacks the file.
  for (const auto& [path, file] : local)
    report.added.push_back({path, -1, file->Size, std::nullopt});
  sortByPath(report.added);
  sortByPath(report.removed);
  sortByPath(report.changed);
  return report;
}

// -------------------------------------------------------------------------------- two versions

struct storedFile {
  std::int64_t size = 0;
  // Kept in place of the file's contents, so remembering a whole version takes little memory
  // however large its files are.
  Sha256::Digest digest{};
  bool later = false;  // the later version holds it too
};

Result<diffReport> betweenVersions(const service::client& c, const service::callOptions& call,
                                   const diffRequest& req) {
  const std::int64_t later = req.version;
  // Without req.against the version just before is used: 5 is compared with 4, and 1 gives 0,
  // which is refused below. A given req.against need not be lower than req.version; "earlier" and
  // "later" only name the before and after sides.
  const std::int64_t earlier = req.against > 0 ? req.against : later - 1;
  if (later < 1) return problem("usage", "--version must be a positive integer", 2);
  if (earlier < 1) {
    return problem("usage", "Version 1 has no earlier version; name one with --against", 2);
  }
  if (auto usable = Sha256::usable(); !usable) return usable.error();
  // Only the error matters here: it ends the comparison before any archive is requested.
  if (auto doc = service::api::getDocument(c, req.id, call); !doc) return doc.error();

  diffReport report;
  report.before.version = earlier;
  report.after.version = later;
  const archiveBounds bounds = unknownLimitBounds();
  // One hasher serves every file of both versions, so each end handler must call finish() before
  // the next file's bytes arrive.
  Sha256 hash;
  std::string path;
  std::int64_t size = 0;

  // The earlier version: each file's size and digest.
  std::map<std::string, storedFile, std::less<>> before;
  auto read = readVersion(c, call, req.id, earlier, bounds,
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

  // The later version, compared file by file; the changed texts a patch needs are kept, each
  // with the place of its entry in the changed list.
  PatchBudget budget;
  std::map<std::string, std::int64_t, std::less<>> added;  // path -> its size
  struct laterText {
    std::string text;
    std::size_t changed = 0;
  };
  // Later texts waiting for their earlier counterpart, each still charged to the budget. The place
  // in report.changed is an index because the vector grows during this pass, which could
  // invalidate a pointer or reference.
  std::map<std::string, laterText, std::less<>> pending;
  std::string held;
  bool wanted = false;
  bool holding = false;
  read =
      readVersion(c, call, req.id, later, bounds,
                  {[&](const std::string& p, std::int64_t n) -> Status {
                     const auto found = before.find(p);
                     // A path from the earlier version is a duplicate once its `later` flag is
                     // set, and a new path once it is in `added`. Both are recorded in the end
                     // handler, so the first occurrence passes.
                     if (found != before.end() ? found->second.later : added.count(p) > 0)
                       return twice(p);
                     path = p;
                     size = n;
                     report.after.files += 1;
                     report.after.bytes += n;
                     if (p == kEntryPage) report.after.entry = p;
                     wanted = req.patch && found != before.end() && patchable(p);
                     // As with local files, hold() is evaluated last so that no room is taken for
                     // a pair whose earlier text is already too large.
                     holding = wanted && found->second.size <= kPatchFileBytes && budget.hold(n);
                     held.clear();
                     if (holding) held.reserve(static_cast<std::size_t>(n));
                     return {};
                   },
                   [&](std::string_view piece) -> Status {
                     hash.update(piece);
                     if (holding) held.append(piece);
                     return {};
                   },
                   [&]() -> Status {
                     const auto digest = hash.finish();
                     const auto found = before.find(path);
                     bool keep = false;
                     if (found == before.end()) {
                       added.emplace(path, size);
                     } else {
                       found->second.later = true;
                       if (found->second.size == size && found->second.digest == digest) {
                         report.unchangedFiles += 1;
                         report.unchangedBytes += size;
                       } else {
                         report.changed.push_back({path, found->second.size, size, std::nullopt});
                         // Only a first verdict: a text held now may still lose its patch when the
                         // earlier version is read again.
                         report.changed.back().patchOmitted = wanted && !holding;
                         keep = holding;
                       }
                     }
                     if (keep) {
                       // A kept text moves into `pending` with its charge; a held text that proved
                       // unchanged gives its room back at once.
                       pending.emplace(path, laterText{std::move(held), report.changed.size() - 1});
                     } else if (holding) {
                       budget.give(size);
                     }
                     held = std::string();
                     holding = false;
                     return {};
                   }});
  if (!read) return read.error();
  for (const auto& [p, n] : added) report.added.push_back({p, -1, n, std::nullopt});
  for (const auto& [p, file] : before) {
    if (!file.later) report.removed.push_back({p, file.size, -1, std::nullopt});
  }

  // The earlier texts of the changed files, read again for their patches; each is held only
  // once its room is taken, and a later text whose pair cannot be held is let go at once.
  if (!pending.empty()) {
    // Set for each file by the begin handler and used by the end handler, which touches it only
    // while `holding` is true; an erased or absent entry is thus never reached.
    std::map<std::string, laterText, std::less<>>::iterator kept;
    // The first pass kept digests only, since it could not know which files would change. This
    // extra download happens only when at least one later text is waiting, and duplicates need no
    // check because the first pass refused them.
    read = readVersion(c, call, req.id, earlier, bounds,
                       {[&](const std::string& p, std::int64_t n) -> Status {
                          kept = pending.find(p);
                          size = n;
                          holding = false;
                          held.clear();
                          if (kept == pending.end()) return {};
                          holding = budget.hold(n);
                          if (holding) {
                            held.reserve(static_cast<std::size_t>(n));
                          } else {
                            report.changed[kept->second.changed].patchOmitted = true;
                            // Letting the later text go frees its room for the pairs that follow,
                            // so one large pair does not block smaller ones after it.
                            budget.give(static_cast<std::int64_t>(kept->second.text.size()));
                            pending.erase(kept);
                          }
                          return {};
                        },
                        [&](std::string_view piece) -> Status {
                          if (holding) held.append(piece);
                          return {};
                        },
                        [&]() -> Status {
                          if (!holding) return {};
                          auto made = budget.make(report.changed[kept->second.changed], held,
                                                  kept->second.text);
                          // Both texts are given back even if make() failed or omitted the patch;
                          // its status is returned only after the cleanup.
                          budget.give(size);
                          // The later text is no longer needed: its room goes to the next patch.
                          budget.give(static_cast<std::int64_t>(kept->second.text.size()));
                          pending.erase(kept);
                          held = std::string();
                          holding = false;
                          return made;
                        }});
    if (!read) return read.error();
  }
  // Sorting must wait until here: the indexes in `pending` point into report.changed in the order
  // the files were read, and sorting earlier would attach patches to the wrong files.
  sortByPath(report.added);
  sortByPath(report.removed);
  sortByPath(report.changed);
  return report;
}

json::Value sideJson(const diffSide& side) {
  json::Object out{{"entry", side.entry.empty() ? json::Value() : json::Value(side.entry)},
                   {"files", json::Value(side.files)},
                   {"bytes", json::Value(side.bytes)}};
  // A positive version marks a stored side; the local side has its path filled in instead. An
  // entry that was not found is written as null.
  if (side.version > 0) {
    out.emplace("version", json::Value(side.version));
  } else {
    out.emplace("path", json::Value(side.path));
  }
  return out;
}

}  // namespace

// Goes by the extension alone, in any letter case: "a/Style.CSS" qualifies. A dot before the last
// slash belongs to a folder, so "docs.v2/readme" has no extension and is refused.
bool patchable(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return false;
  return contains("html htm css js mjs json svg txt md vtt", asciiLower(path.substr(dot + 1)));
}

// The byte bound covers the contents plus a fixed overhead for each allowed entry and for the
// archive's end. A negative limit counts as 0, which still leaves twice the margin in entries.
archiveBounds boundsFor(const bundle::planLimits& limits) {
  // Far below overflow whatever the service announced; a bound this wide is no bound in use.
  const std::int64_t files = std::clamp<std::int64_t>(limits.files, 0, std::int64_t{1} << 32);
  const std::int64_t bytes = std::clamp<std::int64_t>(limits.bytes, 0, std::int64_t{1} << 50);
  const std::int64_t entries = 2 * (files + kArchiveEntryMargin);
  return {entries, bytes + entries * kArchiveEntryBytes + kArchiveEndBytes};
}

archiveBounds unknownLimitBounds() {
  return {2 * (kArchiveFilesUnknownLimit + kArchiveEntryMargin), service::kMaxBundleDownloadBytes};
}

// A path selects the local comparison, which does not read req.against; diffTool refuses that
// combination before it gets here.
Result<diffReport> diff(const service::client& c, const diffRequest& req,
                        const service::callOptions& call) {
  if (!req.path.empty()) return againstLocal(c, call, req);
  return betweenVersions(c, call, req);
}

json::Value diffJson(const diffReport& report) {
  auto files = [](const std::vector<fileDifference>& list, bool changes) {
    json::Array out;
    out.reserve(list.size());
    // The report's order is kept, and boundedDiff depends on it: it adds the patch of
    // report.changed[i] to item i of this array.
    for (const fileDifference& f : list) {
      json::Object item{{"path", json::Value(f.path)}};
      if (changes) {
        item.emplace("before", json::Value(f.before));
        item.emplace("after", json::Value(f.after));
        if (f.patch) item.emplace("patch", json::Value(*f.patch));
        if (f.patchOmitted) item.emplace("patch_omitted", json::Value("too large"));
      } else {
        // One of the two sizes is -1 here. An added file of 120 bytes has before -1 and gives 120;
        // a removed empty file has before 0, which the test must accept, hence >= and not >.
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
