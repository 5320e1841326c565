// The split-complex power-of-two FFT kernel behind both the vector-library stand-in's set-ups and
// the fixed 512-point FFT: radix-4 decimation in frequency (one radix-2 stage first when log2n is
// odd) with SSE butterflies on twiddle tables laid out contiguously per span. The transform leaves
// its output in bit-reversed order, so that a caller copying the data out anyway can fold the
// permutation into that copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::dsp {

class FftKernel {
public:
  // Control side: allocates the tables for every size up to 2^maxLog2n (1..20).
  explicit FftKernel(int maxLog2n);

  int maxLog2n() const { return maxLog2n_; }

  // Unscaled transform of 2^log2n points (1 <= log2n <= maxLog2n), e^(-2 pi i k n / N) forward
  // and e^(+...) inverse; the result lands at bit-reversed indices. Allocation- and lock-free.
  void transform(float* re, float* im, int log2n, bool inverse) const;
  // Whether the stages of eight butterflies and more run on AVX2 (the output is the same either
  // way); on by default where the processor has it.
  bool wideStages() const { return wide_; }
  void setWideStages(bool wide) { wide_ = wide && __builtin_cpu_supports("avx2"); }
  // Puts a transform's bit-reversed output into natural order, in place.
  void reorder(float* re, float* im, int log2n) const;

  // Radix-2 twiddles of span 2^log2Span: cos(2 pi j / span) and -sin(2 pi j / span), j < span / 2.
  const float* cosines(int log2Span) const { return twiddles_.data() + radix2_[log2Span]; }
  const float* negativeSines(int log2Span) const {
    return cosines(log2Span) + (1u << log2Span) / 2;
  }

private:
  template <bool inverse>
  void run(float* re, float* im, int log2n) const;

  int maxLog2n_;
  bool wide_ = false;
  std::vector<float> twiddles_;
  std::vector<size_t> radix2_; // per log2 span: cos[span/2], -sin[span/2]
  std::vector<size_t> radix4_; // per log2 span: W^j, W^2j, W^3j as re/im pairs of span/4 each
  // Per size, the index pairs (i, reversed i) with i < reversed i: the permutation as a list of
  // swaps, without a data-dependent branch per index.
  std::vector<uint32_t> swaps_;
  std::vector<size_t> swapOffsets_; // per log2n: first pair; the next size's entry ends the list
};

} // namespace platform::dsp
