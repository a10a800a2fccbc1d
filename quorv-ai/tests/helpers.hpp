// Shared helpers of the classifier tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorv-ai/src/error.hpp"

namespace quorv::ai::test {

// Owns a fresh directory for one test and deletes it with its contents at scope end. Copying is
// disabled because the first copy destroyed would delete the directory under the other.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorv-ai-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, so path_ must be taken from tmpl after the
    // call.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Creates missing parent directories and replaces an existing file; binary mode keeps the bytes
// unchanged.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  write_file(p, std::string(bytes.begin(), bytes.end()));
}

// Messages of the thrown error and its causes, outermost first; empty when nothing was thrown.
struct Thrown {
  std::vector<std::string> chain;
  std::optional<OqErrorKind> kind;  // kind of the first OqError in the chain
  std::optional<OqError::Payload> payload;
  std::string joined() const {
    std::string s;
    for (const auto& m : chain) s += (s.empty() ? "" : " | ") + m;
    return s;
  }
};

inline void collect(const std::exception& e, Thrown& t) {
  t.chain.emplace_back(e.what());
  // The outermost OqError wins: once kind is set, deeper ones add their message only.
  if (auto oq = dynamic_cast<const OqError*>(&e); oq && !t.kind) {
    t.kind = oq->kind();
    t.payload = oq->payload();
  }
  try {
    // Does nothing when e carries no nested exception, which ends the recursion.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    collect(inner, t);
  }
}

inline Thrown thrown_by(const std::function<void()>& f) {
  Thrown t;
  try {
    f();
  } catch (const std::exception& e) {
    collect(e, t);
  }
  return t;
}

}  // namespace quorv::ai::test
