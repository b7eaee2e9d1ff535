#pragma once
// Cell fingerprints: 64-bit FNV-1a-style chains folded over little-endian
// 8-byte words, then single tail bytes. Kernels fold one pixel row into the
// chains of several adjacent full-width (64-pixel) cells at once.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace palomir::stream::detail {

inline constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;
inline constexpr uint32_t kFullCellRowBytes = 64 * 4;

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// Folds len bytes: whole words first, then the remaining bytes one by one.
inline uint64_t fold_bytes(uint64_t h, const uint8_t* p, size_t len) {
  size_t i = 0;
  for (; i + 8 <= len; i += 8) h = (h ^ load_le64(p + i)) * kFnvPrime;
  for (; i < len; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

struct FoldKernel {
  const char* name;
  // Folds the 256 bytes of each of `cells` adjacent cells of one pixel row
  // (cell k at row + 256 k) into h[k].
  void (*fold_cells)(const uint8_t* row, uint64_t* h, uint32_t cells);
};

// Kernels this CPU can run, fastest first; the last one is portable.
std::span<const FoldKernel> fold_kernels();

inline const FoldKernel& best_fold_kernel() {
  static const FoldKernel& best = fold_kernels().front();
  return best;
}

}  // namespace palomir::stream::detail
