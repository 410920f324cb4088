// The kernels that have an AVX form (simd_avx.cpp): called only while
// simd::avx_path() holds. Each does exactly what its plain and SSE2 forms
// do (see bank_kernels.h, cascade_kernels.h and convolver_kernels.h).
#pragma once

#include "convolver.h"
#include "dynamics.h"
#include "filters.h"

struct CascadeLanes;
struct LimiterLaneSettings;
enum class PeakPass : int;
struct ConvolverFftTables;

void biquad_bank_run_avx(BiquadBank& bank, float* samples, int frames, int stride);
void convolver_multiply_avx(const ConvolverState& state, const ConvolverFilters& filters, ConvolverSpectrum (&sums)[2]);
void convolver_multiply_twice_avx(const ConvolverState& state, const ConvolverFilters& filters,
                                  ConvolverSpectrum (&earlier)[2], ConvolverSpectrum (&later)[2]);
void convolver_direct_avx(const ConvolverState& state, const ConvolverFilters& filters, int first,
                          const double (*tail)[2], double* pairs, int groups);
void convolver_window_spectra_avx(const ConvolverFftTables& tables, const double (*window)[2], ConvolverSpectrum& first,
                                  ConvolverSpectrum& second);
void convolver_inverse_avx(const ConvolverFftTables& tables, const ConvolverSpectrum& one, const ConvolverSpectrum& two,
                           double (*out)[2]);
// The limiters side by side (limiter_kernels.h), from the lanes' settings as
// limiter_process_lanes gathers them.
void limiter_lanes_run_avx(LimiterLanes& lanes, LimiterLaneSettings& settings, float* samples, const float* side,
                           int frames, int channels, float* smallest);
void peaking_cascade_run_avx(CascadeLanes& lanes, float* samples, int frames);
// The meters' pass over an interleaved block (meter_kernels.h).
void peaks_avx(const float* samples, float* cleaned, int frames, int channels, PeakPass pass, float peaks[2]);
