#include "ops/patch.hpp"

#include "base/library.hpp"

#include <git2.h>

#include <algorithm>
#include <mutex>

namespace folivane::ops {

namespace {

constexpr std::string_view kNoNewline = "\\ No newline at end of file\n";

// The entry points used, bound once.
struct gitLibrary {
  int (*init)() = nullptr;
  int (*fromBuffers)(git_patch**, const void*, size_t, const char*, const void*, size_t,
                     const char*, const git_diff_options*) = nullptr;
  int (*print)(git_patch*, git_diff_line_cb, void*) = nullptr;
  const git_diff_delta* (*delta)(const git_patch*) = nullptr;
  void (*release)(git_patch*) = nullptr;
  std::string failure;  // why the library cannot be used; empty when it can
};

const gitLibrary& library() {
  static gitLibrary lib;
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = dlopen(std::string(kGitLibrary).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      lib.failure = "cannot load " + std::string(kGitLibrary) + ": " + loaderReason("unknown");
      return;
    }
    if (!bindSymbol(handle, "git_libgit2_init", lib.init) ||
        !bindSymbol(handle, "git_patch_from_buffers", lib.fromBuffers) ||
        !bindSymbol(handle, "git_patch_print", lib.print) ||
        !bindSymbol(handle, "git_patch_get_delta", lib.delta) ||
        !bindSymbol(handle, "git_patch_free", lib.release)) {
      lib.failure = std::string(kGitLibrary) + " lacks an entry point the patch needs";
      return;
    }
    if (lib.init() < 0) lib.failure = "libgit2 could not start";
  });
  return lib;
}

int addLine(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  auto& out = *static_cast<std::string*>(payload);
  const std::string_view content(line->content, line->content_len);
  switch (line->origin) {
    case GIT_DIFF_LINE_CONTEXT:
    case GIT_DIFF_LINE_ADDITION:
    case GIT_DIFF_LINE_DELETION:
      out += line->origin;
      out += content;
      if (content.empty() || content.back() != '\n') out += '\n';
      break;
    case GIT_DIFF_LINE_HUNK_HDR:  // its line end included; the function context cut to fit
      if (content.size() <= kMaxHunkHeader) {
        out += content;
      } else {
        out += content.substr(0, kMaxHunkHeader - 1);
        out += '\n';
      }
      break;
    case GIT_DIFF_LINE_CONTEXT_EOFNL:
    case GIT_DIFF_LINE_ADD_EOFNL:
    case GIT_DIFF_LINE_DEL_EOFNL:
      out += kNoNewline;
      break;
    default:  // git's own file header: ours is written above the hunks
      break;
  }
  return 0;
}

}  // namespace

std::int64_t lineCount(std::string_view text) {
  const auto ends = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
  return ends + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

std::int64_t patchBound(std::string_view path, std::string_view before, std::string_view after) {
  const std::int64_t lines = lineCount(before) + lineCount(after);
  const auto headers = 2 * static_cast<std::int64_t>(path.size() + 7);  // "--- a/PATH\n"
  const auto bytes = static_cast<std::int64_t>(before.size() + after.size());
  const auto notes = 3 * static_cast<std::int64_t>(kNoNewline.size()) + 2;  // and line ends added
  const auto hunks = (lines / 15 + 1) * static_cast<std::int64_t>(kMaxHunkHeader);
  return headers + bytes + lines + notes + hunks;
}

Result<std::optional<std::string>> unifiedPatch(std::string_view path, std::string_view before,
                                                std::string_view after) {
  const gitLibrary& lib = library();
  if (!lib.failure.empty()) return Error::plain(lib.failure);
  // What GIT_DIFF_OPTIONS_INIT sets, spelled out: the macro leaves the later members to the
  // compiler's zeroing, which clang warns about.
  git_diff_options opts{};
  opts.version = GIT_DIFF_OPTIONS_VERSION;
  opts.ignore_submodules = GIT_SUBMODULE_IGNORE_UNSPECIFIED;
  opts.context_lines = 3;
  const std::string a = "a/" + std::string(path);
  const std::string b = "b/" + std::string(path);
  git_patch* patch = nullptr;
  if (lib.fromBuffers(&patch, before.data(), before.size(), a.c_str(), after.data(), after.size(),
                      b.c_str(), &opts) < 0 ||
      !patch) {
    return Error::plain("libgit2 could not compare " + std::string(path));
  }
  std::optional<std::string> text;
  const git_diff_delta* delta = lib.delta(patch);
  if (!delta || !(delta->flags & GIT_DIFF_FLAG_BINARY)) {
    text.emplace("--- " + a + "\n+++ " + b + "\n");
    if (lib.print(patch, addLine, &*text) < 0) text.reset();
  }
  lib.release(patch);
  return text;
}

}  // namespace folivane::ops
