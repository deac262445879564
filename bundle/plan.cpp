#include "bundle/plan.hpp"

#include <unordered_set>
#include <utility>

#include "bundle/policy.hpp"
#include "bundle/unicode.hpp"

namespace folivane::bundle {

namespace {

constexpr std::size_t kMaxSegmentUnits = 200;
constexpr std::string_view kEntry = "index.html";

normalized refused(std::string reason) { return normalized{{}, std::move(reason)}; }

// The reason a segment is refused, or empty.
std::string_view segmentFault(std::string_view segment) {
  if (segment.empty()) return "empty path segment";
  if (segment == "." || segment == "..") return "path traversal segments are not allowed";
  // Each byte is at least one UTF-16 unit only for the short cases; count exactly when needed.
  if (segment.size() > kMaxSegmentUnits && utf16Length(segment) > kMaxSegmentUnits) {
    return "path segment longer than 200 characters";
  }
  if (segment.back() == ' ' || segment.back() == '.') {
    return "path segment may not end with a space or dot";
  }
  return {};
}

// The text after the last "." anywhere in the path, lower-cased character by character.
std::string extensionOf(std::string_view served) {
  const std::size_t dot = served.rfind('.');
  if (dot == std::string_view::npos) return {};
  return lowerEachChar(served.substr(dot + 1));
}

issue wholeBundle(std::string_view code, std::string message) {
  return issue{std::string(code), std::nullopt, std::move(message)};
}

issue about(std::string_view code, std::string path, std::string message) {
  return issue{std::string(code), std::move(path), std::move(message)};
}

}  // namespace

normalized normalizePath(std::string_view rel) {
  std::string p(rel);
  for (char& ch : p) {
    if (ch == '\\') ch = '/';
  }
  p = toNFC(p);
  std::size_t skip = 0;
  while (p.compare(skip, 2, "./") == 0) skip += 2;
  p.erase(0, skip);
  if (p.empty() || p == ".") return refused("empty path");
  if (p.front() == '/') return refused("absolute paths are not allowed");
  // Bytes of multi-byte sequences are all 0x80 or above, so testing bytes tests characters.
  for (const char ch : p) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) return refused("control characters in path");
  }
  if (p.find_first_of("<>:\"|?*") != std::string::npos) {
    return refused("characters < > : \" | ? * are not allowed in paths");
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = p.find('/', start);
    const std::string_view segment =
        std::string_view(p).substr(start, slash == std::string::npos ? std::string::npos
                                                                     : slash - start);
    if (const std::string_view fault = segmentFault(segment); !fault.empty()) {
      return refused(std::string(fault));
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return normalized{std::move(p), {}};
}

bundlePlan planBundle(const std::vector<localFile>& files, std::int64_t maxFiles,
                      std::int64_t maxFileBytes, std::int64_t maxBundleBytes) {
  bundlePlan plan;
  std::unordered_set<std::string> seen;
  seen.reserve(files.size());
  std::vector<std::string> candidates;
  const auto count = static_cast<std::int64_t>(files.size());
  if (files.empty()) plan.Errors.push_back(wholeBundle("empty_bundle", "The bundle contains no files."));
  if (count > maxFiles) {
    plan.Errors.push_back(wholeBundle("too_many_files", "The bundle has " + std::to_string(count) +
                                                            " files; the limit is " +
                                                            std::to_string(maxFiles) + "."));
  }
  for (const localFile& file : files) {
    normalized served = normalizePath(file.Rel);
    if (!served.reason.empty()) {
      plan.Errors.push_back(about("invalid_path", file.Rel, std::move(served.reason)));
      continue;
    }
    if (!seen.insert(fullLower(served.path)).second) {
      plan.Errors.push_back(
          about("duplicate_path", served.path,
                "Two files map to the same path (paths are compared case-insensitively)."));
      continue;
    }
    const std::string extension = extensionOf(served.path);
    if (contentType(extension).empty()) {
      plan.Errors.push_back(
          about("unsupported_type", served.path, "File extension is not on the allowlist."));
      continue;
    }
    if (file.Size > maxFileBytes) {
      plan.Errors.push_back(about("file_too_large", served.path,
                                  "File is " + std::to_string(file.Size) +
                                      " bytes; the per-file limit is " +
                                      std::to_string(maxFileBytes) + "."));
    }
    plan.Bytes += file.Size;
    if (served.path.find('/') == std::string::npos && (extension == "html" || extension == "htm")) {
      candidates.push_back(served.path);
    }
    plan.Paths.insert_or_assign(file.Rel, std::move(served.path));
  }
  if (plan.Bytes > maxBundleBytes) {
    plan.Errors.push_back(wholeBundle("bundle_too_large", "Bundle is " +
                                                              std::to_string(plan.Bytes) +
                                                              " bytes; the limit is " +
                                                              std::to_string(maxBundleBytes) + "."));
  }
  bool exact = false;
  for (const std::string& candidate : candidates) exact = exact || candidate == kEntry;
  if (exact) {
    plan.Entry = kEntry;
  } else if (candidates.size() == 1) {
    const std::string& candidate = candidates.front();
    plan.Entry = kEntry;
    for (auto& [rel, served] : plan.Paths) {
      if (served == candidate) served = kEntry;
    }
    plan.Warnings.push_back(
        about("entry_renamed", candidate, candidate + " is served as index.html."));
  } else if (candidates.empty() && !files.empty()) {
    plan.Errors.push_back(wholeBundle(
        "missing_entry", "The bundle needs index.html at its root (or exactly one .html file)."));
  } else if (candidates.size() >= 2) {
    plan.Errors.push_back(wholeBundle(
        "ambiguous_entry", "Several HTML files at the root but no index.html; add index.html."));
  }
  return plan;
}

json::Value issueJson(const issue& finding) {
  return json::Value(json::Fields{
      {"code", json::Value(finding.Code)},
      {"path", finding.Path ? json::Value(*finding.Path) : json::Value(nullptr)},
      {"message", json::Value(finding.Message)},
  });
}

}  // namespace folivane::bundle
