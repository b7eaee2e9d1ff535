#include "stream/fingerprint.h"


#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define PALOMIR_HAVE_X86_KERNELS 1
#endif

namespace palomir::stream::detail {
namespace {

// Independent chains interleaved so that their multiplies overlap.
template <int K>
inline void fold_group(const uint8_t* row, uint64_t* h) {
  uint64_t a[K];
  for (int k = 0; k < K; ++k) a[k] = h[k];
  for (uint32_t off = 0; off < kFullCellRowBytes; off += 8) {
    for (int k = 0; k < K; ++k) a[k] = (a[k] ^ load_le64(row + k * kFullCellRowBytes + off)) * kFnvPrime;
  }
  for (int k = 0; k < K; ++k) h[k] = a[k];
}

void fold_cells_scalar(const uint8_t* row, uint64_t* h, uint32_t cells) {
  uint32_t c = 0;
  for (; c + 8 <= cells; c += 8) fold_group<8>(row + c * kFullCellRowBytes, h + c);
  if (c + 4 <= cells) fold_group<4>(row + c * kFullCellRowBytes, h + c), c += 4;
  if (c + 2 <= cells) fold_group<2>(row + c * kFullCellRowBytes, h + c), c += 2;
  if (c < cells) fold_group<1>(row + c * kFullCellRowBytes, h + c);
}

#ifdef PALOMIR_HAVE_X86_KERNELS
// GCC 12 sees the deliberately undefined inputs inside its own intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// h * prime without a 64-bit vector multiply: prime = 2^40 + 435, and
// h * 435 = lo32(h) * 435 + (hi32(h) * 435 << 32).
__attribute__((target("avx2"))) inline __m256i mul_prime_avx2(__m256i h) {
  const __m256i c = _mm256_set1_epi64x(435);
  __m256i lo = _mm256_mul_epu32(h, c);
  __m256i hi = _mm256_slli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(h, 32), c), 32);
  return _mm256_add_epi64(_mm256_add_epi64(lo, hi), _mm256_slli_epi64(h, 40));
}

// Four cells per vector, one per lane, with 4 x 4 transposes of 32-byte
// chunks. G vectors run side by side: one chain's multiply is a string of
// dependent steps, so a single vector would wait on its own latency.
template <int G>
__attribute__((target("avx2"))) inline void fold_avx2_groups(const uint8_t* p, uint64_t* h) {
  __m256i acc[G];
  for (int g = 0; g < G; ++g) acc[g] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 4 * g));
  for (uint32_t off = 0; off < kFullCellRowBytes; off += 32) {
    for (int g = 0; g < G; ++g) {
      const uint8_t* q = p + 4 * g * kFullCellRowBytes + off;
      __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
      __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + kFullCellRowBytes));
      __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 2 * kFullCellRowBytes));
      __m256i v3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 3 * kFullCellRowBytes));
      __m256i a0 = _mm256_unpacklo_epi64(v0, v1), a1 = _mm256_unpackhi_epi64(v0, v1);
      __m256i a2 = _mm256_unpacklo_epi64(v2, v3), a3 = _mm256_unpackhi_epi64(v2, v3);
      __m256i x = acc[g];
      x = mul_prime_avx2(_mm256_xor_si256(x, _mm256_permute2x128_si256(a0, a2, 0x20)));
      x = mul_prime_avx2(_mm256_xor_si256(x, _mm256_permute2x128_si256(a1, a3, 0x20)));
      x = mul_prime_avx2(_mm256_xor_si256(x, _mm256_permute2x128_si256(a0, a2, 0x31)));
      x = mul_prime_avx2(_mm256_xor_si256(x, _mm256_permute2x128_si256(a1, a3, 0x31)));
      acc[g] = x;
    }
  }
  for (int g = 0; g < G; ++g) _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + 4 * g), acc[g]);
}

__attribute__((target("avx2"))) void fold_cells_avx2(const uint8_t* row, uint64_t* h,
                                                     uint32_t cells) {
  uint32_t c = 0;
  for (; c + 16 <= cells; c += 16) fold_avx2_groups<4>(row + c * kFullCellRowBytes, h + c);
  if (c + 8 <= cells) fold_avx2_groups<2>(row + c * kFullCellRowBytes, h + c), c += 8;
  if (c + 4 <= cells) fold_avx2_groups<1>(row + c * kFullCellRowBytes, h + c), c += 4;
  if (c < cells) fold_cells_scalar(row + c * kFullCellRowBytes, h + c, cells - c);
}

// Eight cells per vector, one cell per lane. Each cell's 64-byte chunk is
// one load; an 8 x 8 transpose turns the chunks into "word i of every
// cell", which folds with one XOR and one 64-bit multiply per word. Lanes
// past the last cell re-read a valid cell and are never stored.
struct Avx512Group {
  const uint8_t* src[8];
  __mmask8 mask;
};

__attribute__((target("avx512f,avx512dq"))) inline Avx512Group avx512_group(const uint8_t* row,
                                                                             uint32_t first,
                                                                             uint32_t cells) {
  Avx512Group g;
  const uint32_t lanes = cells - first < 8 ? cells - first : 8;
  g.mask = __mmask8((1u << lanes) - 1);
  for (uint32_t k = 0; k < 8; ++k) g.src[k] = row + (first + (k < lanes ? k : 0)) * kFullCellRowBytes;
  return g;
}

// Folds 64 bytes of each of the group's cells into acc.
__attribute__((target("avx512f,avx512dq"))) inline __m512i fold_avx512_chunk(const Avx512Group& g,
                                                                              uint32_t off,
                                                                              __m512i acc) {
  const __m512i prime = _mm512_set1_epi64(int64_t(kFnvPrime));
  const __m512i lo_pairs = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
  const __m512i hi_pairs = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
  __m512i v0 = _mm512_loadu_si512(g.src[0] + off), v1 = _mm512_loadu_si512(g.src[1] + off);
  __m512i v2 = _mm512_loadu_si512(g.src[2] + off), v3 = _mm512_loadu_si512(g.src[3] + off);
  __m512i v4 = _mm512_loadu_si512(g.src[4] + off), v5 = _mm512_loadu_si512(g.src[5] + off);
  __m512i v6 = _mm512_loadu_si512(g.src[6] + off), v7 = _mm512_loadu_si512(g.src[7] + off);
  // Pairs of cells: a0 holds words 0,2,4,6 of cells 0,1; a1 words 1,3,5,7.
  __m512i a0 = _mm512_unpacklo_epi64(v0, v1), a1 = _mm512_unpackhi_epi64(v0, v1);
  __m512i a2 = _mm512_unpacklo_epi64(v2, v3), a3 = _mm512_unpackhi_epi64(v2, v3);
  __m512i a4 = _mm512_unpacklo_epi64(v4, v5), a5 = _mm512_unpackhi_epi64(v4, v5);
  __m512i a6 = _mm512_unpacklo_epi64(v6, v7), a7 = _mm512_unpackhi_epi64(v6, v7);
  // Quads of cells: b0 words 0 and 4 of cells 0-3, b1 words 2 and 6, ...
  __m512i b0 = _mm512_permutex2var_epi64(a0, lo_pairs, a2);
  __m512i b1 = _mm512_permutex2var_epi64(a0, hi_pairs, a2);
  __m512i b2 = _mm512_permutex2var_epi64(a1, lo_pairs, a3);
  __m512i b3 = _mm512_permutex2var_epi64(a1, hi_pairs, a3);
  __m512i b4 = _mm512_permutex2var_epi64(a4, lo_pairs, a6);
  __m512i b5 = _mm512_permutex2var_epi64(a4, hi_pairs, a6);
  __m512i b6 = _mm512_permutex2var_epi64(a5, lo_pairs, a7);
  __m512i b7 = _mm512_permutex2var_epi64(a5, hi_pairs, a7);
  // Word i of cells 0-7, folded in word order.
  acc = _mm512_mullo_epi64(_mm512_xor_si512(acc, _mm512_shuffle_i64x2(b0, b4, 0x44)), prime);
  acc = _mm512_mullo_epi64(_mm512_xor_si512(acc, _mm512_shuffle_i64x2(b2, b6, 0x44)), prime);
  acc = _mm512_mullo_epi64(_mm512_xor_si512(acc, _mm512_shuffle_i64x2(b1, b5, 0x44)), prime);
  acc = _mm512_mullo_epi64(_mm512_xor_si512(acc, _mm512_shuffle_i64x2(b3, b7, 0x44)), prime);
  acc = _mm512_mullo_epi64(_mm512_xor_si512(acc, _mm512_shuffle_i64x2(b0, b4, 0xEE)), prime);
  acc = _mm512_mullo_epi64(_mm512_xor_si512(acc, _mm512_shuffle_i64x2(b2, b6, 0xEE)), prime);
  acc = _mm512_mullo_epi64(_mm512_xor_si512(acc, _mm512_shuffle_i64x2(b1, b5, 0xEE)), prime);
  acc = _mm512_mullo_epi64(_mm512_xor_si512(acc, _mm512_shuffle_i64x2(b3, b7, 0xEE)), prime);
  return acc;
}

// Two groups (16 cells) at a time so that their multiply chains overlap.
__attribute__((target("avx512f,avx512dq"))) void fold_cells_avx512(const uint8_t* row,
                                                                   uint64_t* h,
                                                                   uint32_t cells) {
  uint32_t c = 0;
  for (; c + 8 < cells; c += 16) {
    Avx512Group g0 = avx512_group(row, c, cells), g1 = avx512_group(row, c + 8, cells);
    __m512i acc0 = _mm512_loadu_si512(h + c);
    __m512i acc1 = _mm512_maskz_loadu_epi64(g1.mask, h + c + 8);
    for (uint32_t off = 0; off < kFullCellRowBytes; off += 64) {
      acc0 = fold_avx512_chunk(g0, off, acc0);
      acc1 = fold_avx512_chunk(g1, off, acc1);
    }
    _mm512_storeu_si512(h + c, acc0);
    _mm512_mask_storeu_epi64(h + c + 8, g1.mask, acc1);
  }
  if (c < cells) {
    Avx512Group g = avx512_group(row, c, cells);
    __m512i acc = _mm512_maskz_loadu_epi64(g.mask, h + c);
    for (uint32_t off = 0; off < kFullCellRowBytes; off += 64) acc = fold_avx512_chunk(g, off, acc);
    _mm512_mask_storeu_epi64(h + c, g.mask, acc);
  }
}

#pragma GCC diagnostic pop
#endif

// A plain array, never destroyed: nothing that scans late during exit can
// find it gone.
struct KernelTable {
  FoldKernel kernels[3];
  size_t count = 0;
  void push_back(FoldKernel k) { kernels[count++] = k; }
};

KernelTable detect() {
  KernelTable kernels;
#ifdef PALOMIR_HAVE_X86_KERNELS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) {
    kernels.push_back({"avx512", fold_cells_avx512});
  }
  if (__builtin_cpu_supports("avx2")) kernels.push_back({"avx2", fold_cells_avx2});
#endif
  kernels.push_back({"scalar", fold_cells_scalar});
  return kernels;
}

}  // namespace

std::span<const FoldKernel> fold_kernels() {
  static const KernelTable table = detect();
  return {table.kernels, table.count};
}

}  // namespace palomir::stream::detail
