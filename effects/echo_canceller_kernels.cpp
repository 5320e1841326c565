// One body per loop over GCC vector types of four or eight floats; the eight-float bodies are
// inlined into functions built for AVX2 and chosen at run time.
#include "effects/echo_canceller_kernels.h"

namespace velto::aecsimd {

namespace {

// The vector of W floats and its unaligned twin; kept as members, since a template argument
// would drop the alignment attribute.
template <int W>
struct Vec;
// Each specialisation gives a width W two types: V, a vector of W floats at its natural alignment,
// and U, the same vector aligned to a single float so it can be loaded from or stored to any float
// address.
template <>
struct Vec<4> {
  typedef float V __attribute__((vector_size(16)));
  typedef float U __attribute__((vector_size(16), aligned(4)));
};
template <>
struct Vec<8> {
  typedef float V __attribute__((vector_size(32)));
  typedef float U __attribute__((vector_size(32), aligned(4)));
};

// 128 divides evenly by 4, 8 and 16, so the vector loops cover bins 0..127 with no remainder and
// only bin 128 needs scalar code in each body.
constexpr int kEven = kBins - 1; // 128 bins in vectors, the last one alone

// Unaligned access as expressions: a helper returning an eight-float vector would change the
// calling convention of the code built without AVX.
#define VELTO_LOAD(p) (*reinterpret_cast<const U*>(p))
// Both macros name U, so every body that uses them must declare its own typedef U for its width.
#define VELTO_STORE(p, v) (*reinterpret_cast<U*>(p) = (v))

// Works through 16 bins at a time. For each group it adds up all 64 partitions in registers and
// then stores the group once, so 8 passes (k = 0, 16, ..., 112) each write their 16 outputs a
// single time. Partition p's weights multiply the history row slots[p]. Each bin sums its
// partitions in order 0..63 at either width.
template <int W>
[[gnu::always_inline]] inline void filterSumBody(Rows wr, Rows wi, Rows xr, Rows xi,
                                                 const int* slots, float* yr, float* yi) {
  typedef typename Vec<W>::V V;
  typedef typename Vec<W>::U U;
  constexpr int kLanes = W;
  constexpr int kSpan = 16; // bins per pass, their sums held in registers
  // With W = 4 this gives four accumulators per component; with W = 8 it gives two.
  constexpr int kParts = kSpan / kLanes;
  for (int k = 0; k < kEven; k += kSpan) {
    V r[kParts] = {}, i[kParts] = {};
    for (int p = 0; p < kPartitions; ++p) {
      const float* x = xr[slots[p]] + k;
      const float* y = xi[slots[p]] + k;
#pragma GCC unroll 4
      for (int j = 0; j < kParts; ++j) {
        const V a = VELTO_LOAD(wr[p] + k + j * kLanes), b = VELTO_LOAD(wi[p] + k + j * kLanes);
        const V c = VELTO_LOAD(x + j * kLanes), d = VELTO_LOAD(y + j * kLanes);
        // Complex product (a + ib)(c + id): the real part is ac − bd and the imaginary part is ad
        // + bc.
        r[j] = r[j] + (a * c - b * d);
        i[j] = i[j] + (a * d + b * c);
      }
    }
#pragma GCC unroll 4
    for (int j = 0; j < kParts; ++j) {
      VELTO_STORE(yr + k + j * kLanes, r[j]);
      VELTO_STORE(yi + k + j * kLanes, i[j]);
    }
  }
  // Bin 128 is summed alone, over the same partition order as the vector bins.
  float r = 0.0f, i = 0.0f;
  for (int p = 0; p < kPartitions; ++p) {
    const float a = wr[p][kEven], b = wi[p][kEven], c = xr[slots[p]][kEven],
                d = xi[slots[p]][kEven];
    r += a * c - b * d;
    i += a * d + b * c;
  }
  yr[kEven] = r;
  yi[kEven] = i;
}

// Computes z = x − a·p per bin with a complex product and keeps z in zr, zi. It then adds
// share·u·|z|² into d, so repeated calls build up d across partitions.
template <int W>
[[gnu::always_inline]] inline void
directionPowerBody(const float* ar, const float* ai, const float* xr, const float* xi,
                   const float* pr, const float* pi, float share, const float* u, float* d,
                   float* zr, float* zi) {
  typedef typename Vec<W>::V V;
  typedef typename Vec<W>::U U;
  constexpr int kLanes = W;
  // Adding a scalar to a zero vector broadcasts it to every lane.
  const V s = V{} + share;
  for (int k = 0; k < kEven; k += kLanes) {
    const V a0 = VELTO_LOAD(ar + k), a1 = VELTO_LOAD(ai + k);
    const V p0 = VELTO_LOAD(pr + k), p1 = VELTO_LOAD(pi + k);
    const V z0 = VELTO_LOAD(xr + k) - (a0 * p0 - a1 * p1);
    const V z1 = VELTO_LOAD(xi + k) - (a0 * p1 + a1 * p0);
    VELTO_STORE(zr + k, z0);
    VELTO_STORE(zi + k, z1);
    VELTO_STORE(d + k, VELTO_LOAD(d + k) + s * VELTO_LOAD(u + k) * (z0 * z0 + z1 * z1));
  }
  constexpr int k = kEven;
  zr[k] = xr[k] - (ar[k] * pr[k] - ai[k] * pi[k]);
  zi[k] = xi[k] - (ar[k] * pi[k] + ai[k] * pr[k]);
  d[k] += share * u[k] * (zr[k] * zr[k] + zi[k] * zi[k]);
}

// Adds the same share·u·|z|² as directionPowerBody, but from a z stored earlier, so the complex
// product is not recomputed.
template <int W>
[[gnu::always_inline]] inline void keptDirectionPowerBody(const float* zr, const float* zi,
                                                          float share, const float* u, float* d) {
  typedef typename Vec<W>::V V;
  typedef typename Vec<W>::U U;
  constexpr int kLanes = W;
  const V s = V{} + share;
  for (int k = 0; k < kEven; k += kLanes) {
    const V z0 = VELTO_LOAD(zr + k), z1 = VELTO_LOAD(zi + k);
    VELTO_STORE(d + k, VELTO_LOAD(d + k) + s * VELTO_LOAD(u + k) * (z0 * z0 + z1 * z1));
  }
  constexpr int k = kEven;
  d[k] += share * u[k] * (zr[k] * zr[k] + zi[k] * zi[k]);
}

// Moves one partition's weights by share·u·g·conj(z), where (g0 + ig1)(z0 − iz1) = g0z0 + g1z1 +
// i(g1z0 − g0z1). It then updates u from its value before the step and from the new weight power,
// and returns the partition's total |w|².
template <int W>
[[gnu::always_inline]] inline float
updatePartitionBody(float share, const float* gr, const float* gi, const float* h, const float* zr,
                    const float* zi, float drift, float least, float* wr, float* wi, float* u) {
  typedef typename Vec<W>::V V;
  typedef typename Vec<W>::U U;
  constexpr int kLanes = W;
  // Keeps the power in eight lanes at either width: two 4-float accumulators or one 8-float one.
  // In both cases lane j holds bins k + j, so the partial sums match lane for lane.
  constexpr int kParts = 8 / kLanes; // the power in eight lanes whatever the width
  const V s = V{} + share, vDrift = V{} + drift, vLeast = V{} + least;
  V power[kParts] = {};
  // Steps 8 bins at a time whatever the width, so the inner loop runs twice for W = 4 and once for
  // W = 8.
  for (int k = 0; k < kEven; k += 8) {
#pragma GCC unroll 4
    for (int j = 0; j < kParts; ++j) {
      const int b = k + j * kLanes;
      const V uk = VELTO_LOAD(u + b);
      const V su = s * uk;
      const V g0 = VELTO_LOAD(gr + b), g1 = VELTO_LOAD(gi + b);
      const V z0 = VELTO_LOAD(zr + b), z1 = VELTO_LOAD(zi + b);
      const V z2 = z0 * z0 + z1 * z1;
      const V re = VELTO_LOAD(wr + b) + su * (g0 * z0 + g1 * z1);
      const V im = VELTO_LOAD(wi + b) + su * (g1 * z0 - g0 * z1);
      VELTO_STORE(wr + b, re);
      VELTO_STORE(wi + b, im);
      const V w2 = re * re + im * im;
      const V fall = VELTO_LOAD(h + b) * su * uk * z2;
      // The fall is computed from uk, the value read before this step. The regain uses w2, the
      // power of the weights just written.
      VELTO_STORE(u + b, uk - fall + vDrift * w2 + vLeast);
      power[j] = power[j] + w2;
    }
  }
  constexpr int k = kEven;
  const float z2 = zr[k] * zr[k] + zi[k] * zi[k];
  const float su = share * u[k];
  wr[k] += su * (gr[k] * zr[k] + gi[k] * zi[k]);
  wi[k] += su * (gi[k] * zr[k] - gr[k] * zi[k]);
  const float w2 = wr[k] * wr[k] + wi[k] * wi[k];
  u[k] = u[k] - h[k] * su * u[k] * z2 + drift * w2 + least;
  // The lanes are spilled and added in a fixed pairing ((0+4)+(1+5)) + ((2+6)+(3+7)), with bin 128
  // added last, so both widths round identically.
  float lanes[8];
#pragma GCC unroll 4
  for (int j = 0; j < kParts; ++j) VELTO_STORE(lanes + j * kLanes, power[j]);
  const float t0 = lanes[0] + lanes[4], t1 = lanes[1] + lanes[5];
  const float t2 = lanes[2] + lanes[6], t3 = lanes[3] + lanes[7];
  return (t0 + t1) + (t2 + t3) + w2;
}

template <int W>
[[gnu::always_inline]] inline void
crossSpectrumBody(float a, float b, float weight, const float* er, const float* ei, const float* xr,
                  const float* xi, float* cr, float* ci, float* group) {
  typedef typename Vec<W>::V V;
  typedef typename Vec<W>::U U;
  constexpr int kLanes = W;
  const V va = V{} + a, vb = V{} + b, vw = V{} + weight;
  for (int k = 0; k < kEven; k += kLanes) {
    const V e0 = VELTO_LOAD(er + k), e1 = VELTO_LOAD(ei + k);
    const V x0 = VELTO_LOAD(xr + k), x1 = VELTO_LOAD(xi + k);
    const V c0 = va * VELTO_LOAD(cr + k) + vb * (e0 * x0 + e1 * x1);
    const V c1 = va * VELTO_LOAD(ci + k) + vb * (e1 * x0 - e0 * x1);
    VELTO_STORE(cr + k, c0);
    VELTO_STORE(ci + k, c1);
    VELTO_STORE(group + k, VELTO_LOAD(group + k) + vw * (c0 * c0 + c1 * c1));
  }
  constexpr int k = kEven;
  cr[k] = a * cr[k] + b * (er[k] * xr[k] + ei[k] * xi[k]);
  ci[k] = a * ci[k] + b * (ei[k] * xr[k] - er[k] * xi[k]);
  group[k] += weight * (cr[k] * cr[k] + ci[k] * ci[k]);
}

#undef VELTO_LOAD
#undef VELTO_STORE

// The SSE versions are compiled for the baseline target with the bodies inlined at width 4.
void filterSumSse(Rows wr, Rows wi, Rows xr, Rows xi, const int* slots, float* yr, float* yi) {
  filterSumBody<4>(wr, wi, xr, xi, slots, yr, yi);
}

void directionPowerSse(const float* ar, const float* ai, const float* xr, const float* xi,
                       const float* pr, const float* pi, float share, const float* u, float* d,
                       float* zr, float* zi) {
  directionPowerBody<4>(ar, ai, xr, xi, pr, pi, share, u, d, zr, zi);
}

void keptDirectionPowerSse(const float* zr, const float* zi, float share, const float* u,
                           float* d) {
  keptDirectionPowerBody<4>(zr, zi, share, u, d);
}

float updatePartitionSse(float share, const float* gr, const float* gi, const float* h,
                         const float* zr, const float* zi, float drift, float least, float* wr,
                         float* wi, float* u) {
  return updatePartitionBody<4>(share, gr, gi, h, zr, zi, drift, least, wr, wi, u);
}

// target("avx2") lets only this function use 32-byte registers. A caller must reach it through a
// table chosen after the processor check.
[[gnu::target("avx2")]] void filterSumAvx2(Rows wr, Rows wi, Rows xr, Rows xi, const int* slots,
                                           float* yr, float* yi) {
  filterSumBody<8>(wr, wi, xr, xi, slots, yr, yi);
}

[[gnu::target("avx2")]] void directionPowerAvx2(const float* ar, const float* ai, const float* xr,
                                                const float* xi, const float* pr, const float* pi,
                                                float share, const float* u, float* d, float* zr,
                                                float* zi) {
  directionPowerBody<8>(ar, ai, xr, xi, pr, pi, share, u, d, zr, zi);
}

[[gnu::target("avx2")]] void keptDirectionPowerAvx2(const float* zr, const float* zi, float share,
                                                    const float* u, float* d) {
  keptDirectionPowerBody<8>(zr, zi, share, u, d);
}

[[gnu::target("avx2")]] float updatePartitionAvx2(float share, const float* gr, const float* gi,
                                                  const float* h, const float* zr, const float* zi,
                                                  float drift, float least, float* wr, float* wi,
                                                  float* u) {
  return updatePartitionBody<8>(share, gr, gi, h, zr, zi, drift, least, wr, wi, u);
}

void crossSpectrumSse(float a, float b, float weight, const float* er, const float* ei,
                      const float* xr, const float* xi, float* cr, float* ci, float* group) {
  crossSpectrumBody<4>(a, b, weight, er, ei, xr, xi, cr, ci, group);
}

[[gnu::target("avx2")]] void crossSpectrumAvx2(float a, float b, float weight, const float* er,
                                               const float* ei, const float* xr, const float* xi,
                                               float* cr, float* ci, float* group) {
  crossSpectrumBody<8>(a, b, weight, er, ei, xr, xi, cr, ci, group);
}

// The entries follow the order of the fields in Kernels.
constexpr Kernels kSse{filterSumSse, directionPowerSse, keptDirectionPowerSse, crossSpectrumSse,
                       updatePartitionSse};
constexpr Kernels kAvx2{filterSumAvx2, directionPowerAvx2, keptDirectionPowerAvx2,
                        crossSpectrumAvx2, updatePartitionAvx2};

} // namespace

const Kernels& sseKernels() {
  return kSse;
}

const Kernels* avx2Kernels() {
  // Fills in the processor data that __builtin_cpu_supports reads, so the check is valid even when
  // it runs before static initialisation.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &kAvx2 : nullptr;
}

// Uses the AVX2 table where the processor supports it and the SSE table otherwise.
const Kernels& widestKernels() {
  const Kernels* wide = avx2Kernels();
  return wide != nullptr ? *wide : kSse;
}

} // namespace velto::aecsimd
