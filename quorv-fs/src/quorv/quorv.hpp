// The protected file system: its builder, display text and mount.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorv-fs/src/quorv/error.hpp"
#include "quorv-fs/src/quorv/fsopts.hpp"
#include "quorv-fs/src/quorv/plumbing/paths.hpp"
#include "quorv-logger/src/event.hpp"

namespace quorv::fs {

class QUORVBuilder;

class QUORV {
 public:
  static QUORVBuilder builder();

  std::string mount_point;
  std::optional<FSOpts> opts;
  logger::Level log_level = logger::Level::Info;
  std::string log_env_var = "QUORV_LOG";
  std::filesystem::path sysconf_dir;
  std::filesystem::path lib_dir;
  std::filesystem::path data_dir = "/var/lib/quorv";
  std::size_t workers = 0;
  BackingStore store;

  // "-o", "allow_other", then the options of `opts`.
  std::vector<std::string> mount_args() const;

  // Serves the file system at mount_point until it is unmounted from outside. Throws QuorvFSException
  // (FSSettings, the failure of Inner::new_, or Mount).
  void mount() const;

  // The display text (version line, empty line, one line per setting, empty line).
  std::string display() const;
};

class QUORVBuilder {
 public:
  QUORVBuilder mount_point(std::string v) &&;
  QUORVBuilder opts(FSOpts v) &&;
  QUORVBuilder sysconf_dir(std::filesystem::path v) &&;
  QUORVBuilder lib_dir(std::filesystem::path v) &&;
  QUORVBuilder data_dir(std::filesystem::path v) &&;
  QUORVBuilder store(BackingStore v) &&;
  QUORVBuilder workers(std::size_t v) &&;

  // Throws QUORVBuilderError for the first unset required field: mount_point, sysconf_dir, lib_dir, store.
  QUORV build() &&;

 private:
  std::optional<std::string> mount_point_;
  std::optional<FSOpts> opts_;
  std::optional<std::filesystem::path> sysconf_dir_, lib_dir_, data_dir_;
  std::optional<BackingStore> store_;
  std::optional<std::size_t> workers_;
};

}  // namespace quorv::fs
