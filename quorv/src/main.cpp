// quorv: the administration program.
#include <string>
#include <vector>

#include "quorv-logger/src/report.hpp"
#include "quorv/src/vey/cli/run.hpp"

int main(int argc, char** argv) {
  // Comes first so that an error escaping the later calls is printed as a report.
  quorv::logger::init_error_reporting();
  std::vector<std::string> args(argv, argv + argc);
  return quorv::vey::cli::cli(args);
}
