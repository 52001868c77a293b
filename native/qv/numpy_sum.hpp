// Sums of doubles in numpy's own order.
//
// numpy adds a float64 array pairwise (eight running sums per block of up to
// 128 values, halves above that), and a reduction over a long array does so
// block by block of its buffer size (8,192 values). A sum taken in another
// order differs in the last bits; these give numpy's bits, so a mean or a
// deviation computed in C++ equals the host's.
#pragma once
#include <cstddef>

namespace qv {

// The pairwise sum of `n` values, `zero` being the sum of none (numpy's inner
// loop starts short runs from -0.0 in some builds of the frame library).
double pairwise_sum(const double* values, size_t n, double zero = 0.0);

// `numpy.sum` (`numpy.add.reduce`) of a float64 array of `n` values: 0.0 for none.
double numpy_sum(const double* values, size_t n);

}  // namespace qv
