/*
 * Gathers the description of a mount, renders it as text and runs it. QUORVBuilder checks the
 * required fields and yields a QUORV; mount() then copies that into InnerSettings, builds the
 * Inner state from them and gives it to a Dispatcher, which serves the mount point. The same
 * argument list goes into the settings and into the dispatcher's run.
 */
#include "quorv-fs/src/quorv/quorv.hpp"

#include "quorv-fs/src/quorv/consts.hpp"
#include "quorv-fs/src/quorv/dispatcher.hpp"
#include "quorv-fs/src/quorv/inner.hpp"
#include "quorv-fs/src/quorv/plumbing/settings.hpp"

namespace quorv::fs {

QUORVBuilder QUORV::builder() { return QUORVBuilder{}; }

QUORVBuilder QUORVBuilder::mount_point(std::string v) && {
  mount_point_ = std::move(v);
  return std::move(*this);
}
QUORVBuilder QUORVBuilder::opts(FSOpts v) && {
  opts_ = std::move(v);
  return std::move(*this);
}
QUORVBuilder QUORVBuilder::sysconf_dir(std::filesystem::path v) && {
  sysconf_dir_ = std::move(v);
  return std::move(*this);
}
QUORVBuilder QUORVBuilder::lib_dir(std::filesystem::path v) && {
  lib_dir_ = std::move(v);
  return std::move(*this);
}
QUORVBuilder QUORVBuilder::data_dir(std::filesystem::path v) && {
  data_dir_ = std::move(v);
  return std::move(*this);
}
QUORVBuilder QUORVBuilder::store(BackingStore v) && {
  store_ = std::move(v);
  return std::move(*this);
}
QUORVBuilder QUORVBuilder::workers(std::size_t v) && {
  workers_ = v;
  return std::move(*this);
}

// The log level and log variable have no setter here; they keep the defaults of QUORV unless the
// caller changes the members afterwards.
QUORV QUORVBuilder::build() && {
  if (!mount_point_) throw QUORVBuilderError::uninitialized_field("mount_point");
  if (!sysconf_dir_) throw QUORVBuilderError::uninitialized_field("sysconf_dir");
  if (!lib_dir_) throw QUORVBuilderError::uninitialized_field("lib_dir");
  if (!store_) throw QUORVBuilderError::uninitialized_field("store");
  QUORV q;
  q.mount_point = std::move(*mount_point_);
  // After build() the options are always engaged, if only with the empty set; a QUORV filled in by
  // hand may still have none, so mount_args() tests for it.
  q.opts = opts_ ? std::move(opts_) : std::optional<FSOpts>(FSOpts::empty());
  q.sysconf_dir = std::move(*sysconf_dir_);
  q.lib_dir = std::move(*lib_dir_);
  if (data_dir_) q.data_dir = std::move(*data_dir_);
  if (workers_) q.workers = *workers_;
  q.store = std::move(*store_);
  return q;
}

std::vector<std::string> QUORV::mount_args() const {
  // "-o" and its value are separate elements, as on a command line, and they come before whatever
  // the options append.
  std::vector<std::string> args{"-o", "allow_other"};
  if (opts) opts->append_to(args);
  return args;
}

std::string QUORV::display() const {
  std::string s;
  s += std::string(kDisplayName) + " version " + std::string(kVersion) + "\n";
  s += "\n";
  s += "Mount point: " + mount_point + "\n";
  s += "Log level: " + std::string(logger::level_name(log_level)) + "\n";
  s += "Log environment variable: " + log_env_var + "\n";
  s += "Configuration files directory: " + sysconf_dir.native() + "\n";
  s += "QUORV libdir: " + lib_dir.native() + "\n";
  s += "QUORV datadir: " + data_dir.native() + "\n";
  s += "Number of worker threads: " + std::to_string(workers) + "\n";
  s += "\n";
  return s;
}

// Being const, it works on copies, so the object still holds its settings after the mount ends.
void QUORV::mount() const {
  const auto args = mount_args();
  InnerSettings settings;
  try {
    settings = InnerSettingsBuilder{}
                   .mount_point(mount_point)
                   .store(store)
                   .options(args)
                   .log_level(log_level)
                   .log_env_var(log_env_var)
                   .lib_dir(lib_dir)
                   .data_dir(data_dir)
                   .sysconf_dir(sysconf_dir)
                   .build();
  } catch (const InnerSettingsBuilderError& e) {
    // Nesting keeps the builder's error reachable through std::rethrow_if_nested inside the
    // QuorvFSException.
    std::throw_with_nested(QuorvFSException::from_settings(e));
  }
  auto inner = Inner::new_(std::move(settings));
  Dispatcher dispatcher(std::move(inner), workers);
  dispatcher.run(mount_point, args);
}

}  // namespace quorv::fs
