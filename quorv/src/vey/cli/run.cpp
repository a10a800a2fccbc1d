/*
 * Turns an argument list into an exit status. cli() first asks external_word whether the line
 * names a program outside the built-in groups; if so, the child's result is returned and
 * parse_command_line is not called. Otherwise the parsed record goes through Dispatch, which runs
 * the chosen command in place. Failures arrive as exceptions at the handlers that close cli(),
 * which print one message to stderr and choose the status.
 */
#include "quorv/src/vey/cli/run.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "quorv-logger/src/report.hpp"
#include "quorv/src/vey/cli/module.hpp"
#include "quorv/src/vey/config/consts.hpp"
#include "quorv/src/vey/error.hpp"
#include "quorv/src/vey/recover/run_state.hpp"
#include "quorv/src/vey/util/process.hpp"
#include "quorv/src/vey/util/path_text.hpp"

namespace quorv::vey::cli {
namespace {

using error::CommandLineError;

void put(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

bool is_group(const std::string& word) {
  for (const auto& g : group_names()) {
    if (g == word) return true;
  }
  return false;
}

// The search starts after the dash, so -v and -vv pass, while -vx stops at x and --verbose at its
// second dash. A lone "-" is too short.
bool is_verbosity_flag(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  return arg.find_first_not_of('v', 1) == std::string::npos;
}

// Index of the external sub-command word: the first word after the top-level flags, when it is
// not a group. None when the command line asks for help or version first, or starts otherwise.
std::optional<std::size_t> external_word(const std::vector<std::string>& args) {
  // For {quorv, -v, foo, x} the flag is skipped and the answer is 2, the index of foo.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help" || a == "-V" || a == "--version") return std::nullopt;
    if (is_verbosity_flag(a)) continue;
    if (a.empty() || a[0] != '-') {
      if (is_group(a)) return std::nullopt;
      return i;
    }
    // Another flag leaves the whole line to parse_command_line.
    return std::nullopt;
  }
  return std::nullopt;
}

// Runs quorv-<word>; the exit status of quorv follows the child's.
int run_external(const std::vector<std::string>& args, std::size_t at) {
  const std::string& word = args[at];
  // Only what follows the word reaches the child; top-level -v flags before it are dropped.
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
  // Checked before the PATH lookup, so malformed text gives 1 whether or not the program exists.
  for (std::size_t i = at; i < args.size(); ++i) {
    if (!util::is_valid_utf8(args[i])) {
      put(stderr, "error: Invalid UTF-8 was detected in one or more arguments\n");
      return 1;
    }
  }
  // A word with "/" would name a program outside PATH.
  std::optional<std::filesystem::path> program;
  if (word.find('/') == std::string::npos) {
    if (const char* path = std::getenv("PATH")) program = util::find_executable("quorv-" + word, path);
  }
  // Reached with a "/" in the word, no PATH, or no match. The throw stands outside the try below,
  // so its handlers do not turn it into status 10.
  if (!program) throw Error::invalid_sub_command(word);
  try {
    return util::Command(program->string()).args(rest).status().code_or_signal();
  } catch (const util::SpawnError& e) {
    // ENOENT is still possible after a successful lookup, for instance when the file is removed
    // before it is started.
    if (e.code().value() == ENOENT) {
      put(stderr, "\n\t`" + word + "` is not a QUORV or vey command\n\n");
      return 2;
    }
    // The error number itself becomes the status, with 10 standing in for zero so that a failed
    // start is not reported as success.
    return e.code().value() != 0 ? e.code().value() : 10;
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : 10;
  } catch (...) {
    return 10;
  }
}

// The overloads take non-const references because run() may change its record. std::visit needs
// one for each alternative of Subcommand, so a new group must be added here too.
struct Dispatch {
  void operator()(recover::cli::Operation& op) const { op.run(); }
  void operator()(config::cli::Operation& op) const { op.run(); }
  void operator()(FilesystemOperation& op) const {
    if (auto* mount = std::get_if<fs::cli::Mount>(&op)) {
      mount->run();
    } else if (auto* umount = std::get_if<fs::cli::Umount>(&op)) {
      put(stderr, "running umount, with params: " + fs::cli::debug(*umount) + "\n");
    } else if (auto* mkfs = std::get_if<fs::cli::MKFS>(&op)) {
      put(stderr,
          "Please use:\n\t quorv storage init " + util::debug_quote_path(mkfs->target) + "\nto initialize storage\n");
    }
  }
  void operator()(StorageOperation& op) const {
    if (auto* init = std::get_if<storage::Init>(&op)) {
      init->run();
    } else if (auto* bind = std::get_if<storage::Bind>(&op)) {
      bind->bind();
    }
  }
};

}  // namespace

int cli(const std::vector<std::string>& args) {
  try {
    if (auto at = external_word(args)) return run_external(args, *at);
    CommandLineWrapper line;
    try {
      line = parse_command_line(args, logger::is_terminal(stdout), logger::is_terminal(stderr));
    } catch (const CommandLineError& e) {
      // Each case returns, so the code after the inner try sees only a parsed line. Requested help
      // and version text go to stdout with 0, usage errors to stderr with 1.
      switch (e.kind()) {
        case CommandLineError::Kind::Version:
          put(stdout, std::string("quorv ") + config::consts::QUORV_VERSION + "\n" + e.what() + "\n");
          return 0;
        case CommandLineError::Kind::Help: put(stdout, std::string(e.what()) + "\n"); return 0;
        case CommandLineError::Kind::Usage: put(stderr, std::string(e.what()) + "\n"); return 1;
      }
    }
    // The -v count is read and has no further effect.
    (void)line.verbosity;
    std::visit(Dispatch{}, line.cmd);
    return 0;
  } catch (const recover::Interrupted& e) {
    put(stderr, std::string("exiting with : ") + e.what() + "\n");
    // Follows the shell convention for signals: SIGINT, number 2, gives 130.
    return 128 + e.signal();
  } catch (const Error& e) {
    put(stderr, std::string("exiting with : ") + e.what() + "\n");
    return 1;
  } catch (const std::exception&) {
    // std::current_exception needs the active handler, so the conversion to Error has to happen
    // here.
    const Error e = Error::report(std::current_exception());
    put(stderr, std::string("exiting with : ") + e.what() + "\n");
    return 1;
  }
}

}  // namespace quorv::vey::cli
