// Extra mount options of the protected file system.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace quorv::fs {

class FSOpts {
 public:
  struct Empty {};
  struct Single {
    std::string text;
  };
  struct Multiple {
    std::vector<std::string> texts;
  };

  FSOpts() = default;
  static FSOpts empty() { return FSOpts(Empty{}); }
  static FSOpts single(std::string text) { return FSOpts(Single{std::move(text)}); }
  static FSOpts multiple(std::vector<std::string> texts) { return FSOpts(Multiple{std::move(texts)}); }

  const std::variant<Empty, Single, Multiple>& value() const { return value_; }

  // Appends what this option set adds to a mount argument list: Single as "-o" and its text, Multiple as
  // its texts in order, Empty as nothing.
  void append_to(std::vector<std::string>& args) const;

 private:
  explicit FSOpts(std::variant<Empty, Single, Multiple> v) : value_(std::move(v)) {}
  std::variant<Empty, Single, Multiple> value_;
};

}  // namespace quorv::fs
