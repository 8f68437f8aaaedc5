// Level values made float values of their quantity: the rule of
// readerCellValue, eight cells a step with SSE2.
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Reader.h"

namespace {

// 10^d as the double nearest to it (exact up to 10^22), d < 0 as -d;
// infinity from 10^309 on, reached without the rest of the loop.
double powerOfTen(std::int32_t d) {
    double p = 1;
    for (std::int32_t k = 0; k < (d < 0 ? -d : d) && p <= std::numeric_limits<double>::max(); ++k) p *= 10;
    return p;
}

enum class ValueRule { kPlain, kDeclared, kDivided, kMultiplied };

#if defined(__SSE2__)
// Four cells (int32 lanes) as values by the rule, NaN where negative.
template <ValueRule rule>
__m128 valuesOfFour(__m128i cells, __m128d factor, __m128d offset) {
    __m128 values;
    if constexpr (rule == ValueRule::kPlain) {
        values = _mm_cvtepi32_ps(cells);
    } else {
        __m128d low = _mm_cvtepi32_pd(cells);
        __m128d high = _mm_cvtepi32_pd(_mm_shuffle_epi32(cells, _MM_SHUFFLE(1, 0, 3, 2)));
        if constexpr (rule == ValueRule::kDeclared) {
            low = _mm_add_pd(_mm_mul_pd(low, factor), offset);
            high = _mm_add_pd(_mm_mul_pd(high, factor), offset);
        } else if constexpr (rule == ValueRule::kDivided) {
            low = _mm_div_pd(low, factor);
            high = _mm_div_pd(high, factor);
        } else {
            low = _mm_mul_pd(low, factor);
            high = _mm_mul_pd(high, factor);
        }
        values = _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
    }
    const __m128 missing = _mm_castsi128_ps(_mm_cmplt_epi32(cells, _mm_setzero_si128()));
    const __m128 nan = _mm_set1_ps(std::numeric_limits<float>::quiet_NaN());
    return _mm_or_ps(_mm_andnot_ps(missing, values), _mm_and_ps(missing, nan));
}

// Eight cells a step, each step's cells loaded before its values are
// stored; returns the cells done.
template <ValueRule rule>
std::size_t valuesOfEights(const std::int16_t *cells, std::size_t count, double factor, double offset,
                           float *out) {
    const __m128d factors = _mm_set1_pd(factor), offsets = _mm_set1_pd(offset);
    std::size_t c = 0;
    for (; c + 8 <= count; c += 8) {
        const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cells + c));
        const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(eight, eight), 16);
        const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(eight, eight), 16);
        _mm_storeu_ps(out + c, valuesOfFour<rule>(low, factors, offsets));
        _mm_storeu_ps(out + c + 4, valuesOfFour<rule>(high, factors, offsets));
    }
    return c;
}
#endif

}  // namespace

float readerCellValue(std::int16_t cell, std::int32_t decimalScale, const ReaderValueRule &rule) {
    if (cell < 0) return std::numeric_limits<float>::quiet_NaN();
    const double v = cell;
    if (rule.declared) return static_cast<float>(v * rule.scale + rule.offset);
    const double power = powerOfTen(decimalScale);
    return static_cast<float>(decimalScale >= 0 ? v / power : v * power);
}

void readerCellValues(const std::int16_t *cells, std::size_t count, std::int32_t decimalScale,
                      const ReaderValueRule &rule, float *out) {
    std::size_t done = 0;
#if defined(__SSE2__)
    const double power = powerOfTen(decimalScale);
    if (rule.declared)
        done = valuesOfEights<ValueRule::kDeclared>(cells, count, rule.scale, rule.offset, out);
    else if (decimalScale == 0)
        done = valuesOfEights<ValueRule::kPlain>(cells, count, 1.0, 0.0, out);
    else if (decimalScale > 0)
        done = valuesOfEights<ValueRule::kDivided>(cells, count, power, 0.0, out);
    else
        done = valuesOfEights<ValueRule::kMultiplied>(cells, count, power, 0.0, out);
#endif
    // Through memcpy: the cells and the values may share memory.
    for (std::size_t c = done; c < count; ++c) {
        std::int16_t cell;
        std::memcpy(&cell, cells + c, sizeof cell);
        const float value = readerCellValue(cell, decimalScale, rule);
        std::memcpy(out + c, &value, sizeof value);
    }
}
