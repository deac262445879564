#include "ops/patch.hpp"

#include <dtl/dtl.hpp>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace folivane::ops {

namespace {

constexpr std::size_t kContext = 3;
// Only this much of each side is looked at to tell binary data from text.
constexpr std::size_t kBinaryScan = 8000;

// git's rule: binary when the first bytes hold a NUL.
bool looksBinary(std::string_view data) {
  return data.substr(0, kBinaryScan).find('\0') != std::string_view::npos;
}

// The lines of a text, each with its line feed (the last may have none).
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

// The changed lines of one side, with an unchanged line before the first and after the last.
class Marks {
 public:
  explicit Marks(std::size_t n) : marks_(n + 2, 0) {}
  char& operator[](std::ptrdiff_t i) { return marks_[static_cast<std::size_t>(i + 1)]; }
  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(marks_.size()) - 2; }

 private:
  std::vector<char> marks_;
};

// A run of changed lines [start, end) of one side; between two unchanged lines it is empty.
struct group {
  std::ptrdiff_t start = 0;
  std::ptrdiff_t end = 0;
};

// Moving from group to group, and sliding a group along lines equal to its own, as git does.
struct side {
  const std::vector<std::string_view>& lines;
  Marks& marks;

  group first() {
    group g;
    while (marks[g.end]) ++g.end;
    return g;
  }
  bool next(group& g) {
    if (g.end == marks.size()) return false;
    g.start = g.end + 1;
    for (g.end = g.start; marks[g.end];) ++g.end;
    return true;
  }
  bool previous(group& g) {
    if (g.start == 0) return false;
    g.end = g.start - 1;
    for (g.start = g.end; marks[g.start - 1];) --g.start;
    return true;
  }
  bool slideDown(group& g) {
    if (g.end >= marks.size() || line(g.start) != line(g.end)) return false;
    marks[g.start++] = 0;
    marks[g.end++] = 1;
    while (marks[g.end]) ++g.end;
    return true;
  }
  bool slideUp(group& g) {
    if (g.start <= 0 || line(g.start - 1) != line(g.end - 1)) return false;
    marks[--g.start] = 1;
    marks[--g.end] = 0;
    while (marks[g.start - 1]) --g.start;
    return true;
  }
  std::string_view line(std::ptrdiff_t i) const { return lines[static_cast<std::size_t>(i)]; }
};

// Places each run of changed lines of `one` the way git does: slid as far down as lines equal to
// its own allow, merging with runs it meets, unless it can line up with a change of the other
// side, where it is moved back to the last such place. The groups of both sides stay in step.
void compact(side one, side other) {
  group g = one.first();
  group go = other.first();
  for (;;) {
    if (g.end != g.start) {
      std::ptrdiff_t size = 0;
      std::ptrdiff_t earliestEnd = 0;
      std::ptrdiff_t endMatchingOther = -1;
      do {
        size = g.end - g.start;
        endMatchingOther = -1;
        while (one.slideUp(g)) other.previous(go);
        earliestEnd = g.end;
        if (go.end > go.start) endMatchingOther = g.end;
        while (one.slideDown(g)) {
          other.next(go);
          if (go.end > go.start) endMatchingOther = g.end;
        }
      } while (size != g.end - g.start);
      if (g.end != earliestEnd && endMatchingOther != -1) {
        while (go.end == go.start) {
          if (!one.slideUp(g) || !other.previous(go)) break;  // cannot happen: it was there
        }
      }
    }
    if (!one.next(g)) break;
    other.next(go);
  }
}

// One block of changed lines: [a, a + deleted) of the old side, [b, b + added) of the new.
struct change {
  std::size_t a;
  std::size_t deleted;
  std::size_t b;
  std::size_t added;
};

std::string range(std::size_t start, std::size_t count) {
  // An empty range names the line before it; a range of one line has no count.
  std::string out = std::to_string(count == 0 ? start : start + 1);
  if (count != 1) out += "," + std::to_string(count);
  return out;
}

// What git writes after a hunk's header: the nearest line above the hunk that starts like a
// name (a letter, "_" or "$"), at most 80 bytes of it, without its trailing white space.
std::string_view functionLine(const std::vector<std::string_view>& lines, std::size_t start) {
  for (std::size_t i = start; i-- > 0;) {
    const std::string_view line = lines[i];
    if (line.empty()) continue;
    const auto c = static_cast<unsigned char>(line.front());
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$')) continue;
    std::string_view name = line.substr(0, 80);
    while (!name.empty() && (name.back() == ' ' || (name.back() >= '\t' && name.back() <= '\r'))) {
      name.remove_suffix(1);
    }
    return name;
  }
  return {};
}

constexpr std::string_view kNoNewline = "\\ No newline at end of file\n";

void addLine(std::string& out, char origin, std::string_view line) {
  out += origin;
  out += line;
  if (line.empty() || line.back() != '\n') {
    out += '\n';
    out += kNoNewline;
  }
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
  if (looksBinary(before) || looksBinary(after)) return std::optional<std::string>();
  const std::vector<std::string_view> a = linesOf(before);
  const std::vector<std::string_view> b = linesOf(after);

  // The shortest edit script, turned into the changed lines of each side. A line that the other
  // side does not have at all is changed whatever the script: such lines are marked first and
  // left out of the script's inputs, which keeps it short when most lines differ.
  Marks changedA(a.size());
  Marks changedB(b.size());
  {
    std::unordered_map<std::string_view, unsigned char> seen;  // 1: in a, 2: in b
    for (const std::string_view line : a) seen[line] |= 1;
    for (const std::string_view line : b) seen[line] |= 2;
    std::vector<std::string_view> restA;
    std::vector<std::string_view> restB;
    std::vector<std::ptrdiff_t> whereA;
    std::vector<std::ptrdiff_t> whereB;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (seen[a[i]] == 3) {
        restA.push_back(a[i]);
        whereA.push_back(static_cast<std::ptrdiff_t>(i));
      } else {
        changedA[static_cast<std::ptrdiff_t>(i)] = 1;
      }
    }
    for (std::size_t j = 0; j < b.size(); ++j) {
      if (seen[b[j]] == 3) {
        restB.push_back(b[j]);
        whereB.push_back(static_cast<std::ptrdiff_t>(j));
      } else {
        changedB[static_cast<std::ptrdiff_t>(j)] = 1;
      }
    }
    dtl::Diff<std::string_view, std::vector<std::string_view>> diff(restA, restB);
    diff.compose();
    // The script's elements come in order; their recorded indices are not relied on.
    std::size_t i = 0;
    std::size_t j = 0;
    for (const auto& step : diff.getSes().getSequence()) {
      const dtl::edit_t type = step.second.type;
      if (type == dtl::SES_DELETE) {
        changedA[whereA[i++]] = 1;
      } else if (type == dtl::SES_ADD) {
        changedB[whereB[j++]] = 1;
      } else {
        ++i;
        ++j;
      }
    }
  }
  compact(side{a, changedA}, side{b, changedB});
  compact(side{b, changedB}, side{a, changedA});

  std::vector<change> changes;
  for (std::size_t i = 0, j = 0; i < a.size() || j < b.size();) {
    const auto at = [](std::size_t k) { return static_cast<std::ptrdiff_t>(k); };
    if (i < a.size() && j < b.size() && !changedA[at(i)] && !changedB[at(j)]) {
      ++i;
      ++j;
      continue;
    }
    change c{i, 0, j, 0};
    while (i < a.size() && changedA[at(i)]) ++i, ++c.deleted;
    while (j < b.size() && changedB[at(j)]) ++j, ++c.added;
    changes.push_back(c);
  }

  std::string text = "--- a/" + std::string(path) + "\n+++ b/" + std::string(path) + "\n";
  // Changes closer than twice the context share a hunk.
  for (std::size_t first = 0; first < changes.size();) {
    std::size_t last = first;
    while (last + 1 < changes.size() &&
           changes[last + 1].a - (changes[last].a + changes[last].deleted) <= 2 * kContext) {
      ++last;
    }
    const change& from = changes[first];
    const change& to = changes[last];
    const std::size_t lead = std::min(kContext, from.a);
    const std::size_t startA = from.a - lead;
    const std::size_t startB = from.b - lead;
    const std::size_t trail = std::min(kContext, a.size() - (to.a + to.deleted));
    const std::size_t endA = to.a + to.deleted + trail;
    const std::size_t endB = to.b + to.added + trail;
    text += "@@ -" + range(startA, endA - startA) + " +" + range(startB, endB - startB) + " @@";
    if (const std::string_view name = functionLine(a, startA); !name.empty()) {
      text += ' ';
      text += name;
    }
    text += '\n';
    std::size_t i = startA;
    for (std::size_t k = first; k <= last; ++k) {
      const change& c = changes[k];
      for (; i < c.a; ++i) addLine(text, ' ', a[i]);
      for (std::size_t d = 0; d < c.deleted; ++d) addLine(text, '-', a[c.a + d]);
      for (std::size_t n = 0; n < c.added; ++n) addLine(text, '+', b[c.b + n]);
      i = c.a + c.deleted;
    }
    for (; i < endA; ++i) addLine(text, ' ', a[i]);
    first = last + 1;
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace folivane::ops
