/*
 * Resolves decoded request paths against a prepared bundle held in memory and explains misses in a
 * sentence. The constructor indexes the preparation; find() looks a path up there, and a miss runs
 * through a chain of hints whose tables are built on first use. When open() cannot open a file as
 * collected, refresh() prepares the bundle again and, if the files differ, replaces current_ and
 * rebuilds the indexes. Lookups point into current_ and the indexes view its texts, so neither
 * outlives that replacement. Even find() may fill the hint tables, so calls on one Site must not
 * overlap.
 */
#include "preview/site.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "bundle/unicode.hpp"

namespace folivane::preview {

namespace {

// How many folder entries the listing of never-collected entries looks at, at most.
constexpr std::size_t kListingLimit = 200000;

std::string foldedKey(std::string_view path) { return bundle::fullLower(bundle::toNFC(path)); }

bool sameFile(const bundle::localFile& a, const bundle::localFile& b) {
  // A file rewritten at the same size still shows by its modification time, down to the
  // nanosecond, and one replaced under the same name by its inode.
  return a.Rel == b.Rel && a.Size == b.Size && a.Info.device == b.Info.device &&
         a.Info.inode == b.Info.inode && a.Info.mtime.tv_sec == b.Info.mtime.tv_sec &&
         a.Info.mtime.tv_nsec == b.Info.mtime.tv_nsec;
}

// A name with its percent escapes decoded, again while any is left (a reference encoded twice),
// at most a few times.
std::string decodedAll(std::string_view name) {
  std::string text(name);
  // "My%2520File" becomes "My%20File" in the first round and "My File" in the second; the third
  // decodes nothing and ends the loop.
  for (int round = 0; round < 4; ++round) {
    std::string out;
    out.reserve(text.size());
    bool decoded = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const int high = text[i] == '%' && i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
      const int low = high >= 0 ? hexDigit(text[i + 2]) : -1;
      // A "%" without two hex digits after it stays as text: unlike decodePath(), this never
      // fails, because its result serves only comparison and hints.
      if (low < 0) {
        out += text[i];
        continue;
      }
      out += static_cast<char>(high * 16 + low);
      i += 2;
      decoded = true;
    }
    text = std::move(out);
    if (!decoded) break;
  }
  return text;
}

// A name without its spaces: the space, "+" (a space in a form's encoding, never in a path) and
// the no-break space.
std::string withoutSpaces(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ' ' || name[i] == '+') continue;
    // The two bytes are the UTF-8 form of U+00A0; the extra step here and the loop's own skip
    // both.
    if (name.substr(i, 2) == "\xC2\xA0") {
      ++i;
      continue;
    }
    out += name[i];
  }
  return out;
}

// Two names with the same key differ only in percent-encoding, spaces and letter case.
std::string looseKey(std::string_view name) {
  std::string key = withoutSpaces(decodedAll(name));
  // Decoding can produce bytes that are not UTF-8; such a key is compared as it is, without
  // normalisation or lower-casing.
  return isValidUtf8(key) ? foldedKey(key) : key;
}

std::string issueKey(const bundle::issue& finding) {
  // An issue without a path and one with an empty path get the same key. The message is part of
  // it, so a changed message counts as a new issue.
  return finding.Code + '\n' + finding.Path.value_or("") + '\n' + finding.Message;
}

}  // namespace

bool refuses(const bundle::issue& error) { return !bundle::limitIssue(error); }

bool sameFiles(const std::vector<bundle::localFile>& a, const std::vector<bundle::localFile>& b) {
  if (a.size() != b.size()) return false;
  // Compared position by position: the same files in another order count as a difference.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!sameFile(a[i], b[i])) return false;
  }
  return true;
}

std::optional<std::string> decodePath(std::string_view raw, std::string* why) {
  const auto fail = [why](const char* reason) -> std::optional<std::string> {
    if (why) *why = reason;
    return std::nullopt;
  };
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not negative and mistaken for
    // control characters below.
    auto byte = static_cast<unsigned char>(raw[i]);
    if (byte == '\\') return fail("a backslash");
    if (byte < 0x20 || byte == 0x7F) return fail("a control character");
    if (byte == '%') {
      // Both digits must lie inside the text: in "a%4" the "%" is at 1 and the size is 3, so 1 + 2
      // >= 3 refuses it.
      if (i + 2 >= raw.size()) return fail("a malformed percent escape");
      const int high = hexDigit(raw[i + 1]);
      const int low = hexDigit(raw[i + 2]);
      if (high < 0 || low < 0) return fail("a malformed percent escape");
      byte = static_cast<unsigned char>(high * 16 + low);
      i += 2;
      // Once decoded, this slash could not be told from a separator, so it is refused here, while
      // a plain "/" passes.
      if (byte == '/') return fail("an encoded slash");
      if (byte == '\\') return fail("an encoded backslash");
      if (byte == 0) return fail("an encoded NUL byte");
      if (byte < 0x20 || byte == 0x7F) return fail("an encoded control character");
    }
    // The decoded byte is not looked at again: "%2541" gives the text "%41", not "A".
    out += static_cast<char>(byte);
  }
  return out;
}

Site::Site(bundle::preparedBundle first, std::string root, std::string prefix, Prepare prepare)
    : root_(std::move(root)),
      prefix_(std::move(prefix)),
      prepare_(std::move(prepare)),
      current_(std::move(first)) {
  index();
  // Recorded as seen without being returned as news, so refresh() later reports only what the
  // first preparation did not hold.
  for (const bundle::issue& e : current_.plan.Errors) remember(e, nullptr);
  for (const bundle::issue& w : current_.warnings) remember(w, nullptr);
}

void Site::remember(const bundle::issue& finding, std::vector<bundle::issue>* news) {
  // The insertion comes first: an issue is marked as seen even when no list is given to receive
  // it.
  if (seen_.insert(issueKey(finding)).second && news) news->push_back(finding);
}

// Must run after each change of current_, since the old views point into the replaced plan. The
// tables for hints are only emptied here; indexMisses() fills them when a miss needs them.
void Site::index() {
  served_.clear();
  folded_.clear();
  refused_.clear();
  loose_.clear();
  sorted_.clear();
  missesIndexed_ = false;
  const auto& files = current_.files;
  const auto& paths = current_.plan.Paths;
  served_.reserve(paths.size());
  // The files and the plan are both in byte order of the collected paths: one pass pairs them.
  const bool ordered = std::is_sorted(files.begin(), files.end(),
                                      [](const auto& a, const auto& b) { return a.Rel < b.Rel; });
  // With files a, b, c and planned paths a, c, the cursor stays on a for a, moves to c for b
  // without a match, and pairs c with c. It never goes back, hence the lookup by key when the
  // files are out of order.
  auto next = paths.begin();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& rel = files[i].Rel;
    auto planned = paths.end();
    if (ordered) {
      while (next != paths.end() && next->first < rel) ++next;
      if (next != paths.end() && next->first == rel) planned = next;
    } else {
      planned = paths.find(rel);
    }
    // A collected file without a planned path gets no entry here, so a request for it ends in
    // missHint().
    if (planned != paths.end()) served_.emplace(std::string_view(planned->second), i);
  }
}

void Site::indexMisses() {
  missesIndexed_ = true;
  sorted_.reserve(served_.size());
  for (const auto& entry : served_) sorted_.push_back(entry.first);
  // missHint() searches this list by halves for folders, which needs the byte order.
  std::sort(sorted_.begin(), sorted_.end());
  const auto& paths = current_.plan.Paths;
  const auto refusals = bundle::refusals(current_.files, current_.plan);
  for (const bundle::localFile& file : current_.files) {
    const std::string& rel = file.Rel;
    if (const auto planned = paths.find(rel); planned != paths.end()) {
      const std::string& served = planned->second;
      // When two served paths share a key, the first one entered stays and is the one a hint
      // names.
      folded_.emplace(foldedKey(served), served);
      loose_.emplace(looseKey(served), served);
      // Covers a request for the name on disk when the plan serves the file under another form of
      // it.
      if (served != rel) refused_.emplace(rel, rel + " is served as " + served + ".");
      continue;
    }
    // The reason is the plan's own, word for word as `check` reports it.
    const auto refusal = refusals.find(rel);
    const bundle::issue* why = refusal == refusals.end() ? nullptr : refusal->second;
    std::string hint = rel + " is in the folder, but ";
    if (why == nullptr) {
      hint += "it is not served.";
    } else if (why->Code == "invalid_path") {
      hint += "its name is refused: " + why->Message + ".";
    } else if (why->Code == "unsupported_type") {
      hint += "the serving policy does not serve its type: " + why->Message;
    } else {
      hint += "another file is served under the same path: " + why->Message;
    }
    // The hint is also kept under the normalised name, since a request may use either form. It is
    // copied here and moved only afterwards; the other order would store an empty text.
    if (const bundle::normalized n = bundle::normalizePath(rel); !n.path.empty()) {
      refused_.emplace(n.path, hint);
    }
    refused_.emplace(rel, std::move(hint));
  }
}

bool Site::isEntry(std::string_view rest) const { return rest.empty() || rest == "index.html"; }

lookup Site::find(std::string_view rest) {
  // A plan without an entry page leaves this empty, and the test for an empty target below then
  // makes the request a miss.
  const std::string asked = rest.empty() ? current_.plan.Entry : std::string(rest);
  // Looked up by the composed form of the path, as the service does: the files are served under
  // it, and a browser or a link may send the decomposed one.
  const std::string target = bundle::toNFC(asked);
  if (const auto it = served_.find(target); !target.empty() && it != served_.end()) {
    // The pointer leads into current_.files and is valid until refresh() adopts another
    // preparation.
    return lookup{&current_.files[it->second], target, std::string(bundle::servedType(target)),
                  std::nullopt};
  }
  lookup miss;
  miss.served = std::string(rest);
  miss.hint = missHint(rest);
  return miss;
}

// The order of the tests decides which explanation wins: entry page, folder, impossible name,
// letter case or normalisation, refused file, entry left out of the collection, and last the
// loosest comparison.
std::optional<std::string> Site::missHint(std::string_view rest) {
  if (!missesIndexed_) indexMisses();
  const std::string path(rest);
  if (rest.empty() || rest == "index.html") {
    for (const bundle::issue& e : current_.plan.Errors) {
      if (refuses(e)) return "The bundle is not servable now: " + e.Message;
    }
    return "The bundle has no entry page now.";
  }
  // A folder: a served path continues below it.
  const std::string below = path.back() == '/' ? path : path + "/";
  // Paths with a common beginning stand together in byte order, so the first one not below "docs/"
  // settles it: "docs/a.html" makes "docs" a folder. The added slash keeps "doc" from matching it.
  if (const auto it = std::lower_bound(sorted_.begin(), sorted_.end(), below);
      it != sorted_.end() && it->substr(0, below.size()) == below) {
    return below.substr(0, below.size() - 1) + " is a folder; folders are not listed.";
  }
  const bundle::normalized n = bundle::normalizePath(path);
  if (!n.reason.empty()) return "No bundle file can have this path: " + n.reason + ".";
  if (const auto near = folded_.find(foldedKey(path)); near != folded_.end()) {
    const std::string& served = near->second;
    if (n.path == served) {
      return served +
             " is served; the name differs only in Unicode normalisation (files are "
             "served under the composed form, NFC).";
    }
    // Equal after lower-casing alone, without NFC, means that normalisation plays no part:
    // "Index.html" against "index.html".
    if (bundle::fullLower(path) == bundle::fullLower(served)) {
      return served + " is served; the name differs only in letter case.";
    }
    return served + " is served; the name differs in letter case and Unicode normalisation.";
  }
  if (const auto it = refused_.find(path); it != refused_.end()) return it->second;
  // Second try under the normalised form, which indexMisses() stored beside the collected name.
  if (const auto it = refused_.find(n.path); it != refused_.end()) return it->second;
  if (auto skipped = skippedHint(path)) return skipped;
  return looseHint(path);
}

// Finds a served path with the same loose key, then works out which differences the key had hidden
// by comparing again with one kind of difference removed at a time.
std::optional<std::string> Site::looseHint(std::string_view rest) {
  const auto near = loose_.find(looseKey(rest));
  if (near == loose_.end()) return std::nullopt;
  const std::string& served = near->second;
  const std::string asked = decodedAll(rest);
  const std::string named = decodedAll(served);
  std::vector<std::string> ways;
  if (asked != rest || named != served) ways.emplace_back("percent-encoding");
  const auto folded = [](const std::string& name) {
    return isValidUtf8(name) ? foldedKey(name) : name;
  };
  // Letter case is removed here, so what still differs is spaces; the next test removes spaces
  // instead. "My Page.html" against "mypage.html" fails both and gives "spaces and letter case".
  if (folded(asked) != folded(named)) ways.emplace_back("spaces");
  if (withoutSpaces(asked) != withoutSpaces(named)) ways.emplace_back("letter case");
  std::string hint = served + " is served; the name differs only in ";
  for (std::size_t i = 0; i < ways.size(); ++i) {
    if (i > 0) hint += i + 1 == ways.size() ? " and " : ", ";
    hint += ways[i];
  }
  hint += ".";
  // A file named "my%20page.html" on disk is meant here: a link written that way arrives decoded
  // as "my page.html" and misses. The reference that reaches it is "my%2520page.html".
  if (named != served) {
    std::string reference;
    for (const char ch : served) reference += ch == '%' ? std::string("%25") : std::string(1, ch);
    hint += " Its name holds a percent escape as text: a reference must write each % as %25 (" +
            reference + "), or the file can be renamed to " + named + ".";
  } else if (asked != rest) {
    hint += " The reference is percent-encoded twice.";
  }
  return hint;
}

std::optional<std::string> Site::skippedHint(std::string_view rest) {
  // Listed once and kept for later misses, until refresh() adopts a new collection and drops it.
  if (!skipped_) skipped_ = bundle::listUncollected(root_, kListingLimit);
  // The entry itself or the first of its folders that the collection left out.
  std::size_t end = 0;
  while (end != std::string_view::npos) {
    // For "a/.git/config" the parts tried are "a", "a/.git" and the whole path. The shortest comes
    // first, so the outermost entry left out is named; after the whole path, end is npos and the
    // loop stops.
    end = rest.find('/', end + 1);
    const std::string_view part = rest.substr(0, end);
    const auto it = skipped_->find(part);
    if (it == skipped_->end()) continue;
    const std::string name(part);
    // A shorter part means the request lies below the entry found, which changes the wording of
    // the hint.
    const bool inside = part.size() < rest.size();
    using reason = bundle::uncollected::reason;
    switch (it->second.why) {
      case reason::hidden:
        if (inside)
          return std::string(rest) + " lies in the hidden folder " + name +
                 ", which is never published.";
        return name +
               " is in the folder, but hidden entries (names beginning with a dot) are never "
               "published.";
      case reason::skippedName:
        if (inside) return std::string(rest) + " lies in " + name + ", which is never published.";
        return name + " is in the folder, but " +
               (it->second.folder ? "that folder" : "an entry of that name") +
               " is never published.";
      case reason::link:
        if (inside)
          return std::string(rest) + " lies below the symbolic link " + name +
                 "; links are never followed.";
        return name + " is a symbolic link; links are never published.";
      case reason::special:
        return name + " is not a regular file; only regular files are published.";
    }
  }
  return std::nullopt;
}

std::optional<std::string> Site::outsideHint(std::string_view decodedPath) {
  if (decodedPath == "/favicon.ico") return std::nullopt;
  // Drops the leading slash, as served paths have none: "/style.css" is looked up as "style.css".
  const std::string_view rel = decodedPath.substr(decodedPath.empty() ? 0 : 1);
  if (!rel.empty() && served_.count(rel) > 0) {
    return "Root-relative path: " + std::string(rel) + " is served at " + prefix_ +
           std::string(rel) + "; use a relative path.";
  }
  return "Root-relative path: the bundle is served under " + prefix_ +
         ", as under an access grant; use a relative path.";
}

Result<std::vector<bundle::issue>> Site::refresh() {
  auto next = prepare_();
  // A failed preparation leaves current_ and its indexes as they were, so the last good bundle
  // stays available.
  if (!next) return next.error();
  std::vector<bundle::issue> news;
  if (sameFiles(current_.files, next->files)) return news;
  // From here the views in the indexes and the file pointers of earlier lookups are stale; index()
  // must run before any lookup.
  current_ = std::move(*next);
  skipped_.reset();
  index();
  for (const bundle::issue& e : current_.plan.Errors) remember(e, &news);
  for (const bundle::issue& w : current_.warnings) remember(w, &news);
  return news;
}

Result<Fd> Site::open(lookup& found, std::vector<bundle::issue>& news) {
  auto fd = bundle::openLocal(*found.file);
  if (fd) return fd;
  auto again = refresh();
  if (!again) {
    // The file pointer is cleared, so the caller sees a miss with a hint beside the returned
    // error.
    found =
        lookup{nullptr, found.served, {}, "The file changed while it was read; reload the page."};
    return again.error();
  }
  // Handed over before the second attempt, so the new issues reach the caller even when that
  // attempt fails.
  news.insert(news.end(), again->begin(), again->end());
  const std::string served = found.served;
  // Looked up again in any case: the old pointer may lead into a replaced collection, and the path
  // may no longer be served.
  found = find(served);
  // The path is gone from the new plan: the first opening's error is returned, and `found` already
  // holds the hint from find().
  if (!found.file) return fd.error();
  auto second = bundle::openLocal(*found.file);
  // There is no third attempt, so a file that keeps changing cannot hold the request in a loop.
  if (!second)
    found = lookup{nullptr, served, {}, "The file changed while it was read; reload the page."};
  return second;
}

}  // namespace folivane::preview
