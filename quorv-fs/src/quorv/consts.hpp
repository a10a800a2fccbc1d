// Constants of the protected file system and the small result type its operations answer with.
#pragma once

#include <cassert>
#include <string_view>
#include <utility>
#include <variant>

#include "quorv_version.hpp"

namespace quorv::fs {

inline constexpr std::string_view kVersion = kProgramVersion;
inline constexpr std::string_view kDisplayName = "vey QUORV filesystem";

// Start of the names of the copies that `quorv rectify` writes beside a file and renames over it.
inline constexpr std::string_view RESTORE_TEMP_PREFIX = ".quorv-rectify-";

// Validity of entries and attributes handed to the kernel, in seconds.
inline constexpr double kTtlSeconds = 60.0;

// Access mask bits (the kernel's values).
inline constexpr int MAY_EXEC = 1;
inline constexpr int MAY_WRITE = 2;
inline constexpr int MAY_READ = 4;

// Either a value or a positive errno.
template <class T>
class Res {
 public:
  Res(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  static Res err(int errno_value) { return Res(std::in_place_index<1>, errno_value); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  int error() const { return ok() ? 0 : std::get<1>(v_); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  template <std::size_t I, class A>
  Res(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}
  std::variant<T, int> v_;
};

// Success or a positive errno.
struct Status {
  int err = 0;
  static Status success() { return {}; }
  static Status error(int e) { return {e}; }
  bool ok() const { return err == 0; }
  explicit operator bool() const { return ok(); }
};

}  // namespace quorv::fs
