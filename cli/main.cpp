#include <csignal>
#include <string>
#include <vector>

#include "cli/run.hpp"

int main(int argc, char** argv) {
  // A closed pipe must surface as a failed write, never as a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  // So is a file-size limit (ulimit -f): the write fails with EFBIG and is reported, and the
  // temporary file it was writing is removed instead of being left by a killed process.
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  folivane::cli::Output out(1);
  folivane::cli::Output err(2);
  return folivane::cli::main(args, out, err);
}
