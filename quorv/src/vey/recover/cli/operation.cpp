// `quorv rectify <path> [show|now|from|stores|memory|mark-pristine]`.
#include "quorv/src/vey/recover/cli/operation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "quorv-logger/src/event.hpp"
#include "quorv/src/vey/ai/mem/points.hpp"
#include "quorv/src/vey/ai/mem/report.hpp"
#include "quorv/src/vey/cli/utils.hpp"
#include "quorv/src/vey/config/consts.hpp"
#include "quorv/src/vey/error.hpp"
#include "quorv/src/vey/recover/run_state.hpp"
#include "quorv/src/vey/util/mounts.hpp"
#include "quorv/src/vey/util/path_text.hpp"

namespace quorv::vey::recover::cli {
namespace {

namespace fs = std::filesystem;
using ai::mem::MemoryPoints;

void put(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

MemoryPoints load(const fs::path& path) {
  try {
    return MemoryPoints::load(path);
  } catch (...) {
    throw Error::report(std::current_exception());
  }
}

void run_show(const fs::path& path, const ShowOptions& options) {
  QUORV_TRACE("quorv::vey::recover::cli", "list::run " + util::path_to_string_lossy(path));
  const MemoryPoints set = load(path);
  const std::uint8_t flags = 0x01 | (options.all ? ai::mem::kDisplayAll : 0) |
                             (options.long_ ? ai::mem::kDisplayLong : 0) |
                             (options.verbose ? ai::mem::kDisplayVerbose : 0);
  put(set.display(flags) + "\n");
}

// Undoes what the set did (mounts, checkpoints made permanent), whatever happens in between; the
// journal goes once all of it is undone.
struct MountsGuard {
  MemoryPoints& set;
  std::optional<Journal>& journal;
  ~MountsGuard() {
    try {
      if (set.release_mounts() && journal) journal->remove();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());  // the journal stays for the next run
    }
  }
};

// `now` writes below the root of a protected file system only: a directory inside one would take the
// store's paths relative to itself, so it is refused.
void require_mount_root(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;  // a saved listing, or load() says why
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  const auto top = util::mount_point_of(path);
  if (ec || !top || *top == resolved) return;
  throw Error::any(util::debug_quote_path(path) +
                   " is not the root of a protected file system; restore with `quorv rectify " +
                   util::path_to_string_lossy(*top) + " now`");
}

// The line naming a flagged file whose clean content is at an earlier name of it.
std::string leftover_line(const ai::mem::Leftover& leftover, bool dry_run) {
  return "leftover copy: " + leftover.path.string() + " (its clean content " +
         (dry_run && leftover.restored_now ? "comes back" : "is back") + " as " + leftover.clean_name.string() +
         "; remove it if it is not wanted)\n";
}

// The exit of `now`: failure while a copy failed or a flagged file that still exists stays damaged.
void require_restored(const ai::mem::RestoreOutcome& outcome, std::size_t damaged) {
  std::string why;
  if (!outcome.failed.empty()) why = std::to_string(outcome.failed.size()) + " file(s) could not be restored";
  if (damaged != 0) {
    why += (why.empty() ? "" : "; ") + std::to_string(damaged) + " flagged file(s) stay damaged (no clean copy)";
  }
  if (!why.empty()) throw Error::any(why);
}

// The state directory of the protected file system at `path` (nothing when it is not one).
std::optional<fs::path> state_dir_of(const fs::path& path) {
  try {
    const std::string source = util::path_to_blockdev(path);
    if (!source.starts_with(config::consts::QUORV_MARKER())) return std::nullopt;
    return config::consts::STATE_DIR() / util::as_by_source(source);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void run_now(Now& cmd) {
  require_mount_root(cmd.path);
  InterruptScope interrupts;
  // One run per protected file system; it first undoes what an interrupted one left.
  const auto state = state_dir_of(cmd.path);
  std::optional<RunLock> lock;
  if (state) lock.emplace(*state, util::path_to_string_lossy(cmd.path));
  MemoryPoints set = [&] {
    try {
      return load(cmd.path);
    } catch (...) {
      InterruptScope::check();  // the listing was cut short by the signal
      throw;
    }
  }();
  std::optional<Journal> journal;
  if (state) {
    journal.emplace(*state / "rectify.journal");
    set.undo_interrupted_run(journal->read());
    journal->reset();
    set.journal = &*journal;
  }
  MountsGuard guard{set, journal};
  InterruptScope::check();
  set.fill_recovery_queue();
  InterruptScope::check();
  if (cmd.dry_run) cmd.verbose = true;
  if (cmd.verbose) {
    for (const auto& [cno, items] : set.recovery_queue) {
      for (const auto& [rel, item] : items) {
        put(std::string(cmd.dry_run ? "(dry-run)" : "(restore)") + " restoring " + rel.string() + " from memoir " +
            std::to_string(cno) + "\n");
      }
    }
  }
  for (const fs::path& rel : set.no_clean_copy) put("no clean copy: " + rel.string() + "\n");
  if (cmd.dry_run) {
    for (const ai::mem::Leftover& leftover : set.leftovers) put(leftover_line(leftover, true));
    for (const fs::path& entry : set.gone)
      put("no longer exists: the file of quarantine entry " + entry.string() + "\n");
    put("Dry run - not actually doing anything\n");
    return;
  }
  set.set_aside_gone();
  ai::mem::RestoreOutcome outcome = set.process_recovery_queue();
  InterruptScope::check();
  std::vector<fs::path> done = outcome.restored;
  done.insert(done.end(), outcome.unchanged.begin(), outcome.unchanged.end());
  set.process_cleanup_queue(done, outcome);
  // A leftover whose clean content this run copied counts once that copy is done (a failed one is named).
  for (const ai::mem::Leftover& leftover : set.leftovers) {
    if (!leftover.restored_now || std::find(done.begin(), done.end(), leftover.clean_name) != done.end()) {
      put(leftover_line(leftover, false));
    }
  }
  put("restored " + std::to_string(outcome.restored.size()) + " file(s), " + std::to_string(outcome.unchanged.size()) +
      " already clean, " + std::to_string(outcome.failed.size()) + " failed, " +
      std::to_string(set.no_clean_copy.size()) + " without a clean copy\n");
  require_restored(outcome, set.damaged);
}

void run_stores(const Stores& cmd) {
  std::ifstream in("/proc/mounts");
  if (!in) throw Error::io(std::error_code(errno ? errno : ENOENT, std::system_category()));
  const std::string& marker = config::consts::QUORV_MARKER();
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(marker, 0) != 0) continue;
    if (cmd.porcelain) {
      put(line + "\n");
      continue;
    }
    const std::size_t end_source = line.find_first_of(" \t");
    const std::string source = line.substr(0, end_source);
    const std::size_t colon = source.find(':');
    const std::size_t next = source.find(':', colon + 1);
    const std::string name = source.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
    std::string mount_point;
    if (end_source != std::string::npos) {
      const std::size_t start = line.find_first_not_of(" \t", end_source);
      const std::size_t stop = line.find_first_of(" \t", start);
      if (start != std::string::npos) mount_point = line.substr(start, stop == std::string::npos ? stop : stop - start);
    }
    // The table escapes white space and "\\" ("\\040"); the user's names are printed as they are.
    put(util::unescape_mount_field(name) + " mounted on " + util::unescape_mount_field(mount_point) + "\n");
  }
}

void run_memory(const Memory& cmd) {
  const auto cno = quorv::vey::cli::utils::parse_u64(cmd.vorn_id);
  if (!cno) throw Error::any("invalid digit found in string: " + cmd.vorn_id);
  ai::mem::MemoryPoint point = ai::mem::MemoryPointBuilder().root(cmd.path).cno(*cno).build();
  try {
    point.mount();
  } catch (...) {
    throw Error::report(std::current_exception());
  }
  if (::isatty(STDOUT_FILENO) == 1) {
    put("Making memory " + std::to_string(*cno) + " of " + util::get_lindra_dev(cmd.path) + " available at " +
        point.mount_path->string() + "\n");
  } else {
    put(point.mount_path->string() + "\n");
  }
}

}  // namespace

void Operation::run() {
  if (!sub || std::holds_alternative<Show>(*sub)) return run_show(path, show);
  if (auto* n = std::get_if<Now>(&*sub)) {
    n->path = path;
    return run_now(*n);
  }
  if (auto* f = std::get_if<From>(&*sub)) {
    f->path = path;
    QUORV_DEBUG("quorv::vey::recover::cli::memory", "From { path: " + util::debug_quote_path(f->path) + " }");
    return;
  }
  if (auto* s = std::get_if<Stores>(&*sub)) return run_stores(*s);
  if (auto* m = std::get_if<Memory>(&*sub)) {
    m->path = path;
    return run_memory(*m);
  }
  put("Marking current state of the file system as pristine.\n");
}

}  // namespace quorv::vey::recover::cli
