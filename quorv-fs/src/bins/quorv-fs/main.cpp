// quorv-fs: mounts the protected file system over a plain directory and serves it in the foreground
// until it is unmounted from outside, or SIGTERM, SIGINT or SIGHUP unmounts it.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorv-fs/src/bins/quorv-fs/daemon.hpp"
#include "quorv-fs/src/quorv/error.hpp"
#include "quorv-fs/src/quorv/fsopts.hpp"
#include "quorv-fs/src/quorv/plumbing/paths.hpp"
#include "quorv-fs/src/quorv/quorv.hpp"
#include "quorv-fs/src/quorv/records/encoding.hpp"
#include "quorv-fs/src/quorv/plumbing/runtime.hpp"
#include "quorv-fs/src/quorv/plumbing/stop_signals.hpp"
#include "quorv-logger/src/logger.hpp"
#include "quorv-logger/src/report.hpp"

namespace {

using quorv::fs::QuorvFSError;
using quorv::fs::QuorvFSException;
namespace daemon = quorv::fs::daemon;

// Prints the whole report to stderr and returns the exit status, so callers can write `return
// fail(...)`. It takes an `exception_ptr` so that both caught errors and the chain from
// `usage_error` fit.
int fail(std::exception_ptr error) {
  quorv::logger::print_report(stderr, quorv::logger::Report(error), "Error: ");
  return 1;
}

// "Failed to mount filesystem" ← usage text ← the usage error.
std::exception_ptr usage_error(QuorvFSError variant) {
  // `std::throw_with_nested` attaches the exception being handled, so each layer has to be thrown
  // from inside the catch block of the one below it. The last catch turns the finished chain into
  // a value instead of letting it escape.
  try {
    try {
      try {
        throw QuorvFSException(variant);
      } catch (...) {
        std::throw_with_nested(std::runtime_error(std::string(daemon::kUsage)));
      }
    } catch (...) {
      std::throw_with_nested(std::runtime_error("Failed to mount filesystem"));
    }
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

// Returns 0 only when `fs.mount()` came back without throwing; each setup or usage error ends in
// 1.
int main(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  quorv::logger::init_error_reporting();
  // Before any thread starts: the stop signals go to the watcher alone.
  quorv::fs::StopSignals::block();

  auto [sender, receiver] = quorv::fs::OneShot<bool>::channel();

  // Declared outside the try block because the mount task is started on it much later; the global
  // installation shares the same object.
  std::shared_ptr<quorv::fs::Runtime> runtime;
  try {
    runtime = std::make_shared<quorv::fs::Runtime>(quorv::fs::RuntimeOptions::daemon());
    quorv::fs::Runtime::install_global(runtime);
  } catch (...) {
    return fail(std::current_exception());
  }

  const daemon::Settings settings = daemon::Settings::from_environment();

  // Optional so that the guard outlives the try block that fills it: the logger is started here
  // and kept until the end of `main`, or until an early return destroys it.
  std::optional<quorv::logger::LoggerGuard> guard;
  try {
    auto builder = quorv::logger::LoggerBuilder::defaults();
    builder.add_substitution("PID", static_cast<long>(::getpid()));
    builder.add_substitution("LOGDIR", settings.log_dir.string());
    builder.from_file(settings.sysconf_dir / "debug-logger.toml");
    guard.emplace(builder.build().validate_and_start());
  } catch (...) {
    return fail(std::current_exception());
  }

  auto command = daemon::parse_words(words);
  if (!command) {
    // Only the program name was given: the banner goes to stdout and is flushed before the error
    // goes to stderr, so the two appear in that order even when stdout is buffered.
    if (words.size() == 1) {
      std::fputs(daemon::banner().c_str(), stdout);
      std::fflush(stdout);
      return fail(usage_error(QuorvFSError::NoArgs));
    }
    std::fputs("\n", stderr);
    return fail(usage_error(QuorvFSError::InvalidArgs));
  }

  std::optional<quorv::fs::QUORV> fs;
  try {
    // The inner handler wraps the cause in the general message, and the outer one catches the
    // wrapped exception so that `fail` can print both.
    try {
      auto builder = quorv::fs::QUORV::builder();
      // Options exist only in the five-word form; otherwise the builder keeps its own.
      if (command->options) builder = std::move(builder).opts(quorv::fs::FSOpts::single(*command->options));
      fs.emplace(std::move(builder)
                     .store(quorv::fs::BackingStore::directory(command->datastore))
                     .workers(4)
                     .mount_point(command->mountpoint)
                     .lib_dir(settings.lib_dir)
                     .sysconf_dir(settings.sysconf_dir)
                     .data_dir(settings.data_dir)
                     .build());
    } catch (...) {
      std::throw_with_nested(std::runtime_error("Failed to mount filesystem"));
    }
  } catch (...) {
    return fail(std::current_exception());
  }

  // The words are raw bytes from the command line and need not be valid UTF-8, hence the lossy
  // conversion for display.
  std::fprintf(stderr, "Mounting %s on %s\n", quorv::fs::to_utf8_lossy(command->datastore).c_str(),
               quorv::fs::to_utf8_lossy(command->mountpoint).c_str());

  // Shared by the stop watcher's predicate and the mount task. Each holds its own reference, so
  // the flag stays valid whichever finishes last.
  auto session_over = std::make_shared<std::atomic<bool>>(false);
  std::optional<quorv::fs::StopSignals> stop;
  try {
    // The predicate lets the watcher find out that the session has already ended.
    stop.emplace(command->mountpoint, [session_over] { return session_over->load(); });
  } catch (...) {
    return fail(std::current_exception());
  }

  // The mount task: serves until unmounted, reports, then signals the main thread.
  runtime->spawn_blocking([fs = std::move(*fs), sender, session_over]() mutable {
    // A mount error is caught here so that the lines below still run: the flag is set and the main
    // thread gets its answer, false in this case.
    bool mounted = true;
    try {
      fs.mount();
    } catch (...) {
      mounted = false;
      std::fprintf(stderr, "%s\n", quorv::logger::Report(std::current_exception()).outermost().c_str());
    }
    std::fputs("Shutting down...\n", stderr);
    *session_over = true;
    // Sent last, after the flag is set, because the main thread goes on to shut the runtime down
    // once it receives this.
    sender.send(mounted);
  });

  bool mounted = false;
  try {
    // Blocks the main thread for the whole life of the mount.
    mounted = receiver.recv();
  } catch (const std::future_error&) {
    try {
      throw std::runtime_error("The mount task ended without sending its completion signal");
    } catch (...) {
      return fail(std::current_exception());
    }
  }

  // The logger guard goes before the runtime, the same order in which leaving the scope would
  // destroy them.
  guard.reset();
  runtime->shutdown();
  // A mount that failed is a failure of the daemon, so that callers and service managers see it.
  return mounted ? 0 : 1;
}
