#pragma once
// Hints for a person at a terminal: short lines on standard error that say what a command line
// probably meant, what it ignored, and which thing an error is about. They follow the error
// line, never replace it, and are written only when standard error is a terminal and --json is
// not given (`wantsHints`), so scripts see exactly what they always saw. Every suggestion comes
// from the command table; every text from the command line or the disk goes through plainLine.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cli/commands.hpp"
#include "cli/options.hpp"
#include "cli/output.hpp"

namespace folivane::cli {

// Whether hints may be written: standard error is a terminal and no argument is "--json".
bool wantsHints(const Output& err, const std::vector<std::string>& args);

// The nearest of the candidates to a word the program did not know: a letter or two away (a
// typo, two letters swapped) or the start of exactly one of them; letter case is not counted.
// Empty when none is near enough.
std::string_view nearestWord(std::string_view word, const std::vector<std::string_view>& words);

// The lines ("hint: ...\n" each) for the options a command was given and does not read, with
// the command that does read each, as a command line to copy. Empty when there are none.
std::string ignoredOptionHints(const commandDoc& command, const options& opts);

// Why a path of a bundle cannot be read: the path (PATH itself, or the folder or file below it
// that stops the walk) and the reason, as "PATH does not exist", "PATH is not readable
// (permission denied)", ... Empty when nothing is wrong with it any more.
std::string pathTrouble(std::string_view path);

// The reason an error number gives for a path that cannot be examined or opened.
std::string pathReason(int error);

// The lines for a failed run: the nearest command or option, how to undo a change, the
// synopsis for a wrong argument count, the path or URL an error is about and the next step for
// a refused key. Empty when there is nothing to add.
std::string failureHints(const Error& error, const std::vector<std::string>& args);

// The line for a help topic that is no command (help publsh, help undo), or empty.
std::string helpTopicHint(std::string_view topic, const std::vector<std::string>& args);

}  // namespace folivane::cli
