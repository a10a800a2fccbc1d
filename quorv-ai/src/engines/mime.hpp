// A MIME type as libmagic answers it, and the acceptance test over the known MIME types.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorv::ai {

class Mime {
 public:
  Mime() = default;
  explicit Mime(std::string text) : text_(std::move(text)) {}

  const std::string& text() const noexcept { return text_; }
  // Display form: the text itself.
  const std::string& to_string() const noexcept { return text_; }
  std::string debug() const;

  // Accepted when the text before the first ";" (lower-cased, untrimmed) is one of ACCEPTABLE_MIMES.
  bool is_valid() const;

  bool operator==(const Mime&) const = default;

 private:
  std::string text_;
};

// The accepted MIME types, lower-cased for lookup; built once on first use.
const std::unordered_set<std::string>& acceptable_mimes();

// The accepted MIME types exactly as listed (some hold capitals), in fill order.
const std::vector<std::string_view>& acceptable_mimes_listed();

}  // namespace quorv::ai
