/*
 * Adds doubles in the same order as numpy's float sum reduction, so the rounding follows it:
 * values are summed in blocks of 8192, each block pairwise, and the block sums are added in turn.
 */
#include "qv/numpy_sum.hpp"

#include <algorithm>

namespace qv {

double pairwise_sum(const double* a, size_t n, double zero) {
  if (n < 8) {
    double sum = zero;
    for (size_t i = 0; i < n; ++i) sum += a[i];
    return sum;
  }
  if (n <= 128) {
    double r[8];
    for (size_t j = 0; j < 8; ++j) r[j] = a[j];
    size_t i = 8;
    // Eight running sums over whole groups of eight; the leftover tail (n % 8 values) is added
    // after the tree sum.
    for (; i < n - (n % 8); i += 8)
      for (size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += a[i];
    return sum;
  }
  size_t half = n / 2;
  // Rounding the split down to a multiple of 8 keeps groups aligned; for example n = 200 splits
  // into 96 and 104.
  half -= half % 8;
  return pairwise_sum(a, half, zero) + pairwise_sum(a + half, n - half, zero);
}

double numpy_sum(const double* values, size_t n) {
  constexpr size_t kBlock = 8192;  // numpy's buffer size: a reduction sums block by block
  double sum = 0.;
  for (size_t start = 0; start < n; start += kBlock) sum += pairwise_sum(values + start, std::min(kBlock, n - start));
  return sum;
}

}  // namespace qv
