// Every fold kernel this CPU can run gives the chains of the definition.
#include "stream/fingerprint.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace palomir::stream::detail;

TEST(FoldKernels, PortableKernelIsLast) {
  auto kernels = fold_kernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_STREQ(kernels.back().name, "scalar");
  EXPECT_EQ(best_fold_kernel().fold_cells, kernels.front().fold_cells);
}

TEST(FoldKernels, MatchPlainChainsForAnyCellCount) {
  std::mt19937_64 rng(99);
  for (const auto& kernel : fold_kernels()) {
    SCOPED_TRACE(kernel.name);
    for (uint32_t cells : {1u, 2u, 3u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 30u, 31u, 40u}) {
      std::vector<uint8_t> rows(size_t(cells) * 256 * 4);
      for (auto& b : rows) b = uint8_t(rng());
      std::vector<uint64_t> got(cells + 8, 0x1111), want(cells);
      for (uint32_t k = 0; k < cells; ++k) got[k] = want[k] = kFnvBasis ^ rng();
      for (int r = 0; r < 4; ++r) {
        const uint8_t* row = rows.data() + size_t(r) * cells * 256;
        kernel.fold_cells(row, got.data(), cells);
        for (uint32_t k = 0; k < cells; ++k) {
          for (int w = 0; w < 32; ++w) {
            uint64_t v = 0;
            for (int b = 0; b < 8; ++b) v |= uint64_t(row[k * 256 + w * 8 + b]) << (8 * b);
            want[k] = (want[k] ^ v) * 1099511628211ull;
          }
        }
      }
      for (uint32_t k = 0; k < cells; ++k) ASSERT_EQ(got[k], want[k]) << cells << " cells, cell " << k;
      for (uint32_t k = cells; k < cells + 8; ++k) ASSERT_EQ(got[k], 0x1111u) << "wrote past the cells";
    }
  }
}
