// Shared helpers of the analysis unit tests: temporary directories, a capturing log subscriber and
// hand-made classification results.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "quorv-ai/src/output.hpp"
#include "quorv-logger/src/event.hpp"

namespace quorv::fs::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorv-analysis-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class CapturingSubscriber : public logger::Subscriber {
 public:
  void on_event(const logger::Event& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  std::vector<logger::Event> events(std::string_view target = {}) const {
    std::lock_guard lock(mu_);
    std::vector<logger::Event> out;
    for (const auto& e : events_) {
      if (target.empty() || e.target == target) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<logger::Event> events_;
};

// Installs a capturing subscriber for the life of the object.
class CaptureLog {
 public:
  CaptureLog() : sub_(std::make_shared<CapturingSubscriber>()) { prev_ = logger::set_global_subscriber(sub_); }
  ~CaptureLog() { logger::set_global_subscriber(prev_); }
  CapturingSubscriber& operator*() { return *sub_; }
  CapturingSubscriber* operator->() { return sub_.get(); }

 private:
  std::shared_ptr<CapturingSubscriber> sub_;
  std::shared_ptr<logger::Subscriber> prev_;
};

inline const logger::FieldValue* field(const logger::Event& e, std::string_view key) {
  for (const auto& f : e.fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

// Plain text as libmagic describes it: scores 0 internally against its own extension.
inline ai::NaiveClassification text_result(std::string ext = "txt") {
  return ai::NaiveClassification{"ASCII text", ext, {ext}, ai::Mime("text/plain; charset=us-ascii")};
}

// Bytes libmagic cannot place: "data" scores 3.0, a suspicion on its own.
inline ai::NaiveClassification data_result(std::string ext = "txt") {
  return ai::NaiveClassification{"data", ext, {"???"}, ai::Mime("application/octet-stream")};
}

}  // namespace quorv::fs::testing
