/*
 * Supplies the fixed paths and texts quorv works with, built from literals, the program version
 * and three environment variables. Derived paths call the accessor of their parent, so a moved
 * QUORV_ROOT carries over to bin, sbin and lib, and a moved data root to the per-source data
 * directories. Since each value is a function-local static, accessors may call each other in any
 * order, even during static initialisation. A variable changed after the first call that reads it
 * has no effect.
 */
#include "quorv/src/vey/config/consts.hpp"

#include <cstdlib>
#include <string_view>

#include "quorv/src/vey/util/path_text.hpp"

namespace quorv::vey::config::consts {
namespace {

namespace fs = std::filesystem;

// The variable's value when it is set and valid UTF-8 (the empty value included), else `fallback`.
fs::path from_env(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // A value that is not valid UTF-8 is treated like an unset one. An empty value is kept, so an
  // empty QUORV_ROOT makes the bin directory the relative path "bin".
  if (value != nullptr && util::is_valid_utf8(value)) return fs::path(value);
  return fs::path(fallback);
}

}  // namespace

const fs::path& QUORV_ROOT() {
  static const fs::path value = from_env("QUORV_ROOT", std::string("/usr/lib/") + "quorv" + "/" + QUORV_VERSION);
  return value;
}

const fs::path& QUORV_BIN_DIR() {
  static const fs::path value = QUORV_ROOT() / "bin";
  return value;
}

const fs::path& QUORV_SBIN_DIR() {
  static const fs::path value = QUORV_ROOT() / "sbin";
  return value;
}

const fs::path& QUORV_LIB_DIR() {
  static const fs::path value = QUORV_ROOT() / "lib";
  return value;
}

const fs::path& SYSCONF_DIR() {
  static const fs::path value = fs::path("/etc") / "quorv";
  return value;
}

const fs::path& QUORV_LOG_CONFIG_FILE() {
  static const fs::path value = SYSCONF_DIR() / "logger.conf";
  return value;
}

const fs::path& SYSLIBDIR() {
  static const fs::path value = from_env("QUORV_DATA_DIR", std::string("/var/lib/") + "quorv");
  return value;
}

const fs::path& QUORV_DATADIR() {
  static const fs::path value = SYSLIBDIR();
  return value;
}

const fs::path& STATE_DIR() {
  static const fs::path value = fs::path("/var") / "run" / "quorv";
  return value;
}

const fs::path& LOG_DIR() {
  static const fs::path value = fs::path("/var") / "log" / "quorv";
  return value;
}

const std::string& QUORV_MARKER() {
  static const std::string value = "quorv:";
  return value;
}

const std::string& QUORV_DEFAULT_CHANNEL() {
  static const std::string value = "stable";
  return value;
}

const fs::path& QUORV_INIT_SH_LOCAL() {
  static const fs::path value = "/tmp/quorv.sh";
  return value;
}

const std::string& QUORV_UPDATE_URL() {
  static const std::string value = [] {
    const char* v = std::getenv("QUORV_UPDATE_URL");
    return v != nullptr && *v != '\0' && util::is_valid_utf8(v) ? std::string(v)
                                                                : std::string(QUORV_DEFAULT_UPDATE_URL);
  }();
  return value;
}

// operator/ drops its left side when the right side is absolute, so `by_source` must be relative:
// "by-source/x" gives /var/run/quorv/by-source/x.
fs::path per_source_state_dir(const fs::path& by_source) { return STATE_DIR() / by_source; }

fs::path per_source_data_dir(const fs::path& by_source) { return QUORV_DATADIR() / by_source / "data"; }

}  // namespace quorv::vey::config::consts
