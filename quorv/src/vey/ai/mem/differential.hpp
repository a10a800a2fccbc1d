// The analysis values of a memory point: derivative estimates of the block and inode counts over a
// window of five points, and the inflection marks over a whole list.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "quorv/src/vey/ai/mem/point.hpp"

namespace quorv::vey::ai::mem {

// Above this span (in seconds) between the first and the last point a list is not analysed.
inline constexpr std::int64_t kMaxAnalysedSpan = 20000010;

// The values of the middle point of a window w0..w4 (inflection false). D is the span w0..w4 in whole
// seconds (0.05 when it is not positive), h = D / 4, rate = 5 / D; each derivative is the mean of the
// central second difference over h and the five-point first-derivative stencil; ratio = d_blocks /
// d_inodes with a divisor of magnitude below 1e-6 taken as +1e-6.
Differentials calculate(const std::array<const MemoryPoint*, 5>& window);

// Fills the differentials of every point and marks the inflection points, in list order (the list is
// not sorted). Throws Error::any for an empty list or a span of kMaxAnalysedSpan seconds or more
// (`root` names the list in that message).
void fill_inflections(std::vector<MemoryPoint>& points, const std::string& root);

}  // namespace quorv::vey::ai::mem
