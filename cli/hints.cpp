/*
 * Turns a failed or partly ignored command line into short "hint:" lines that explain the cause or
 * suggest what to type instead. failureHints picks a branch from the error's code, message or exit
 * status, then hands over to a helper that compares words, probes the file system or reads the
 * settings. ignoredOptionHints compares the options given with the command table and builds a
 * command line that would use them. Unknown commands and help topics share commandHint, and
 * nearestWord does the fuzzy matching for commands and options. An empty string always means there
 * is nothing to say, and wantsHints is a separate test that the others do not consult.
 */
#include "cli/hints.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "base/build_config.hpp"
#include "base/text.hpp"
#include "service/config.hpp"

namespace folivane::cli {

namespace {

// Options every command takes; never "ignored".
constexpr std::string_view kGlobalOptions[] = {"json", "url", "help", "version"};
// Words people type to take a change back.
constexpr std::string_view kUndoWords = "undo rollback revert";

// Adds the newline itself, so hints can be appended to one another without a separator, as
// ignoredOptionHints does.
std::string line(std::string_view text) { return "hint: " + std::string(text) + "\n"; }

bool endsWith(std::string_view s, std::string_view suffix) {
  // The length test must come first: the sizes are unsigned, so for a text shorter than the suffix
  // the subtraction would wrap and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Plain ASCII arithmetic, so the result does not depend on the locale, and bytes of a multi-byte
// UTF-8 character pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// Edits between two words: insertions, deletions, substitutions and swaps of two neighbours.
std::size_t distance(std::string_view a, std::string_view b) {
  // d[i][j] holds the edits that turn the first i characters of a into the first j of b. Row 0 and
  // column 0 are pure insertions and deletions, so an empty word is as far away as the other word
  // is long.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two swapped neighbours count as one edit, not two. For "lsit" and "list", at i = j = 3 the
      // pairs "si" and "is" cross, so the cell becomes d[1][1] + 1 = 1 where the line above gave
      // 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// A text from the command line that can stand in a suggested command line as it is: no space,
// quote or shell character, not an option, not too long to read.
bool plainToken(std::string_view s) {
  // An empty text is refused here, which lets suggestedLine treat a missing argument and an
  // unprintable one alike. A leading dash would be read as an option when the suggestion is
  // pasted.
  if (s.empty() || s.size() > 80 || s[0] == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._/:@+=-,").find(c) != std::string_view::npos;
  });
}

// "<id>" and "[<path>]" become "id" and "path"; `optional` tells the brackets.
std::string_view placeholder(std::string_view word, bool* optional = nullptr) {
  // The size test keeps a bare "[]" as it is. Square brackets are taken off before angle brackets,
  // so "[<path>]" loses both layers; the result is a view into the caller's text and must not
  // outlive it.
  const bool bracketed = word.size() > 2 && word.front() == '[' && word.back() == ']';
  if (optional) *optional = bracketed;
  if (bracketed) word = word.substr(1, word.size() - 2);
  if (word.size() > 2 && word.front() == '<' && word.back() == '>')
    word = word.substr(1, word.size() - 2);
  return word;
}

// The name an option of a command is stored under: the version number of preview, download,
// diff and render is "version_".
std::string_view storedName(const commandDoc& command, const optionDoc& o) {
  // Parsed options are looked up by stored name and the table lists typed names, so every
  // comparison between the two has to go through here. Otherwise a version number would be
  // mistaken for the global --version.
  return o.name == "version" && contains(kVersionNumberCommands, command.name)
             ? std::string_view("version_")
             : o.name;
}

// The way back from storedName: "version_" is shown as --version, since the user never types the
// underscore.
std::string shownName(std::string_view stored) {
  return "--" + std::string(stored == "version_" ? std::string_view("version") : stored);
}

// Takes the stored name, not the typed one. The pointer refers to the command table's own entry;
// nullptr means the command does not know the option at all.
const optionDoc* optionOf(const commandDoc& command, std::string_view stored) {
  for (const auto& o : command.options)
    if (storedName(command, o) == stored) return &o;
  return nullptr;
}

// Options with a value and flags are kept apart in the parsed options, so both have to be asked.
bool given(const options& opts, std::string_view stored) {
  return opts.has(stored) || opts.flag(stored);
}

// The command's positional argument that takes the place `name` names ("id", "path"), as the
// user typed it, or empty.
std::string argumentFor(const commandDoc& command, const std::vector<std::string>& args,
                        std::string_view name) {
  // Counting starts at 1 because args[0] is the command itself. With arguments "<id> <path>",
  // "path" is at index 2; if the user typed only the id, the result is empty.
  std::size_t index = 1;
  for (const auto word : words(command.arguments)) {
    if (placeholder(word) == name) return index < args.size() ? args[index] : std::string();
    ++index;
  }
  return {};
}

// The command line a reader of some options would take: its arguments filled from the user's
// own where the two commands share them, the options with the user's values where they are
// plain, "..." otherwise.
std::string suggestedLine(const commandDoc& reader, const commandDoc& from, const options& opts,
                          const std::vector<std::string_view>& stored) {
  std::string s = "folivane " + std::string(reader.name);
  for (const auto word : words(reader.arguments)) {
    bool optional = false;
    const std::string_view name = placeholder(word, &optional);
    const std::string typed = argumentFor(from, opts.args, name);
    // An optional argument the user left out is dropped, while a required one stays visible as its
    // upper-case placeholder.
    if (optional && typed.empty()) continue;
    s += " " + (plainToken(typed) ? typed : upper(name));
  }
  for (const auto name : stored) {
    s += " " + shownName(name);
    // Only an option that has a value gets one here; a flag is shown by its name alone. A value
    // with spaces or shell characters becomes "...", so the suggestion never needs quoting.
    if (opts.has(name)) {
      const std::string& value = opts.value(name);
      s += " " + (plainToken(value) ? value : std::string("..."));
    }
  }
  return s;
}

// Joins names as prose: one gives "--a", two give "--a and --b", three give "--a, --b and --c".
std::string listed(const std::vector<std::string_view>& stored) {
  std::string s;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (i > 0) s += i + 1 == stored.size() ? " and " : ", ";
    s += shownName(stored[i]);
  }
  return s;
}

// The command that best takes an option another command ignored: one that works on the same
// thing (its first argument is the same kind), then one that reads more of the ignored
// options, then the first in the table.
const commandDoc* readerOf(std::string_view stored, const commandDoc& from,
                           const std::vector<std::string_view>& ignored) {
  const auto firstArgument = [](const commandDoc& c) {
    const auto w = words(c.arguments);
    return w.empty() ? std::string_view() : placeholder(w.front());
  };
  const commandDoc* best = nullptr;
  int bestScore = -1;
  for (const auto& c : commandTable()) {
    // The command that ignored the option cannot be its own suggestion, and an entry without a
    // handler is not one the stage runs.
    if (&c == &from || c.handler == nullptr) continue;
    const optionDoc* o = optionOf(c, stored);
    // A command that merely checks the option would not help the user, so it does not count as a
    // reader.
    if (o == nullptr || o->checkOnly) continue;
    int reads = 0;
    for (const auto other : ignored) {
      const optionDoc* p = optionOf(c, other);
      if (p != nullptr && !p->checkOnly) ++reads;
    }
    const bool same = !firstArgument(c).empty() && firstArgument(c) == firstArgument(from);
    // The 1000 makes the shared kind of first argument outweigh the number of options read: a
    // command on the same thing that reads one option scores 1001, another that reads three scores
    // 3.
    const int score = (same ? 1000 : 0) + reads;
    // Strictly greater, so on a tie the command that comes first in the table stays.
    if (score > bestScore) {
      best = &c;
      bestScore = score;
    }
  }
  return best;
}

// The service URL of the run and where it came from, as the stage chooses it.
std::optional<std::pair<std::string, std::string>> serviceURL(const options* opts) {
  // --url wins over everything and needs no settings, so it is answered before the configuration
  // is loaded. opts is null when the command line did not parse.
  if (opts != nullptr && opts->has("url")) return std::pair{opts->value("url"), "from --url"};
  auto loaded = service::loadConfig();
  if (!loaded) return std::nullopt;
  const char* env = std::getenv("FOLIVANE_API_URL");
  // This only labels the URL already loaded and must follow the same precedence as the loader. An
  // empty variable counts as unset, and a saved URL equal to the default is described as the
  // default.
  std::string from = env != nullptr && *env != '\0'      ? "from FOLIVANE_API_URL"
                     : loaded->URL == kDefaultServiceURL ? "the built-in default"
                                                         : "saved in " + service::configPath();
  return std::pair{loaded->URL, std::move(from)};
}

// Uses the word after the undo command as the document id when it is plain, so "rollback doc_1"
// suggests "folivane activate doc_1 VERSION"; otherwise ID stands in its place.
std::string undoHint(const std::vector<std::string>& positional) {
  const std::string id =
      positional.size() > 1 && plainToken(positional[1]) ? positional[1] : std::string("ID");
  return line("to undo a change, make an earlier version the active one: folivane activate " + id +
              " VERSION (folivane versions " + id + " lists them)");
}

std::vector<std::string_view> commandNames() {
  std::vector<std::string_view> names;
  for (const auto& c : commandTable()) names.push_back(c.name);
  // help is added by hand so that a slip such as "hepl" can be matched too.
  names.push_back("help");
  return names;
}

// The command (or help topic) a person meant, or empty.
std::string commandHint(std::string_view typed, const std::vector<std::string>& positional) {
  // Undo words are tested before the fuzzy match, because they name no command and a close
  // spelling would point somewhere unrelated.
  if (contains(kUndoWords, lowered(typed))) return undoHint(positional);
  const std::string_view near = nearestWord(typed, commandNames());
  return near.empty() ? std::string() : line("did you mean " + std::string(near) + "?");
}

// The command of a command line that failed to parse: the first argument that names one.
const commandDoc* commandIn(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") break;
    // The first word without a leading dash decides: if it names no command the result is nullptr,
    // and later words are not tried. A "--" ends the search.
    if (!a.empty() && a[0] != '-') return findCommand(a);
  }
  return nullptr;
}

// Accepts "--word" and "-word" but not a single letter such as "-t", which is too short to guess
// from. A bare "--" leaves an empty word, for which nearestWord finds nothing.
std::string optionHint(std::string_view typed, const commandDoc* command) {
  std::string_view word = typed;
  if (startsWith(word, "--")) {
    word.remove_prefix(2);
  } else if (startsWith(word, "-") && word.size() > 2) {
    word.remove_prefix(1);  // -title for --title
  } else {
    return {};
  }
  std::vector<std::string_view> own(std::begin(kGlobalOptions), std::end(kGlobalOptions));
  if (command != nullptr)
    for (const auto& o : command->options) own.push_back(o.name);
  // The command's own options and the global ones are searched first, so a near match there beats
  // a closer one that belongs to another command. The whole table is only a fallback.
  std::string_view near = nearestWord(word, own);
  if (near.empty()) {
    std::vector<std::string_view> all = own;
    for (const auto& c : commandTable())
      for (const auto& o : c.options) all.push_back(o.name);
    near = nearestWord(word, all);
  }
  return near.empty() ? std::string() : line("did you mean --" + std::string(near) + "?");
}

// Counts the placeholders in the table to tell how many arguments fit: "<id> <path>" gives "2
// arguments", "<id> [<path>]" gives "1 or 2 arguments".
std::string usageHint(const commandDoc& command, const std::vector<std::string>& args) {
  std::size_t least = 0;
  std::size_t most = 0;
  for (const auto word : words(command.arguments)) {
    bool optional = false;
    placeholder(word, &optional);
    ++most;
    if (!optional) ++least;
  }
  // The command name is args[0] and is not counted; the guard keeps the unsigned subtraction from
  // wrapping on an empty list.
  const std::size_t given = args.empty() ? 0 : args.size() - 1;
  const auto count = [](std::size_t n) {
    return std::to_string(n) + (n == 1 ? " argument" : " arguments");
  };
  std::string takes = least == most ? count(least) : std::to_string(least) + " or " + count(most);
  std::string synopsis = "folivane " + std::string(command.name);
  if (!command.arguments.empty()) synopsis += " " + std::string(command.arguments);
  return line(synopsis + " takes " + takes + ", " + std::to_string(given) +
              " given (folivane help " + std::string(command.name) + ")");
}

// File names and paths can hold control characters or line breaks, so they go through plainLine
// before they are put in a hint.
std::string shownPath(std::string_view path) { return plainLine(path); }

// The first folder or file below an open folder that cannot be opened, as the walk of the
// bundle takes them (hidden entries, node_modules, __MACOSX, links and special files left
// out), or empty. `budget` bounds the entries looked at.
std::string firstUnreadable(const std::string& folder, std::size_t& budget) {
  // The names are read in full and the folder is closed before any subfolder is entered, so a deep
  // tree does not hold one open descriptor per level.
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return shownPath(folder) + " " + pathReason(errno);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name.empty() || name[0] == '.' || name == "node_modules" || name == "__MACOSX") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting makes the same tree report the same entry each time.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // The budget is passed by reference and shared by the whole recursion. When it runs out the
    // result is empty, so empty means "nothing found", not "everything is readable".
    if (budget == 0) return {};
    --budget;
    const std::string path = folder + "/" + name;
    // lstat does not follow links, so a symbolic link is neither a folder nor a regular file here
    // and is passed over, which also rules out endless loops through links.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return shownPath(path) + " " + pathReason(errno);
    if (S_ISDIR(st.st_mode)) {
      if (std::string found = firstUnreadable(path, budget); !found.empty()) return found;
    } else if (S_ISREG(st.st_mode)) {
      // Opening is the real test of readability. O_NOFOLLOW and O_NONBLOCK cover an entry replaced
      // after the lstat: a link is not followed, and a FIFO does not block the program.
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return shownPath(path) + " " + pathReason(errno);
      ::close(fd);
    }
  }
  return {};
}

std::string refusedKeyHint(std::string_view command) {
  // These commands get no hint; for doctor it would only send the user back to the command just
  // run.
  if (command == "doctor" || command == "init" || command == "connect") return {};
  auto loaded = service::loadConfig();
  // Stays empty when the settings cannot be loaded or the key has no known source, and the
  // sentence then reads on without a place.
  std::string from;
  if (loaded && loaded->keyFrom == "environment") from = " in FOLIVANE_API_KEY";
  if (loaded && loaded->keyFrom == "settings file") from = " saved in " + service::configPath();
  return line("the service refused the key" + plainLine(from) +
              "; folivane doctor checks it and says what to do");
}

}  // namespace

// Looks at the raw arguments, so --json silences hints even on a command line that does not parse.
bool wantsHints(const Output& err, const std::vector<std::string>& args) {
  return err.isInteractive() && !contains(args, "--json");
}

// Ignores case but returns the candidate in its own spelling, as a view into the caller's words.
// Empty means no candidate is close enough or several fit equally as a prefix.
std::string_view nearestWord(std::string_view word, const std::vector<std::string_view>& words) {
  if (word.empty()) return {};
  const std::string typed = lowered(word);
  // Short words tolerate fewer slips, since two edits could turn three letters into nearly
  // anything: up to 3 letters allow 1 edit, 4 to 7 allow 2, longer ones 3.
  const std::size_t allowed = typed.size() <= 3 ? 1 : typed.size() <= 7 ? 2 : 3;
  std::string_view best;
  // Starting one above the limit lets a single strict comparison both reject distant words and
  // keep the earliest of equally near ones.
  std::size_t bestDistance = allowed + 1;
  std::string_view prefixed;
  std::size_t prefixes = 0;
  for (const auto candidate : words) {
    const std::string c = lowered(candidate);
    const std::size_t d = distance(typed, c);
    if (d < bestDistance) {
      best = candidate;
      bestDistance = d;
    }
    // Catches abbreviations too far off by edits: "down" is four insertions from "download", over
    // its limit of 2. Repeats of the same candidate are not counted again, because option names
    // recur across commands; two different matches make the prefix ambiguous.
    if (typed.size() >= 3 && startsWith(c, typed) && candidate != prefixed) {
      prefixed = candidate;
      ++prefixes;
    }
  }
  if (!best.empty()) return best;
  return prefixes == 1 ? prefixed : std::string_view();
}

// Sorts every given option into at most one of three groups, then writes one line per group and
// reader. The lists hold views into opts and the command table, which must both outlive the call.
std::string ignoredOptionHints(const commandDoc& command, const options& opts) {
  std::vector<std::string_view> ignored;                              // not read at all
  std::vector<std::string_view> unapplied;                            // checked, then not used
  std::map<std::string_view, std::vector<std::string_view>> waiting;  // read only with another
  const auto consider = [&](std::string_view stored) {
    // Global options are never reported. A version number is stored as "version_", which is not in
    // this list, so it is still reported by a command that has no use for it.
    if (std::find(std::begin(kGlobalOptions), std::end(kGlobalOptions), stored) !=
        std::end(kGlobalOptions))
      return;
    const optionDoc* o = optionOf(command, stored);
    if (o == nullptr) {
      ignored.push_back(stored);
    } else if (o->checkOnly) {
      // For example update's --indexable, which is accepted and checked but changes nothing.
      unapplied.push_back(stored);
    } else if (!o->onlyWith.empty() && !given(opts, o->onlyWith)) {
      waiting[o->onlyWith].push_back(stored);
    }
  };
  for (const auto& [name, value] : opts.values) consider(name);
  // A flag may be present and false, so only those that are set count as given.
  for (const auto& [name, set] : opts.flags)
    if (set) consider(name);

  std::string out;
  const std::string name(command.name);
  // Grouped by the command that reads them, in that command's order of options.
  const auto byReader = [&](const std::vector<std::string_view>& list, std::string_view what,
                            std::string_view by) {
    // A vector of pairs instead of a map keyed by pointer: the groups keep the order in which they
    // were first met, and the output does not depend on addresses.
    std::vector<std::pair<const commandDoc*, std::vector<std::string_view>>> groups;
    for (const auto stored : list) {
      const commandDoc* reader = readerOf(stored, command, list);
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const auto& g) { return g.first == reader; });
      if (it == groups.end()) it = groups.insert(groups.end(), {reader, {}});
      it->second.push_back(stored);
    }
    for (auto& [reader, group] : groups) {
      // No other command reads these options, so the line ends without a suggestion.
      if (reader == nullptr) {
        out += line(name + " " + std::string(what) + " " + listed(group));
        continue;
      }
      std::vector<std::string_view> ordered;
      for (const auto& o : reader->options) {
        const std::string_view stored = storedName(*reader, o);
        // The group holds stored names, so the reader's options are compared in that form. Walking
        // the reader's table puts the names in the order its own help uses.
        if (std::find(group.begin(), group.end(), stored) != group.end()) ordered.push_back(stored);
      }
      out += line(name + " " + std::string(what) + " " + listed(ordered) +
                  (ordered.size() == 1 ? "; it is " : "; they are ") + std::string(by) + " by " +
                  suggestedLine(*reader, command, opts, ordered));
    }
  };
  byReader(ignored, "ignores", "read");
  byReader(unapplied, "only checks", "applied");
  // Here the command does read the options, but only next to another one that is absent, so the
  // hint names that one with the form of its value, not another command.
  for (const auto& [needed, list] : waiting) {
    std::string shown = shownName(needed);
    if (const optionDoc* o = optionOf(command, needed); o != nullptr && !o->value.empty())
      shown += " " + std::string(o->value);
    out += line(name + " ignores " + listed(list) + " without " + shown);
  }
  return out;
}

// Returns the second half of a sentence: callers put the path and a space in front of it.
std::string pathReason(int error) {
  switch (error) {
    case ENOENT:
      return "does not exist";
    case ENOTDIR:
      return "does not exist (a part of the path is not a folder)";
    case EACCES:
    case EPERM:
      return "is not readable (permission denied)";
    case ELOOP:
      return "is not readable (too many symbolic links)";
    case ENAMETOOLONG:
      return "is not readable (the path is too long)";
    default:
      // The system's text is put in lower case because it stands in the middle of a sentence, as
      // in "is not readable (input/output error)".
      return "is not readable (" + lowered(std::strerror(error)) + ")";
  }
}

// Finds why a path cannot be read by trying it again, so it describes the state now, which may
// differ from the moment of the failure. Empty means no obstacle was found.
std::string pathTrouble(std::string_view path) {
  // A zero byte would cut the text short in c_str(), and the calls below would then examine a
  // different path.
  if (path.empty() || path.find('\0') != std::string_view::npos) return {};
  const std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    // Saved at once, because the stat and access calls in the loop below overwrite errno.
    const int error = errno;
    // A folder on the way that cannot be searched is what stops the path.
    if (error == EACCES) {
      std::string up = p;
      while (!up.empty()) {
        // Starting at size - 2 skips a trailing slash, so each round removes one real component:
        // "/srv/a/b" becomes "/srv/a", then "/srv", and the search stops before the root.
        const auto slash = up.find_last_of('/', up.size() > 1 ? up.size() - 2 : 0);
        if (slash == std::string::npos || slash == 0) break;
        up.resize(slash);
        struct stat above {};
        // Climbing from the inside out, the first folder that stat can reach is one whose parents
        // are all searchable; if it lacks the search permission itself, it is the one in the way.
        if (::stat(up.c_str(), &above) == 0 && S_ISDIR(above.st_mode) &&
            ::access(up.c_str(), X_OK) != 0)
          return shownPath(up) + " " + pathReason(EACCES) + ", so " + shownPath(p) +
                 " cannot be reached";
      }
    }
    return shownPath(p) + " " + pathReason(error);
  }
  if (S_ISREG(st.st_mode)) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return shownPath(p) + " " + pathReason(errno);
    ::close(fd);
    return {};
  }
  // Links, sockets and devices give no hint, in line with the walk below, which leaves them out
  // too.
  if (!S_ISDIR(st.st_mode)) return {};
  // Caps the entries examined over the whole tree, so a hint on a huge folder cannot keep the user
  // waiting without end.
  std::size_t budget = 100000;
  // Trailing slashes are removed so that "docs/" is reported as "docs/a.md" and not "docs//a.md";
  // a lone "/" is kept.
  std::string folder = p;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return firstUnreadable(folder, budget);
}

// Parses the arguments again to learn what the user meant. If that fails, opts is null and the
// positional list is empty, so the command is looked for in the raw words, and branches that need
// options are skipped.
std::string failureHints(const Error& error, const std::vector<std::string>& args) {
  const cliError& rec = error.record();
  const auto parsed = parse(args);
  const options* opts = parsed ? &*parsed : nullptr;
  const std::vector<std::string> none;
  const std::vector<std::string>& positional = opts ? opts->args : none;
  const std::string command = positional.empty() ? std::string() : positional[0];
  const commandDoc* entry = opts ? findCommand(command) : commandIn(args);

  // Usage errors share one code and are told apart by their exact message, so rewording a message
  // where it is raised silently loses its hint.
  if (rec.Code == "usage") {
    const std::string& m = rec.Message;
    if (m == "Unknown command; run folivane --help") return commandHint(command, positional);
    // 15 is the length of "Unknown option " with its final space; the rest is the option as typed,
    // dashes included.
    if (startsWith(m, "Unknown option ")) return optionHint(m.substr(15), entry);
    if (m == "Wrong number of arguments; run folivane --help" && entry != nullptr)
      return usageHint(*entry, positional);
    if (startsWith(m, "--") && endsWith(m, " needs a value")) {
      // Cuts the two leading dashes and the 14 characters of " needs a value": "--version_ needs a
      // value" leaves "version_", which is shown as --version.
      const std::string shown = shownName(m.substr(2, m.size() - 2 - 14));
      return line(shown + " takes a value: " + shown + " VALUE, or " + shown +
                  "=VALUE when the value begins with --");
    }
    if (startsWith(m, "--") && endsWith(m, " takes no value")) {
      const std::string shown = m.substr(0, m.size() - 15);
      return line(shown + " is a flag: give it without =");
    }
    return {};
  }
  // The path is found through the command's own argument list, so both the table entry and a
  // successful parse are needed.
  if (rec.Code == "bundle_read" && entry != nullptr && opts != nullptr) {
    const std::string path = argumentFor(*entry, positional, "path");
    const std::string trouble = pathTrouble(path);
    return trouble.empty() ? std::string() : line(trouble);
  }
  // Tries the settings file in turn as a folder, then for reading. If it opens, the trouble lies
  // in its content, and the hint only says which file to look at.
  if (rec.Code == "config_read") {
    const std::string path = service::configPath();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return line(plainLine(path) + " is a folder, not the settings file");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return line(plainLine(path) + " " + pathReason(errno));
    ::close(fd);
    return line("the settings file is " + plainLine(path));
  }
  if (rec.Code == "output_exists" && opts != nullptr && opts->has("out") &&
      rec.Message == "Choose a new output file")
    return line(plainLine(opts->value("out")) + " exists; it is never replaced");
  // The transfers of an archive and of a template's files name their own failure to connect.
  const bool unreached =
      rec.Code == "network" ||
      (rec.Code == "download" && rec.Message == "Could not download bundle") ||
      (rec.Code == "asset_download" && rec.Message == "Cannot download catalog asset");
  if (unreached || rec.Code == "api_url") {
    // If the settings cannot be loaded and no --url was given, the URL is unknown, and no hint is
    // better than a wrong one.
    const auto url = serviceURL(opts);
    if (!url) return {};
    const std::string shown = "\"" + plainLine(url->first) + "\" (" + plainLine(url->second) + ")";
    return unreached ? line("no answer from the service at " + shown)
                     : line("the service URL is " + shown);
  }
  // Comes last, so an error recognised above keeps its more exact hint.
  if (rec.Exit == 3 && rec.Code != "authentication") return refusedKeyHint(command);
  return {};
}

// A topic that exists needs no hint. Otherwise the list is shifted so that the topic stands at
// index 0, where commandHint expects the command: "help rollback doc_1" becomes "rollback",
// "doc_1", and the undo hint finds the id at index 1.
std::string helpTopicHint(std::string_view topic, const std::vector<std::string>& args) {
  if (topic.empty() || findCommand(topic) != nullptr || topic == "help") return {};
  const auto parsed = parse(args);
  std::vector<std::string> positional;
  if (parsed && !parsed->args.empty()) {
    // "help rollback doc_1": the topic's own arguments follow it.
    positional.assign(parsed->args.begin() + (parsed->args[0] == "help" ? 1 : 0),
                      parsed->args.end());
  }
  return commandHint(topic, positional);
}

}  // namespace folivane::cli
