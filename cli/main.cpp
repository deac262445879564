#include <csignal>
#include <string>
#include <vector>

#include "cli/run.hpp"

int main(int argc, char** argv) {
  // A closed pipe must surface as a failed write, never as a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  folivane::cli::Output out(1);
  folivane::cli::Output err(2);
  return folivane::cli::main(args, out, err);
}
