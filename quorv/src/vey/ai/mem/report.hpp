// Error reports of the memory-point code: a message with its cause nested below it.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "quorv/src/vey/error.hpp"

namespace quorv::vey::ai::mem {

// Throws `message` with the exception being handled as its cause. Call inside a catch block.
[[noreturn]] inline void rethrow_with(const std::string& message) {
  std::throw_with_nested(std::runtime_error(message));
}

// Throws `message` with `cause` (and the cause's own payload) below it.
[[noreturn]] inline void throw_with_cause(const std::string& message, const Error& cause) {
  try {
    cause.raise();
  } catch (...) {
    rethrow_with(message);
  }
}

// The messages of an error and its causes joined with ": ".
std::string chain_text(std::exception_ptr error);

}  // namespace quorv::vey::ai::mem
