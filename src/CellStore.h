// Storing a run of equal cells, shared by the decoders of both formats: 16
// cells at a time, 16-bit cells in two vector stores, floats in four.
#ifndef MIZOREL_CELLSTORE_H
#define MIZOREL_CELLSTORE_H

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

constexpr std::size_t kStoreCells = 16;

// Stores value into to[0..kStoreCells).
inline void store16(std::int16_t *to, std::int16_t value) {
#if defined(__SSE2__)
    // Broadcast from a 32-bit pair: on 32-bit x86 a 16-bit value is moved to
    // the vector unit through memory, and a 16-bit store read back as 32 bits
    // stalls (it took most of the decoder's time there).
    const std::uint32_t pair = static_cast<std::uint16_t>(value) * 0x10001u;
    const __m128i v = _mm_set1_epi32(static_cast<int>(pair));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), v);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 8), v);
#else
    for (std::size_t i = 0; i < kStoreCells; ++i) to[i] = value;
#endif
}

// Stores value into to[0..kStoreCells).
inline void store16(float *to, float value) {
#if defined(__SSE2__)
    const __m128 v = _mm_set1_ps(value);
    for (std::size_t i = 0; i < kStoreCells; i += 4) _mm_storeu_ps(to + i, v);
#else
    for (std::size_t i = 0; i < kStoreCells; ++i) to[i] = value;
#endif
}

#endif
