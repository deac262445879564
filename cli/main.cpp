#include <string>
#include <vector>

#include "base/signals.hpp"
#include "cli/run.hpp"

int main(int argc, char** argv) {
  // A closed pipe and a file-size limit (ulimit -f) surface as failed writes that are reported;
  // the temporary file being written is then removed instead of being left by a killed process.
  folivane::ignoreWriteSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  folivane::cli::Output out(1);
  folivane::cli::Output err(2);
  return folivane::cli::main(args, out, err);
}
