#pragma once
// The free bytes an unprivileged writer may use, from a volume's block
// figures: refused (nullopt) when the figures do not fit a signed 64-bit
// count, so a huge or damaged figure never wraps into a small one.
#include <cstdint>
#include <optional>

namespace moorwick::signing::temporary_space {

std::optional<int64_t> usableBytes(uint64_t availableBlocks, uint64_t blockSize);

}  // namespace moorwick::signing::temporary_space
