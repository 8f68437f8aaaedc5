// The template 5.200 decoder. Numbers of n bits are read from one unaligned
// 64-bit big-endian load each (n <= 16, so a load always holds a whole
// number); a level starts a run and the run digits after it lengthen it, in
// base L = 2^n - 1 - V from the least significant digit on. A run is handed
// to its consumer once the next level shows that it is complete.
//
// Where the consumer wants none of the cells that 64 numbers describe (the
// cells before, beside and after a window, or between the cells of a
// series), numbers of up to 8 bits are counted 64 at a time: which are
// levels, which levels are damaged and which digit of its run each digit is
// come out as bit masks, the cells as a few sums. A block the masks cannot
// vouch for (a damaged level, a run of more digits than they follow, more
// cells than the grid has, a run the consumer wants) is walked number by
// number instead, which then finds and reports the damage exactly as a walk
// without blocks would: both walks give the same cells and verdicts.
#include "Grib2Unpack.h"

#include <cstring>
#include <initializer_list>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "CellStore.h"
#include "Grib2File.h"

namespace {

inline std::uint64_t load64BigEndian(const std::uint8_t *p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
#if defined(__GNUC__)
    return __builtin_bswap64(v);
#else
    std::uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r = r << 8 | p[i];
    return r;
#endif
}

inline unsigned highestBit(std::uint64_t v) {  // v != 0
#if defined(__GNUC__)
    return 63 - static_cast<unsigned>(__builtin_clzll(v));
#else
    unsigned b = 0;
    while (v >>= 1) ++b;
    return b;
#endif
}

inline unsigned lowestBit(std::uint64_t v) {  // v != 0
#if defined(__GNUC__)
    return static_cast<unsigned>(__builtin_ctzll(v));
#else
    unsigned b = 0;
    while ((v & 1) == 0) {
        v >>= 1;
        ++b;
    }
    return b;
#endif
}

// A run's length saturates here, above any grid the decoder takes, so that a
// digit times a power of L never overflows.
constexpr std::uint64_t kRunCap = std::uint64_t{1} << 47;

// Numbers a block holds, and the most digits after one level that the
// masks follow (a run of more is walked number by number).
constexpr unsigned kBlockNumbers = 64;
constexpr unsigned kBlockDigits = 8;

// What the masks of a block say: bit i for number i.
struct BlockMasks {
    std::uint64_t digits;     // numbers above V
    std::uint64_t badLevels;  // levels above M
    std::uint32_t cells;      // cells of a block of first digits only: levels + the sum of max(x - V - 1, 0)
};

// Masks of 64 numbers of up to 8 bits, one a byte, in plain C++.
inline BlockMasks blockMasksPlain(const std::uint8_t *x, unsigned maxLevel, unsigned nLevels) {
    std::uint64_t digits = 0, bad = 0;
    std::uint32_t sum = 0;
    for (unsigned i = 0; i < kBlockNumbers; ++i) {
        const unsigned v = x[i];
        const bool digit = v > maxLevel;
        digits |= std::uint64_t{digit} << i;
        bad |= std::uint64_t{!digit && v > nLevels} << i;
        sum += digit ? v - maxLevel - 1 : 1;
    }
    return BlockMasks{digits, bad, sum};
}

#if defined(__SSE2__)
// The same with SSE2, 16 numbers a step: max(x - V, 0) and max(x - M, 0) as
// saturating differences, their zeros as masks; max(x - V - 1, 0) summed with
// a 1 for each level (V + 1 fits a byte: V < 2^n - 1).
inline BlockMasks blockMasksSse2(const std::uint8_t *x, unsigned maxLevel, unsigned nLevels) {
    const __m128i v = _mm_set1_epi8(static_cast<char>(maxLevel));
    const __m128i v1 = _mm_set1_epi8(static_cast<char>(maxLevel + 1));
    const __m128i m = _mm_set1_epi8(static_cast<char>(nLevels));
    const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi8(1);
    std::uint64_t levels = 0, inRange = 0;
    __m128i sums = zero;
    for (unsigned q = 0; q < kBlockNumbers / 16; ++q) {
        const __m128i numbers = _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + 16 * q));
        const __m128i isLevel = _mm_cmpeq_epi8(_mm_subs_epu8(numbers, v), zero);
        const __m128i overM = _mm_subs_epu8(numbers, m);
        levels |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(isLevel))} << (16 * q);
        inRange |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(overM, zero)))}
                   << (16 * q);
        sums = _mm_add_epi64(
            sums, _mm_sad_epu8(_mm_add_epi8(_mm_subs_epu8(numbers, v1), _mm_and_si128(isLevel, ones)), zero));
    }
    // The two 64-bit halves through memory: 32-bit x86 moves no 64-bit lane
    // to a register.
    std::uint64_t halves[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(halves), sums);
    return BlockMasks{~levels, levels & ~inRange, static_cast<std::uint32_t>(halves[0] + halves[1])};
}
#endif

template <Grib2UnpackPath kPath>
inline BlockMasks blockMasks(const std::uint8_t *x, unsigned maxLevel, unsigned nLevels) {
#if defined(__SSE2__)
    if constexpr (kPath == Grib2UnpackPath::kSse2 || kPath == Grib2UnpackPath::kAvx2)
        return blockMasksSse2(x, maxLevel, nLevels);
#endif
    return blockMasksPlain(x, maxLevel, nLevels);
}

#if defined(__SSE2__)
// Blocks of 8-bit numbers counted together, where every run has at most two
// digits: a number is a second digit when it and the one before it are
// digits and the one before that a level, a third when all three are
// digits. Adds to `cells` the cells of x[0..64 * blocks) counted as first
// digits (as BlockMasks::cells) and to `seconds` the sum of x - V - 1 over
// second digits (each weighs L - 1 more); false where a third digit or a
// damaged level lies among them. Reads x[-2] and x[-1]: whether the first
// numbers continue the run before.
inline bool countBatchSse2(const std::uint8_t *x, std::size_t blocks, unsigned maxLevel, unsigned nLevels,
                           std::uint64_t &cells, std::uint64_t &seconds) {
    const __m128i v = _mm_set1_epi8(static_cast<char>(maxLevel));
    const __m128i v1 = _mm_set1_epi8(static_cast<char>(maxLevel + 1));
    const __m128i m = _mm_set1_epi8(static_cast<char>(nLevels));
    const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi8(1);
    __m128i sums = zero, secondSums = zero, damage = zero;
    for (std::size_t q = 0; q < blocks * (kBlockNumbers / 16); ++q) {
        const std::uint8_t *p = x + 16 * q;
        const __m128i numbers = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i level0 = _mm_cmpeq_epi8(_mm_subs_epu8(numbers, v), zero);
        const __m128i level1 =
            _mm_cmpeq_epi8(_mm_subs_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p - 1)), v), zero);
        const __m128i level2 =
            _mm_cmpeq_epi8(_mm_subs_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p - 2)), v), zero);
        const __m128i weight = _mm_subs_epu8(numbers, v1);
        const __m128i second = _mm_andnot_si128(_mm_or_si128(level0, level1), level2);
        const __m128i third = _mm_or_si128(_mm_or_si128(level0, level1), level2);  // 0 at a third digit
        damage = _mm_or_si128(damage, _mm_or_si128(_mm_andnot_si128(third, _mm_set1_epi8(-1)),
                                                   _mm_and_si128(level0, _mm_subs_epu8(numbers, m))));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_add_epi8(weight, _mm_and_si128(level0, ones)), zero));
        secondSums = _mm_add_epi64(secondSums, _mm_sad_epu8(_mm_and_si128(weight, second), zero));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(damage, zero)) != 0xFFFF) return false;
    std::uint64_t halves[4];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(halves), sums);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(halves + 2), secondSums);
    cells += halves[0] + halves[1];
    seconds += halves[2] + halves[3];
    return true;
}
#endif

#if defined(__SSE2__) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define MIZOREL_HAVE_AVX2_BATCH 1
// countBatchSse2 with AVX2, 32 numbers a step (a function of its own: code
// for AVX2 is not inlined into code for any processor).
__attribute__((target("avx2"), noinline)) bool countBatchAvx2(const std::uint8_t *x, std::size_t blocks,
                                                              unsigned maxLevel, unsigned nLevels,
                                                              std::uint64_t &cells, std::uint64_t &seconds) {
    const __m256i v = _mm256_set1_epi8(static_cast<char>(maxLevel));
    const __m256i v1 = _mm256_set1_epi8(static_cast<char>(maxLevel + 1));
    const __m256i m = _mm256_set1_epi8(static_cast<char>(nLevels));
    const __m256i zero = _mm256_setzero_si256(), ones = _mm256_set1_epi8(1), all = _mm256_set1_epi8(-1);
    __m256i sums = zero, secondSums = zero, damage = zero;
    for (std::size_t q = 0; q < blocks * (kBlockNumbers / 32); ++q) {
        const std::uint8_t *p = x + 32 * q;
        const __m256i numbers = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i level0 = _mm256_cmpeq_epi8(_mm256_subs_epu8(numbers, v), zero);
        const __m256i level1 = _mm256_cmpeq_epi8(
            _mm256_subs_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p - 1)), v), zero);
        const __m256i level2 = _mm256_cmpeq_epi8(
            _mm256_subs_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p - 2)), v), zero);
        const __m256i weight = _mm256_subs_epu8(numbers, v1);
        const __m256i second = _mm256_andnot_si256(_mm256_or_si256(level0, level1), level2);
        const __m256i third = _mm256_or_si256(_mm256_or_si256(level0, level1), level2);
        damage =
            _mm256_or_si256(damage, _mm256_or_si256(_mm256_andnot_si256(third, all),
                                                    _mm256_and_si256(level0, _mm256_subs_epu8(numbers, m))));
        sums = _mm256_add_epi64(
            sums, _mm256_sad_epu8(_mm256_add_epi8(weight, _mm256_and_si256(level0, ones)), zero));
        secondSums = _mm256_add_epi64(secondSums, _mm256_sad_epu8(_mm256_and_si256(weight, second), zero));
    }
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(damage, zero)) != -1) return false;
    std::uint64_t lanes[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes), sums);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes + 4), secondSums);
    cells += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    seconds += lanes[4] + lanes[5] + lanes[6] + lanes[7];
    return true;
}
#endif

// Blocks a batch counts at once; near a cell wanted, a quarter of that.
constexpr std::size_t kBatchBlocks = 16;

// Where a walk stands: cells of the runs handed over, the run being read
// (0 before the first level), its level and the index of its next digit.
struct WalkState {
    std::uint64_t cells = 0;
    std::uint64_t run = 0;
    std::uint32_t level = 0;
    unsigned digit = 0;
};

// Counts the block of numbers x[0..64) from state `s` into `next`, and says
// whether the masks vouch for it: no damaged level, every digit within
// kBlockDigits of its level, the cells within the grid, and the runs it
// completes (the cells from s.cells to next.cells) none that the consumer
// wants before `wanted`. The run left open at its end is not handed over:
// the walk after the block goes on with it. x[64] and x[65] may be read.
//
// Every digit weighs x - V - 1 once, the second digit of a run L times more,
// the third L^2 times more ...: the chains of digits after each level. Most
// blocks hold at most one second digit, at most two digits before their
// first level (of the run open before the block) and two after their last:
// those are counted without a branch, any other block in a loop.
inline bool countBlock(const std::uint8_t *x, const BlockMasks &b, const WalkState &s, std::uint32_t maxLevel,
                       const std::uint64_t *power, std::uint64_t expected, std::uint64_t wanted,
                       WalkState &next) {
    const std::uint64_t digits = b.digits, levels = ~digits;
    if (b.badLevels != 0 || levels == 0) return false;  // a damaged level, or none
    const std::uint64_t v1 = std::uint64_t{maxLevel} + 1;
    auto weight = [&](unsigned i) { return std::uint64_t{x[i]} - v1; };  // wraps for a level: times 0 then
    const unsigned leading = lowestBit(levels);                          // digits of the open run
    const unsigned last = highestBit(levels);
    const unsigned trailing = kBlockNumbers - 1 - last;  // digits of the run left open
    const std::uint64_t first = digits & (levels << 1);
    const std::uint64_t second = digits & (first << 1);
    const std::uint64_t third = digits & (second << 1);
    std::uint64_t added = b.cells;
    std::uint64_t run = 1;
    if (((second & (second - 1)) | third) == 0 && leading <= 2 && trailing <= 2 &&
        s.digit + leading <= kBlockDigits) {
        const std::uint64_t one = second != 0, lead1 = leading >= 1, lead2 = leading >= 2,
                            trail1 = trailing >= 1, trail2 = trailing >= 2;
        added += one * weight(lowestBit(second | std::uint64_t{1} << 63)) * (power[1] - 1) +
                 lead1 * weight(0) * (power[s.digit] - 1) + lead2 * weight(1) * (power[s.digit + 1] - 1);
        run += trail1 * weight(last + 1) + trail2 * weight(last + 2) * power[1];
    } else {
        if (s.digit + leading > kBlockDigits) return false;
        for (unsigned j = 0; j < leading; ++j) added += weight(j) * (power[s.digit + j] - 1);
        std::uint64_t kth = second;
        for (unsigned k = 1; kth != 0; ++k, kth = digits & (kth << 1)) {
            if (k >= kBlockDigits) return false;
            for (std::uint64_t each = kth; each != 0; each &= each - 1)
                added += weight(lowestBit(each)) * (power[k] - 1);
        }
        for (unsigned j = 0; j < trailing; ++j) run += weight(last + 1 + j) * power[j];
    }
    const std::uint64_t total = s.cells + s.run + added;
    if (total > expected) return false;
    next = WalkState{total - run, run, x[last], trailing};
    return next.cells <= wanted;
}

template <Grib2UnpackPath kPath, typename Consumer>
int unpack(const Grib2Packing &p, Consumer &consumer, Grib2UnpackStop *stop) {
    const std::uint64_t expected = static_cast<std::uint64_t>(p.nx) * static_cast<std::uint64_t>(p.ny);
    const std::uint64_t totalBits = static_cast<std::uint64_t>(p.bytes) * 8;
    const unsigned n = p.bits;
    const std::uint32_t maxLevel = p.maxLevel;
    const std::uint32_t nLevels = p.nLevels;
    const std::uint64_t radix = ((std::uint64_t{1} << n) - 1) - maxLevel;
    // Past 63 for the blocks' reads without a branch, which multiply them by 0.
    std::uint64_t power[64 + kBlockDigits];
    power[0] = 1;
    for (unsigned k = 1; k < 64 + kBlockDigits; ++k)
        power[k] = power[k - 1] > kRunCap / radix ? kRunCap : power[k - 1] * radix;
    const unsigned shift = 64 - n;
    const std::uint8_t *const data = p.data;

    std::uint64_t bit = 0;
    WalkState s;
    std::uint32_t x = 0;
    auto fail = [&](int code) {
        if (stop != nullptr) *stop = Grib2UnpackStop{(bit - n) / n, s.cells, x};
        return code;
    };
    // One number: 0 to go on, else a code. Inlined whatever the consumer:
    // a call per number costs more than the number.
    auto step = [&]() __attribute__((always_inline))->int {
        x = static_cast<std::uint32_t>((load64BigEndian(data + (bit >> 3)) << (bit & 7)) >> shift);
        bit += n;
        if (x <= maxLevel) {
            if (s.run != 0) {
                consumer.put(s.level, s.run);
                s.cells += s.run;
            }
            if (x > nLevels) return fail(GRIB2_BAD_LEVEL);
            if (s.cells == expected) return fail(GRIB2_TOO_MANY_CELLS);
            s.level = x;
            s.run = 1;
            s.digit = 0;
        } else {
            if (s.run == 0) return fail(GRIB2_STARTS_WITH_DIGIT);
            s.run += (x - maxLevel - 1) * power[s.digit];
            s.digit += s.digit < 63;
            if (s.run > expected - s.cells) return fail(GRIB2_TOO_MANY_CELLS);
        }
        return 0;
    };
    // Far from the end: every read is a number. Blocks of 64 numbers where
    // the consumer may skip cells, a block walked number by number where the
    // masks do not vouch for it.
    if constexpr (kPath != Grib2UnpackPath::kScalar && Consumer::kSkips) {
        if (n <= 8) {
            const std::uint64_t blockBits = std::uint64_t{kBlockNumbers} * n;
            std::uint8_t unpacked[kBlockNumbers + 2] = {};
            while (bit + blockBits + 16 <= totalBits) {
                const std::uint64_t wanted = consumer.nextWanted(s.cells);
#if defined(__SSE2__)
                // Far from the next cell wanted: a batch of blocks, counted
                // without the state of each, which every run of at most two
                // digits leaves in the last three numbers.
                if constexpr (kPath == Grib2UnpackPath::kSse2 || kPath == Grib2UnpackPath::kAvx2) {
                    bool counted = false;
                    for (const std::size_t blocks : {kBatchBlocks, kBatchBlocks / 4}) {
                        if (counted || n != 8 || s.run == 0 || bit < 16 || wanted <= s.cells + s.run) break;
                        if (bit + blocks * blockBits + 16 > totalBits) continue;
                        const std::uint8_t *numbers = data + (bit >> 3);
                        std::uint64_t cells = 0, seconds = 0;
                        bool vouched;
#if defined(MIZOREL_HAVE_AVX2_BATCH)
                        if constexpr (kPath == Grib2UnpackPath::kAvx2)
                            vouched = countBatchAvx2(numbers, blocks, maxLevel, nLevels, cells, seconds);
                        else
#endif
                            vouched = countBatchSse2(numbers, blocks, maxLevel, nLevels, cells, seconds);
                        if (!vouched) break;
                        const std::uint64_t total = s.cells + s.run + cells + seconds * (radix - 1);
                        const std::size_t end = blocks * kBlockNumbers;
                        const unsigned trailing = numbers[end - 1] <= maxLevel   ? 0
                                                  : numbers[end - 2] <= maxLevel ? 1
                                                                                 : 2;
                        if (total > wanted || total > expected || numbers[end - 1 - trailing] > maxLevel)
                            continue;
                        const std::size_t last = end - 1 - trailing;
                        std::uint64_t run = 1;
                        if (trailing >= 1) run += numbers[last + 1] - maxLevel - 1;
                        if (trailing == 2) run += (numbers[last + 2] - maxLevel - 1) * radix;
                        s = WalkState{total - run, run, numbers[last], trailing};
                        bit += blocks * blockBits;
                        consumer.skipped(s.cells);
                        counted = true;
                    }
                    if (counted) continue;
                }
#endif
                if (s.run != 0 && wanted > s.cells) {
                    const std::uint8_t *numbers = data + (bit >> 3);
                    if (n != 8) {
                        for (unsigned i = 0; i < kBlockNumbers; ++i) {
                            const std::uint64_t at = bit + std::uint64_t{i} * n;
                            unpacked[i] = static_cast<std::uint8_t>(
                                (load64BigEndian(data + (at >> 3)) << (at & 7)) >> shift);
                        }
                        numbers = unpacked;
                    }
                    const BlockMasks masks = blockMasks<kPath>(numbers, maxLevel, nLevels);
                    WalkState next;
                    if (countBlock(numbers, masks, s, maxLevel, power, expected, wanted, next)) {
                        s = next;
                        bit += blockBits;
                        consumer.skipped(s.cells);
                        continue;
                    }
                }
                for (unsigned i = 0; i < kBlockNumbers; ++i)
                    if (const int code = step()) return code;
            }
        }
    }
    while (bit + 16 <= totalBits)
        if (const int code = step()) return code;
    // In the last octet, bits after a complete field are padding.
    while (bit + n <= totalBits) {
        if (totalBits - bit < 8 && s.cells + s.run == expected) break;
        if (const int code = step()) return code;
    }
    if (s.run != 0) {
        consumer.put(s.level, s.run);
        s.cells += s.run;
    }
    if (s.cells != expected) {
        if (stop != nullptr) *stop = Grib2UnpackStop{bit / n, s.cells, 0};
        return GRIB2_TOO_FEW_CELLS;
    }
    return GRIB2_OK;
}

// Stores value into to[0..n); where room (cells that later runs will store)
// allows, a short run is stored 16 cells wide.
inline void fillCells(std::int16_t *to, std::uint64_t n, std::int16_t value, std::uint64_t room) {
    if (n >= kStoreCells) {
        for (std::uint64_t i = 0; i + kStoreCells < n; i += kStoreCells) store16(to + i, value);
        store16(to + n - kStoreCells, value);
    } else if (room >= kStoreCells) {
        store16(to, value);
    } else {
        for (std::uint64_t i = 0; i < n; ++i) to[i] = value;
    }
}

constexpr std::uint64_t kNoCellWanted = ~std::uint64_t{0};

// Stores a whole grid whose rows lie one after another.
struct GridStore {
    static constexpr bool kSkips = false;
    const std::int16_t *values;
    std::int16_t *out;
    std::uint64_t total;
    std::uint64_t at = 0;
    void put(std::uint32_t level, std::uint64_t length) {
        fillCells(out + at, length, values[level], total - at);
        at += length;
    }
};

// Stores value into to[0..n) and no further: short runs as two overlapping
// stores of 8, 4 or 2 cells.
inline void fillExactly(std::int16_t *to, std::uint64_t n, std::int16_t value) {
    if (n >= kStoreCells) {
        fillCells(to, n, value, n);
        return;
    }
    const std::uint64_t pattern = static_cast<std::uint16_t>(value) * std::uint64_t{0x0001000100010001};
    const auto pair = static_cast<std::uint32_t>(pattern);
    if (n >= 8) {
        std::memcpy(to, &pattern, 8);
        std::memcpy(to + 4, &pattern, 8);
        std::memcpy(to + n - 8, &pattern, 8);
        std::memcpy(to + n - 4, &pattern, 8);
    } else if (n >= 4) {
        std::memcpy(to, &pattern, 8);
        std::memcpy(to + n - 4, &pattern, 8);
    } else if (n >= 2) {
        std::memcpy(to, &pair, 4);
        std::memcpy(to + n - 2, &pair, 4);
    } else if (n == 1) {
        to[0] = value;
    }
}

// Rows ahead of the one being stored whose cells are asked for early, when
// rows lie apart (a tile's rows in a mosaic lie in pages of their own, which
// the processor does not fetch ahead by itself).
constexpr unsigned kRowsAhead = 16;

// Stores a whole grid whose rows lie rowStride cells apart (a tile in its
// place in a mosaic): a run is cut at each row's end, and no store reaches
// past a row's last cell, which may be another tile's.
struct StridedGridStore {
    static constexpr bool kSkips = false;
    const std::int16_t *values;
    std::int16_t *out;
    std::ptrdiff_t rowStride;
    std::uint64_t nx, ny;
    std::uint64_t row = 0, col = 0;
    std::int16_t *rowCells = out;  // of `row`
    void put(std::uint32_t level, std::uint64_t length) {
        const std::int16_t value = values[level];
        const std::uint64_t left = nx - col;
        if (length < left) {
            fillCells(rowCells + col, length, value, left);
            col += length;
            return;
        }
        toNextRows(value, length);
    }
    // A run that reaches its row's end: stored to that end, then on in the
    // rows after. Apart from put, which most runs leave at once.
    __attribute__((noinline)) void toNextRows(std::int16_t value, std::uint64_t length) {
        for (;;) {
            const std::uint64_t take = nx - col;
            if (length < take) break;
            fillExactly(rowCells + col, take, value);
            length -= take;
            nextRow();
        }
        if (length != 0) fillCells(rowCells, length, value, nx);
        col += length;
    }
    // The first rows asked for before the decode starts; nextRow asks for
    // each row after them.
    void prefetchFirstRows() const {
        for (std::uint64_t r = 0; r < kRowsAhead && r < ny; ++r)
            prefetchRow(out + static_cast<std::ptrdiff_t>(r) * rowStride);
    }
    void prefetchRow(const std::int16_t *cells) const {
        const char *bytes = reinterpret_cast<const char *>(cells);
        for (std::uint64_t b = 0; b < nx * sizeof(std::int16_t); b += 64) prefetchForStore(bytes + b);
    }
    void nextRow() {
        ++row;
        col = 0;
        if (row < ny) rowCells += rowStride;
        if (row + kRowsAhead < ny) prefetchRow(rowCells + std::ptrdiff_t{kRowsAhead} * rowStride);
    }
    static void prefetchForStore(const char *at) {
#if defined(__GNUC__)
        __builtin_prefetch(at, 1, 3);
#else
        (void)at;
#endif
    }
};

// Stores the cells of a window: runs before its first row and after its
// last are counted only; within its rows they are walked row by row.
struct WindowStore {
    static constexpr bool kSkips = true;
    const std::int16_t *values;
    std::int16_t *out;
    std::ptrdiff_t rowStride;
    std::uint64_t nx, rowBegin, rowEnd, colBegin, colEnd;
    std::uint64_t at = 0;            // cells of the runs so far
    std::uint64_t row = 0, col = 0;  // of `at`, once it is inside the window's rows
    bool inside = false;
    std::uint64_t first = 0, last = 0;  // the cells of the window's rows
    void put(std::uint32_t level, std::uint64_t length) {
        const std::uint64_t start = at;
        at += length;
        if (at > first && start < last) store(level, start, length);
    }
    // The first cell of the window from cell `from` on.
    std::uint64_t nextWanted(std::uint64_t from) const {
        if (from < first) return first + colBegin;
        if (from >= last) return kNoCellWanted;
        const std::uint64_t r = from / nx, c = from - r * nx;
        if (c < colBegin) return r * nx + colBegin;
        if (c < colEnd) return from;
        return r + 1 < rowEnd ? (r + 1) * nx + colBegin : kNoCellWanted;
    }
    // Runs up to cell `to` went by uncounted: the row and column are found
    // again at the next run stored.
    void skipped(std::uint64_t to) {
        at = to;
        inside = false;
    }
    // The run from cell start within the window's rows: its cells in the
    // window's columns stored, row by row. Apart from put, which most runs
    // leave at once.
    __attribute__((noinline)) void store(std::uint32_t level, std::uint64_t start, std::uint64_t length) {
        if (!inside) {
            const std::uint64_t from = start < first ? first : start;
            length = at - from;
            row = from / nx;
            col = from - row * nx;
            inside = true;
        }
        const std::int16_t value = values[level];
        while (length != 0 && row < rowEnd) {
            const std::uint64_t take = length < nx - col ? length : nx - col;
            const std::uint64_t a = col > colBegin ? col : colBegin;
            const std::uint64_t b = col + take < colEnd ? col + take : colEnd;
            if (a < b)
                fillCells(out + static_cast<std::ptrdiff_t>(row - rowBegin) * rowStride +
                              static_cast<std::ptrdiff_t>(a - colBegin),
                          b - a, value, colEnd - a);
            length -= take;
            col += take;
            if (col == nx) {
                col = 0;
                ++row;
            }
        }
    }
};

// Stores the cells of spans (ascending by their first cell, overlapping
// allowed) one span after another in out.
struct CellsStore {
    static constexpr bool kSkips = true;
    const std::int16_t *values;
    const ReaderCellSpan *spans;
    std::size_t count;
    std::int16_t *out;
    std::uint64_t at = 0;     // the grid cell the next run begins at
    std::size_t span = 0;     // the first span not wholly stored
    std::int64_t stored = 0;  // cells of spans before `span`, in out
    void passSpans(std::uint64_t end) {
        while (span < count && static_cast<std::uint64_t>(spans[span].first + spans[span].count) <= end)
            stored += spans[span++].count;
    }
    void put(std::uint32_t level, std::uint64_t length) {
        const auto begin = static_cast<std::int64_t>(at), end = static_cast<std::int64_t>(at + length);
        at += length;
        if (span < count && spans[span].first < end) {
            const std::int16_t value = values[level];
            // Spans may overlap: each one that meets the run takes its cells.
            std::int64_t offset = stored;
            for (std::size_t k = span; k < count && spans[k].first < end; ++k) {
                const ReaderCellSpan &s = spans[k];
                const std::int64_t from = s.first > begin ? s.first : begin,
                                   to = s.first + s.count < end ? s.first + s.count : end;
                for (std::int64_t c = from; c < to; ++c) out[offset + (c - s.first)] = value;
                offset += s.count;
            }
        }
        passSpans(at);
    }
    std::uint64_t nextWanted(std::uint64_t from) const {
        for (std::size_t k = span; k < count; ++k) {
            const ReaderCellSpan &s = spans[k];
            const auto first = static_cast<std::uint64_t>(s.first);
            if (s.count > 0 && first + static_cast<std::uint64_t>(s.count) > from)
                return first > from ? first : from;
        }
        return kNoCellWanted;
    }
    void skipped(std::uint64_t to) {
        at = to;
        passSpans(at);
    }
};

// Hands runs over in batches, split to fit 16-bit lengths.
struct RunsBatch {
    static constexpr bool kSkips = false;
    ReaderRunsFunction runs;
    void *context;
    static constexpr std::size_t kBatch = 512;
    std::uint8_t levels[kBatch];
    std::uint16_t lengths[kBatch];
    std::size_t count = 0;
    void push(std::uint32_t level, std::uint16_t length) {
        levels[count] = static_cast<std::uint8_t>(level);
        lengths[count] = length;
        if (++count == kBatch) flush();
    }
    void put(std::uint32_t level, std::uint64_t length) {
        for (; length > UINT16_MAX; length -= UINT16_MAX) push(level, UINT16_MAX);
        push(level, static_cast<std::uint16_t>(length));
    }
    void flush() {
        if (count != 0 && runs != nullptr) runs(context, levels, lengths, count);
        count = 0;
    }
};

// Counts only, for an empty window.
struct NoStore {
    static constexpr bool kSkips = true;
    void put(std::uint32_t, std::uint64_t) {}
    std::uint64_t nextWanted(std::uint64_t) const { return kNoCellWanted; }
    void skipped(std::uint64_t) {}
};

template <typename Consumer>
int unpackOver(Grib2UnpackPath path, const Grib2Packing &packing, Consumer &consumer, Grib2UnpackStop *stop) {
    switch (path) {
        case Grib2UnpackPath::kScalar:
            break;
        case Grib2UnpackPath::kBlocks:
            return unpack<Grib2UnpackPath::kBlocks>(packing, consumer, stop);
        case Grib2UnpackPath::kSse2:
#if defined(__SSE2__)
            return unpack<Grib2UnpackPath::kSse2>(packing, consumer, stop);
#else
            break;
#endif
        case Grib2UnpackPath::kAvx2:
#if defined(MIZOREL_HAVE_AVX2_BATCH)
            return unpack<Grib2UnpackPath::kAvx2>(packing, consumer, stop);
#else
            break;
#endif
    }
    return unpack<Grib2UnpackPath::kScalar>(packing, consumer, stop);
}

}  // namespace

bool grib2UnpackPathAvailable(Grib2UnpackPath path) {
    switch (path) {
        case Grib2UnpackPath::kScalar:
        case Grib2UnpackPath::kBlocks:
            return true;
        case Grib2UnpackPath::kSse2:
#if defined(__SSE2__)
            return true;
#else
            return false;
#endif
        case Grib2UnpackPath::kAvx2:
#if defined(MIZOREL_HAVE_AVX2_BATCH)
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
    }
    return false;
}

Grib2UnpackPath grib2FastestUnpackPath() {
    for (const Grib2UnpackPath path : {Grib2UnpackPath::kAvx2, Grib2UnpackPath::kSse2})
        if (grib2UnpackPathAvailable(path)) return path;
    return Grib2UnpackPath::kBlocks;
}

int grib2UnpackWindow(const Grib2Packing &packing, const std::int16_t *values, const ReaderWindow &window,
                      std::int16_t *out, std::ptrdiff_t rowStride, Grib2UnpackStop *stop,
                      Grib2UnpackPath path) {
    if (window.rowCount <= 0 || window.colCount <= 0) {
        NoStore none;
        return unpackOver(path, packing, none, stop);
    }
    if (window.rowBegin == 0 && window.colBegin == 0 && window.rowCount == packing.ny &&
        window.colCount == packing.nx && (window.rowCount == 1 || rowStride == packing.nx)) {
        GridStore grid{values, out,
                       static_cast<std::uint64_t>(packing.nx) * static_cast<std::uint64_t>(packing.ny)};
        return unpackOver(path, packing, grid, stop);
    }
    if (window.rowBegin == 0 && window.colBegin == 0 && window.rowCount == packing.ny &&
        window.colCount == packing.nx) {
        StridedGridStore grid{values, out, rowStride, static_cast<std::uint64_t>(packing.nx),
                              static_cast<std::uint64_t>(packing.ny)};
        grid.prefetchFirstRows();
        return unpackOver(path, packing, grid, stop);
    }
    WindowStore store{
        values,
        out,
        rowStride,
        static_cast<std::uint64_t>(packing.nx),
        static_cast<std::uint64_t>(window.rowBegin),
        static_cast<std::uint64_t>(window.rowBegin) + static_cast<std::uint64_t>(window.rowCount),
        static_cast<std::uint64_t>(window.colBegin),
        static_cast<std::uint64_t>(window.colBegin) + static_cast<std::uint64_t>(window.colCount)};
    store.first = store.rowBegin * store.nx;
    store.last = store.rowEnd * store.nx;
    return unpackOver(path, packing, store, stop);
}

int grib2UnpackCells(const Grib2Packing &packing, const std::int16_t *values, const ReaderCellSpan *spans,
                     std::size_t count, std::int16_t *out, Grib2UnpackStop *stop, Grib2UnpackPath path) {
    CellsStore store{values, spans, count, out};
    store.passSpans(0);
    return unpackOver(path, packing, store, stop);
}

int grib2UnpackRuns(const Grib2Packing &packing, ReaderRunsFunction runs, void *context,
                    Grib2UnpackStop *stop) {
    RunsBatch batch{runs, context, {}, {}, 0};
    const int code = unpackOver(Grib2UnpackPath::kScalar, packing, batch, stop);
    if (code == GRIB2_OK) batch.flush();
    return code;
}
