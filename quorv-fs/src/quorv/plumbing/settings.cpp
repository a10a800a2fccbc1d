/*
 * Collects mount settings one value at a time and turns them into a finished InnerSettings. Each
 * setter stores its value in an optional and hands the whole builder on by move, so calls chain in
 * any order and a repeated call replaces the earlier value. build() ends the chain by moving the
 * stored values out.
 */
#include "quorv-fs/src/quorv/plumbing/settings.hpp"

namespace quorv::fs {

InnerSettingsBuilder InnerSettingsBuilder::mount_point(std::string v) && {
  mount_point_ = std::move(v);
  return std::move(*this);
}
InnerSettingsBuilder InnerSettingsBuilder::store(BackingStore v) && {
  store_ = std::move(v);
  return std::move(*this);
}
InnerSettingsBuilder InnerSettingsBuilder::log_level(logger::Level v) && {
  log_level_ = v;
  return std::move(*this);
}
InnerSettingsBuilder InnerSettingsBuilder::log_env_var(std::string v) && {
  log_env_var_ = std::move(v);
  return std::move(*this);
}
InnerSettingsBuilder InnerSettingsBuilder::sysconf_dir(std::filesystem::path v) && {
  sysconf_dir_ = std::move(v);
  return std::move(*this);
}
InnerSettingsBuilder InnerSettingsBuilder::lib_dir(std::filesystem::path v) && {
  lib_dir_ = std::move(v);
  return std::move(*this);
}
InnerSettingsBuilder InnerSettingsBuilder::data_dir(std::filesystem::path v) && {
  data_dir_ = std::move(v);
  return std::move(*this);
}
InnerSettingsBuilder InnerSettingsBuilder::options(std::vector<std::string> v) && {
  options_ = std::move(v);
  return std::move(*this);
}

InnerSettings InnerSettingsBuilder::build() && {
  // Both checks come before the first move, so a throw leaves the collected values in the builder.
  if (!mount_point_) throw InnerSettingsBuilderError::uninitialized_field("mount_point");
  if (!store_) throw InnerSettingsBuilderError::uninitialized_field("store");
  InnerSettings s;
  s.mount_point = std::move(*mount_point_);
  s.store = std::move(*store_);
  // An unset optional leaves the default from InnerSettings in place; without log_env_var(), for
  // example, the name stays "QUORV_LOG".
  if (log_level_) s.log_level = *log_level_;
  if (log_env_var_) s.log_env_var = std::move(*log_env_var_);
  if (sysconf_dir_) s.sysconf_dir = std::move(*sysconf_dir_);
  if (lib_dir_) s.lib_dir = std::move(*lib_dir_);
  if (data_dir_) s.data_dir = std::move(*data_dir_);
  if (options_) s.options = std::move(*options_);
  return s;
}

}  // namespace quorv::fs
