// The echo canceller's loops over every partition and bin, in SSE and, where the processor has
// it, in AVX2. Both run the same operations per bin in the same order (the weights' power is
// added up in the same eight lanes), so a canceller gives bit-identical output on either.
#pragma once

namespace velto::aecsimd {

constexpr int kBins = 129;
constexpr int kPartitions = 64;

using Rows = const float (*)[kBins];

struct Kernels {
  // y = sum over p of w[p] x[slots[p]] (complex, per bin).
  void (*filterSum)(Rows wr, Rows wi, Rows xr, Rows xi, const int* slots, float* yr, float* yi);
  // d += share u |z|^2 with the direction z = x - a x' (a, x and x' complex, per bin); z is kept
  // in zr, zi for the update (and for a canceller on the same far end).
  void (*directionPower)(const float* ar, const float* ai, const float* xr, const float* xi,
                         const float* pr, const float* pi, float share, const float* u, float* d,
                         float* zr, float* zi);
  // The same from a direction kept before.
  void (*keptDirectionPower)(const float* zr, const float* zi, float share, const float* u,
                             float* d);
  // The error's cross-spectrum with one lag's far-end frame, smoothed (c = a c + b e conj(x)),
  // and its weighted power added into group.
  void (*crossSpectrum)(float a, float b, float weight, const float* er, const float* ei,
                        const float* xr, const float* xi, float* cr, float* ci, float* group);
  // One partition's step along z: w += share u g conj(z); u falls by h share u^2 |z|^2 and
  // regains drift |w|^2 + least. Returns the sum of |w|^2 over the bins.
  float (*updatePartition)(float share, const float* gr, const float* gi, const float* h,
                           const float* zr, const float* zi, float drift, float least, float* wr,
                           float* wi, float* u);
};

const Kernels& sseKernels();
const Kernels* avx2Kernels(); // null where the processor lacks AVX2
const Kernels& widestKernels();

} // namespace velto::aecsimd
