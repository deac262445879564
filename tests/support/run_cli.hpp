#pragma once
// One whole run of the command line in this process, with what it printed on each stream.

#include <string>
#include <vector>

#include "cli/output.hpp"
#include "cli/run.hpp"

namespace folivane::testing {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Standard error counts as a terminal when `terminal` is set.
inline Outcome runWith(const std::vector<std::string>& args, bool terminal = false) {
  Outcome r;
  cli::Output o(&r.out);
  cli::Output e(&r.err, terminal);
  r.status = cli::main(args, o, e);
  return r;
}

}  // namespace folivane::testing
