// Base64 (standard alphabet, with padding) and little-endian float32 vectors in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::ai::nn {

std::string base64_encode(const std::uint8_t* data, std::size_t size);
// Throws std::invalid_argument on a character outside the alphabet or a bad length.
std::vector<std::uint8_t> base64_decode(std::string_view text);

std::string floats_to_base64(const float* values, std::size_t count);
// Throws std::invalid_argument when the decoded length is not a multiple of 4.
std::vector<float> floats_from_base64(std::string_view text);

}  // namespace quorv::ai::nn
