// The fixed 512-point FFT: tables built once, the transform on the shared split-complex kernel.
#include "effects/fft.h"

#include <cmath>
#include <xmmintrin.h>

namespace velto {

namespace {

constexpr int kBits = 9;

} // namespace

FixedFft::FixedFft() : kernel_(kBits) {
  for (int i = 0; i < kSize; ++i) {
    int reversed = 0;
    for (int b = 0; b < kBits; ++b) reversed |= ((i >> b) & 1) << (kBits - 1 - b);
    bitReverse[i] = static_cast<uint16_t>(reversed);
  }
  for (int k = 0; k < kSize / 2; ++k) {
    const float angle = static_cast<float>(k) * -6.2831855f * (1.0f / 512.0f);
    twiddle[k] = {std::cos(angle), std::sin(angle)};
  }
}

void FixedFft::run(std::complex<float>* data, bool inverse) const {
  // Split copies on the stack keep run() free of shared state; the bit-reversal permutation and
  // the inverse's scale ride along with the copy back.
  alignas(16) float re[kSize];
  alignas(16) float im[kSize];
  float* x = reinterpret_cast<float*>(data); // std::complex<float> is two adjacent floats
  for (int i = 0; i < kSize; i += 4) {
    const __m128 lo = _mm_loadu_ps(x + 2 * i);
    const __m128 hi = _mm_loadu_ps(x + 2 * i + 4);
    _mm_store_ps(re + i, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_store_ps(im + i, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  kernel_.transform(re, im, kBits, inverse);
  const float scale = inverse ? 0.001953125f : 1.0f;
  for (int i = 0; i < kSize; ++i) {
    const int from = bitReverse[i];
    x[2 * i] = re[from] * scale;
    x[2 * i + 1] = im[from] * scale;
  }
}

} // namespace velto
