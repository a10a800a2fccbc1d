// The settings from which the inner state of a mount is built.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorv-fs/src/quorv/error.hpp"
#include "quorv-fs/src/quorv/plumbing/paths.hpp"
#include "quorv-logger/src/event.hpp"

namespace quorv::fs {

// The initializers here are what a setting left out of the builder falls back to. mount_point and
// store have none, which is why build() insists on them.
class InnerSettings {
 public:
  std::string mount_point;
  BackingStore store;
  logger::Level log_level = logger::Level::Info;
  std::string log_env_var = "QUORV_LOG";
  std::filesystem::path sysconf_dir = "/etc/quorv";
  std::filesystem::path lib_dir = "/usr/lib/quorv";
  std::filesystem::path data_dir = "/var/lib/quorv";
  std::vector<std::string> options;  // the whole mount argument list
};

// Setters and build() are rvalue-qualified, so a chain starts from a temporary or a std::move, and
// a named builder must be assigned the result to be used again.
class InnerSettingsBuilder {
 public:
  InnerSettingsBuilder mount_point(std::string v) &&;
  InnerSettingsBuilder store(BackingStore v) &&;
  InnerSettingsBuilder log_level(logger::Level v) &&;
  InnerSettingsBuilder log_env_var(std::string v) &&;
  InnerSettingsBuilder sysconf_dir(std::filesystem::path v) &&;
  InnerSettingsBuilder lib_dir(std::filesystem::path v) &&;
  InnerSettingsBuilder data_dir(std::filesystem::path v) &&;
  InnerSettingsBuilder options(std::vector<std::string> v) &&;

  // Throws InnerSettingsBuilderError ("`mount_point` must be initialized", then `store`).
  InnerSettings build() &&;

 private:
  // Empty means never set, which differs from set to an empty value: mount_point("") passes the
  // check in build(), leaving the call out throws.
  std::optional<std::string> mount_point_;
  std::optional<BackingStore> store_;
  std::optional<logger::Level> log_level_;
  std::optional<std::string> log_env_var_;
  std::optional<std::filesystem::path> sysconf_dir_, lib_dir_, data_dir_;
  std::optional<std::vector<std::string>> options_;
};

}  // namespace quorv::fs
