// Path constants of quorv. Each is computed on first use (thread-safe) and never changes afterwards.
// QUORV_ROOT and the data root may be moved with the environment variables QUORV_ROOT and QUORV_DATA_DIR.
#pragma once

#include <filesystem>
#include <string>

#include "quorv_version.hpp"

namespace quorv::vey::config::consts {

inline constexpr const char* QUORV_VERSION = kProgramVersion;

const std::filesystem::path& QUORV_ROOT();
const std::filesystem::path& QUORV_BIN_DIR();
const std::filesystem::path& QUORV_SBIN_DIR();
const std::filesystem::path& QUORV_LIB_DIR();
const std::filesystem::path& SYSCONF_DIR();
const std::filesystem::path& QUORV_LOG_CONFIG_FILE();
const std::filesystem::path& SYSLIBDIR();
const std::filesystem::path& QUORV_DATADIR();
const std::filesystem::path& STATE_DIR();
const std::filesystem::path& LOG_DIR();
const std::string& QUORV_MARKER();
const std::string& QUORV_DEFAULT_CHANNEL();
const std::filesystem::path& QUORV_INIT_SH_LOCAL();
// Base address of the update service: QUORV_UPDATE_URL when set, non-empty and valid UTF-8, else
// QUORV_DEFAULT_UPDATE_URL.
inline constexpr const char* QUORV_DEFAULT_UPDATE_URL = "https://update.quorv.io";
const std::string& QUORV_UPDATE_URL();

// Per-store locations from the by-source name (the relative path "by-source/<name>").
std::filesystem::path per_source_state_dir(const std::filesystem::path& by_source);
std::filesystem::path per_source_data_dir(const std::filesystem::path& by_source);

}  // namespace quorv::vey::config::consts
