/*
 * Assembles the state of one mount and answers two questions about it: what attributes a store
 * object has, and which request opened a file handle. new_() prepares the database, statistics and
 * both classifier channels as locals and moves them into the Inner once the store root has been
 * created. The registry links a handle to its opener from register_req_fh() until take_req_fh()
 * removes the entry.
 */
#include "quorv-fs/src/quorv/inner.hpp"

#include <fcntl.h>

#include <cerrno>

#include "quorv-fs/src/quorv/error.hpp"
#include "quorv-fs/src/quorv/ops/security.hpp"
#include "quorv-logger/src/event.hpp"

#include "quorv-fs/src/quorv/analysis/channel.hpp"
#include "quorv-fs/src/quorv/analysis/object_names.hpp"
#include "quorv-fs/src/quorv/plumbing/runtime.hpp"
#include "quorv-ai/src/engines/naive/naive.hpp"
#include "quorv-ai/src/engines/pca/pca.hpp"

namespace quorv::fs {

Inner::Inner(InnerPaths p, MetaDb m, StatsDb s) : paths(std::move(p)), meta(std::move(m)), stats(std::move(s)) {}

Inner::~Inner() = default;

std::shared_ptr<Inner> Inner::new_(InnerSettings settings) {
  InnerPaths paths = InnerPaths::construct(settings);
  std::vector<std::string> options = settings.options;
  MetaDb meta = MetaDb::open(paths.meta_db_path);
  auto registry = std::make_shared<Registry>();
  StatsDb stats = StatsDb::load_from_metadb(meta);

  std::unique_ptr<AiChannel> pca_channel, naive_channel;
  // Refers into paths, which is moved into the Inner further down, so later code must read
  // inner->paths instead.
  const auto& root = paths.store.root();
  try {
    auto pca = std::make_shared<const ai::PCAClassifier>(settings.lib_dir, 4096, 1);
    pca_channel = std::make_unique<AiChannel>(AiChannel::of(pca, root, stats));
  } catch (const QuorvFSException&) {
    // Passes an error that already has a variant through unchanged; without this clause the
    // catch-all would wrap it again as OqError.
    throw;
  } catch (...) {
    throw_nested(QuorvFSError::OqError);
  }
  try {
    auto naive = std::make_shared<const ai::NaiveClassifier>(settings.lib_dir);
    naive_channel = std::make_unique<AiChannel>(AiChannel::of(naive, root, stats));
  } catch (const QuorvFSException&) {
    throw;
  } catch (...) {
    throw_nested(QuorvFSError::OqError);
  }

  // Runs after both classifiers are built, so a failure to build them leaves before this step.
  paths.create_root();

  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<Inner> inner(new Inner(std::move(paths), std::move(meta), std::move(stats)));
  inner->options = std::move(options);
  inner->registry = std::move(registry);
  inner->pca_channel = std::move(pca_channel);
  inner->naive_channel = std::move(naive_channel);
  // Follows create_root(), because the StoreFs holds that directory open.
  inner->store = StoreFs(inner->paths.store.root());
  inner->kernel_checks = has_default_permissions(inner->options);
  // A database made before the names index: the names of the files with several links go into it, once,
  // in the background.
  if (!inner->meta.names_indexed()) {
    // The task captures its own copies of the database object and root path and no pointer to the
    // Inner. The indexed mark is set only after the indexing returns, so an exception leaves it
    // unset and a later start tries again.
    inner->naive_channel->tasks().spawn(Runtime::global(), [db = inner->meta,
                                                            root = inner->paths.store.root()]() mutable {
      try {
        index_linked_files(StoreFs(root), db);
        db.set_names_indexed();
      } catch (const std::exception& e) {
        logger::error("quorv_fs::quorv::inner", std::string("indexing the names of linked files failed: ") + e.what());
      }
    });
  }
  return inner;
}

Res<struct stat> Inner::stat_real(std::string_view path, std::optional<std::uint64_t> fh, int object) const {
  struct stat st {};
  if (fh) {
    // The descriptor is the low 32 bits of the handle: 0x100000007 is looked up as descriptor 7.
    if (::fstat(static_cast<int>(*fh & 0xffffffffu), &st) != 0) return Res<struct stat>::err(errno);
    return st;
  }
  if (object >= 0) {
    // The empty name with AT_EMPTY_PATH makes the call describe the descriptor itself, so no path
    // is resolved again.
    if (::fstatat(object, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return Res<struct stat>::err(errno);
    return st;
  }
  auto r = store.lstat(path);
  if (!r) QUORV_DEBUG("quorv_fs::quorv::inner::file", "stat(" + quote_debug(path) + "): " + os_error(r.error()));
  return r;
}

void Inner::register_req_fh(std::uint64_t fh, const RequestInfo& request) {
  Registry::accessor acc;
  // insert() answers false when the handle is already present. That is logged with the old
  // request, and the new request then replaces it.
  if (!registry->insert(acc, fh)) {
    logger::warn("quorv_fs::quorv::inner",
                 "BUG: register_req_fh: fh " + std::to_string(fh) + " already registered: " + acc->second.debug());
  }
  acc->second = request;
}

std::optional<RequestInfo> Inner::get_req_fh(std::uint64_t fh) const {
  Registry::const_accessor acc;
  if (!registry->find(acc, fh)) return std::nullopt;
  return acc->second;
}

std::optional<RequestInfo> Inner::take_req_fh(std::uint64_t fh) {
  Registry::accessor acc;
  if (!registry->find(acc, fh)) return std::nullopt;
  // Copied before the erase, which releases the entry. The accessor keeps it write-locked from
  // find to erase, so of two concurrent calls for one handle only one gets the request.
  RequestInfo r = acc->second;
  registry->erase(acc);
  return r;
}

}  // namespace quorv::fs
