// The level-code decoder: the hot path of every export.
//
// A data part's stream is a sequence of codes; a code's first byte says its
// kind (a code that lacks its second byte at the stream's end is invalid):
//   0x00-0x7F  pattern: levelReps[code] gives a level index and a run length
//              less 2 (2 to 257 cells), 1 byte
//   0x80-0xBF  direct: one cell of levels[code - 0x80], 1 byte
//   0xC0-0xDF  run: levels[code - 0xC0] for the second byte + 2 cells, 2 bytes
//   0xFE       escape: one cell of levels[second byte], 2 bytes
//   others     invalid (0xE0-0xFD, 0xFF): the stream is refused (101)
// The stream must describe exactly nx * ny cells (else 102). The format's
// plain reading, one code and one cell at a time, is the RAP writer's
// reference decoder (tools/rapwriter/ReferenceDecoder), which the tests and
// fuzz targets hold every decode here to.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "CellStore.h"
#include "Messages.h"
#include "RapFile.h"

namespace {

// Reports stream[0..end) as "%x " per byte, in pieces of the stream dump,
// then the invalid-code message.
int reportInvalidCode(const MessageSink &sink, const std::uint8_t *stream, std::size_t end) {
    static const char digits[] = "0123456789abcdef";
    char chunk[4096];
    std::size_t used = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (used > sizeof chunk - 4) {
            messageWrite(sink, MessageKind::kStreamDump, chunk, used);
            used = 0;
        }
        const std::uint8_t b = stream[i];
        if (b >= 0x10) chunk[used++] = digits[b >> 4];
        chunk[used++] = digits[b & 0xF];
        chunk[used++] = ' ';
    }
    messageWrite(sink, MessageKind::kStreamDump, chunk, used);
    messageReport(sink, MessageKind::kDiagnostic, msg::kInvalidCode, msg::kUnComp);
    return RAPF_UNCOMP_INVALID_CODE;
}

// What the first byte of a code says, looked up once per byte value.
struct CodeEntry {
    std::int16_t value;    // the level of a pattern, direct or run code
    std::uint16_t cells;   // cells of a pattern or direct code; 2 for a run
    std::uint8_t level;    // the index of that level in the level table
    std::uint8_t runMask;  // 0xFF for a run code, whose second byte adds cells
    std::uint8_t escape;   // 1 for an escape code: its second byte picks the level
    std::uint8_t invalid;  // 1 for the invalid codes
};

void buildCodeTable(const RapFileInfo *info, const std::int16_t *levels, CodeEntry *table) {
    for (int b = 0; b < 256; ++b) {
        CodeEntry e{0, 0, 0, 0, 0, 0};
        if (b < 0x80) {
            e.level = info->levelReps[b][0];
            e.cells = static_cast<std::uint16_t>(info->levelReps[b][1] + 2);
        } else if (b < 0xC0) {
            e.level = static_cast<std::uint8_t>(b - 0x80);
            e.cells = 1;
        } else if (b < 0xE0) {
            e.level = static_cast<std::uint8_t>(b - 0xC0);
            e.cells = 2;
            e.runMask = 0xFF;
        } else if (b == 0xFE) {
            e.cells = 1;
            e.escape = 1;
        } else {
            e.invalid = 1;
        }
        e.value = levels[e.level];
        table[b] = e;
    }
}

// Stores value into to[0..n) exactly, and, when mayOverrun, possibly into
// to[n..16) as well (cells that a later code of the stream is known to store).
template <typename Cell>
inline void fillCells(Cell *to, std::size_t n, Cell value, bool mayOverrun) {
    if (n > kStoreCells) {
        for (std::size_t i = 0; i + kStoreCells < n; i += kStoreCells) store16(to + i, value);
        store16(to + n - kStoreCells, value);  // overlaps the last store: exact
    } else if (mayOverrun) {
        store16(to, value);
    } else {
        for (std::size_t i = 0; i < n; ++i) to[i] = value;
    }
}

constexpr std::size_t kBatch = 256;

// Codes read and not stored yet, in stream order, as (level, cells) pairs:
// the level's value (std::int16_t), the value a caller gave its level
// (float), or its index in the level table (std::uint8_t).
template <typename Level>
struct CodeBatch {
    Level values[kBatch + kStoreCells];
    std::uint16_t lengths[kBatch + kStoreCells];
    std::size_t count = 0;
};
using LevelBatch = CodeBatch<std::uint8_t>;

// The level of a code as a batch of Level keeps it; `levels` gives a level
// index's Level (the code table holds the int16 ones; indexes need none).
template <typename Level>
inline Level levelOf(const CodeEntry &e, std::uint8_t second, const Level *levels) {
    if constexpr (std::is_same_v<Level, std::uint8_t>) {
        (void)levels;
        return e.escape ? second : e.level;
    } else if constexpr (std::is_same_v<Level, std::int16_t>) {
        return e.escape ? levels[second] : e.value;
    } else {
        return levels[e.escape ? second : e.level];
    }
}

// Where the reading stands in the stream.
struct StreamCursor {
    const std::uint8_t *stream;
    std::size_t size;
    std::size_t pos = 0;
    std::uint64_t cells = 0;   // cells described by the codes read
    bool invalidCode = false;  // stopped at the invalid code at pos
};

// Reads codes into the batch until it is full, the stream ends, an invalid
// code is met or `limit` cells are described. True when no batch follows.
//
// A code takes at most 2 bytes, so far from the stream's end and with no cell
// limit only invalid codes end the batch early. A code whose first byte is
// the stream's last byte is read apart: of one byte, or damage.
template <typename Level>
bool readBatch(StreamCursor &cursor, const CodeEntry *table, const Level *levels, std::uint64_t limit,
               CodeBatch<Level> &batch) {
    const std::uint8_t *const stream = cursor.stream;
    const std::size_t size = cursor.size;
    std::size_t pos = cursor.pos;
    std::uint64_t cells = cursor.cells;
    std::size_t n = batch.count;
    bool invalidCode = false;
    // Reads the code at pos, which is not the stream's last byte, so that its
    // possible second byte is there; false for an invalid code.
    auto readCode = [&]() {
        const std::uint8_t code = stream[pos];
        const CodeEntry e = table[code];
        if (e.invalid) return false;
        const std::uint8_t second = stream[pos + 1];
        pos += 1 + (code >= 0xC0);
        const auto length = static_cast<std::uint16_t>(e.cells + (second & e.runMask));
        batch.values[n] = levelOf<Level>(e, second, levels);
        batch.lengths[n] = length;
        cells += length;
        ++n;
        return true;
    };
    if (limit == UINT64_MAX && size - pos > 2 * (kBatch - n) + 1) {
        while (n < kBatch)
            if (!readCode()) {
                invalidCode = true;
                break;
            }
    } else {
        while (n < kBatch && pos + 1 < size && cells < limit)
            if (!readCode()) {
                invalidCode = true;
                break;
            }
    }
    bool last = invalidCode || pos >= size || cells >= limit;
    if (!last && n < kBatch && pos + 1 == size) {
        const std::uint8_t code = stream[pos];
        const CodeEntry e = table[code];
        if (e.invalid || code >= 0xC0) {
            invalidCode = true;
        } else {
            batch.values[n] = levelOf<Level>(e, 0, levels);
            batch.lengths[n] = e.cells;
            cells += e.cells;
            ++n;
            pos = size;
        }
        last = true;
    }
    cursor.pos = pos;
    cursor.cells = cells;
    cursor.invalidCode = invalidCode;
    batch.count = n;
    return last;
}

// The grid being filled: cells 0 to `stored` - 1 have been written.
template <typename Cell>
struct GridFill {
    Cell *cells;
    std::uint64_t capacity;    // the grid's cells
    std::uint64_t stored = 0;  // cells described by the codes stored
};

// Stores the batch's codes up to `described` cells (those read so far); cells
// at and past the grid's end are not stored. A short run is stored 16 cells
// wide only where at least 16 more described cells follow it, which later
// codes of this batch or the next are sure to overwrite; the codes within the
// last 16 cells wait, at the batch's front, for the next batch. After the
// last batch, and near the grid's end where no later code can store more,
// codes are stored exactly at once.
template <typename Cell>
void storeBatch(GridFill<Cell> &fill, CodeBatch<Cell> &batch, std::uint64_t described, bool last) {
    const std::uint64_t end = described < fill.capacity ? described : fill.capacity;
    const bool exact = last || end == fill.capacity;
    const std::size_t n = batch.count;
    std::uint64_t stored = fill.stored;
    std::size_t i = 0;
    for (; i < n && stored < end; ++i) {
        const std::uint64_t room = end - stored;
        const bool mayOverrun = room >= kStoreCells;
        if (!mayOverrun && !exact) break;
        const std::size_t length =
            batch.lengths[i] < room ? batch.lengths[i] : static_cast<std::size_t>(room);
        fillCells(fill.cells + stored, length, batch.values[i], mayOverrun);
        stored += batch.lengths[i];
    }
    if (stored >= fill.capacity) i = n;  // the rest lies past the grid's end
    const std::size_t pending = n - i;
    for (std::size_t k = 0; k < pending; ++k) {
        batch.values[k] = batch.values[i + k];
        batch.lengths[k] = batch.lengths[i + k];
    }
    batch.count = pending;
    fill.stored = stored;
}

// Expands the stream into the grid until it ends or `limit` cells have been
// described, batch by batch, a cell of level index k as levels[k]. Returns
// 0, or 101 after reporting an invalid code; *described receives the cell
// count and *end the position of the first code not read. Cells that the
// stream does not describe are never written.
template <typename Cell>
int expandStream(RapFileInfo *info, Cell *cells, const Cell *levels, std::uint64_t limit,
                 std::uint64_t *described, std::size_t *end) {
    CodeEntry table[256];
    if constexpr (std::is_same_v<Cell, std::int16_t>)
        buildCodeTable(info, levels, table);
    else
        buildCodeTable(info, info->levels, table);  // its values are not used
    StreamCursor cursor{info->compData, info->compSize > 0 ? static_cast<std::size_t>(info->compSize) : 0};
    const auto capacity = static_cast<std::uint64_t>(rapfCellCount(info));
    GridFill<Cell> fill{cells, capacity};
    CodeBatch<Cell> batch;
    for (bool last = false; !last;) {
        last = readBatch(cursor, table, levels, limit, batch);
        storeBatch(fill, batch, cursor.cells, last);
    }
    if (cursor.invalidCode) return reportInvalidCode(info->sink, cursor.stream, cursor.pos + 1);
    *described = cursor.cells;
    *end = cursor.pos;
    return RAPF_OK;
}

// The walk of rapfUnCompCells: it goes from code to code and stores only the
// cells asked for. `pos` is the code being looked at and `cells` the cells
// described before it; once read (`known`), the code describes cells
// `cells` to `end` - 1, each of `value`, and takes `bytes` bytes.
struct CodeWalk {
    const std::uint8_t *stream;
    std::size_t size;
    const CodeEntry *table;
    const std::int16_t *levels;
    std::size_t pos = 0;
    std::uint64_t cells = 0;
    bool known = false;
    std::int16_t value = 0;
    std::uint64_t end = 0;
    std::size_t bytes = 0;
};

// Skipping counts cells byte by byte, not code by code: a code's first byte
// adds its code's cells, except that of a run code, which adds none, while
// the run's second byte adds its value plus 2. The 8-byte steps leave escape
// and invalid codes to the code-by-code walk; the 64-byte blocks take escape
// codes too and stop only at invalid ones.
//
// Per byte value: bit 0, a run or escape code's first byte, so that the next
// byte is its second; bits 1 to 9, the cells it adds as a first byte; bit 10,
// an escape or invalid code.
constexpr std::uint32_t kCellsMask = 0x1FF;
constexpr std::uint32_t kStopBit = 1u << 10;

void buildSkipTable(const CodeEntry *codes, std::uint16_t *table) {
    for (std::uint32_t b = 0; b < 256; ++b) {
        const CodeEntry &e = codes[b];
        std::uint32_t t = b >= 0xC0 ? 1u : 0u;
        if (e.invalid || e.escape) t |= kStopBit;
        if (b < 0xC0) t |= std::uint32_t{e.cells} << 1;
        table[b] = static_cast<std::uint16_t>(t);
    }
}

// The tables of the skip walk.
struct WalkTables {
    CodeEntry codes[256];
    std::uint16_t skip[256];
    std::uint16_t patternCells[128];
    std::uint8_t patternRunLess2[128];  // patternCells - 2, which fits a byte
    RapSkipPath path;
};

void buildWalkTables(const RapFileInfo *info, RapSkipPath path, WalkTables &t) {
    buildCodeTable(info, info->levels, t.codes);
    buildSkipTable(t.codes, t.skip);
    for (int b = 0; b < 128; ++b) {
        t.patternCells[b] = t.codes[b].cells;
        t.patternRunLess2[b] = info->levelReps[b][1];
    }
    t.path = path;
}

#if defined(__SSE2__)
constexpr std::size_t kBlock = 64;
// No 64-byte block describes more: 64 pattern codes of 257 cells.
constexpr std::uint64_t kMostBlockCells = kBlock * 257;

std::uint64_t countBits(std::uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return (x * 0x0101010101010101ull) >> 56;
}

// The bytes of a 64-byte block by kind, bit k for byte k.
struct BlockBytes {
    std::uint64_t high;     // 0x80 to 0xFF
    std::uint64_t twoByte;  // 0xC0 to 0xFF: run, escape and invalid codes
    std::uint64_t over0xE0;
    std::uint64_t escape;  // 0xFE
};

// Whether the byte before a block was a first byte of a two-byte code, and
// whether of an escape code.
struct BlockCarry {
    std::uint64_t second = 0;
    std::uint64_t escape = 0;
};

// The second bytes of two-byte codes in a block, given the bytes that begin
// a run or escape code if they begin a code at all (twoByte) and whether the
// block's first byte is a second byte (carry; the result's carry is the next
// block's).
// In a row of such bytes the first begins a code and they alternate, so an
// odd-length row ending at byte i makes byte i + 1 a second byte.
struct SecondBytes {
    std::uint64_t second, carry;
};
inline SecondBytes secondBytes(std::uint64_t twoByte, std::uint64_t carry) {
    constexpr std::uint64_t kEven = 0x5555555555555555ull;
    twoByte &= ~carry;
    const std::uint64_t follows = twoByte << 1 | carry;
    const std::uint64_t oddStarts = twoByte & ~kEven & ~follows;
    const std::uint64_t sum = oddStarts + twoByte;
    return {(kEven ^ (sum << 1)) & follows, sum < twoByte ? 1u : 0u};
}

// A block's codes: which bytes are the first bytes of pattern codes and the
// second bytes of run codes (whose cells depend on the byte), and the cells
// of the others, the 2 cells of each run included. False, with nothing
// changed, when the block holds an invalid code.
struct BlockCodes {
    std::uint64_t patternFirst, runSecond;
    std::uint64_t cellsOfDirectEscapeAndRunBase;
};

// With kPickCarry, both cases of the block's first byte are worked out and one
// picked: the next block waits on a select, not on the whole computation,
// which pays where a block takes few instructions. Where it takes many, the
// blocks overlap anyway and the second case only costs instructions.
template <bool kPickCarry, typename CountBits>
__attribute__((always_inline)) inline bool blockCodes(const BlockBytes &b, BlockCarry &carry,
                                                      BlockCodes &codes, CountBits count) {
    SecondBytes seconds;
    if constexpr (kPickCarry) {
        const SecondBytes ifFirst = secondBytes(b.twoByte, 0), ifSecond = secondBytes(b.twoByte, 1);
        const std::uint64_t pick = 0 - carry.second;
        seconds = {ifFirst.second ^ ((ifFirst.second ^ ifSecond.second) & pick),
                   ifFirst.carry ^ ((ifFirst.carry ^ ifSecond.carry) & pick)};
    } else {
        seconds = secondBytes(b.twoByte, carry.second);
    }
    const std::uint64_t second = seconds.second;
    const std::uint64_t first = ~second;
    if ((first & b.over0xE0 & ~b.escape) != 0) return false;
    const std::uint64_t escapeFirst = first & b.escape;
    const std::uint64_t runSecond = second & ~(escapeFirst << 1 | carry.escape);
    codes.patternFirst = first & ~b.high;
    codes.runSecond = runSecond;
    codes.cellsOfDirectEscapeAndRunBase =
        count(first & b.high & ~b.twoByte) + count(escapeFirst) + 2 * count(runSecond);
    carry.second = seconds.carry;
    carry.escape = escapeFirst >> 63;
    return true;
}

// Leaves the walk at the first byte of a code: at a second byte, it steps
// back to the first, taking back the cell of an escape code.
inline void endAtFirstByte(CodeWalk &walk, const BlockCarry &carry) {
    if (carry.second == 0) return;
    --walk.pos;
    walk.cells -= carry.escape;
}

// Skips 64-byte blocks while a whole block ends at or before cell `target`
// and holds no invalid code. Where even the most cells a run of blocks can
// describe stay at or before `target` (the rest of the stream, after the last
// cell wanted), the blocks are counted without a check each.
//
// SSE2: per block, direct, escape and run codes are counted from bit masks,
// pattern codes looked up one by one.
inline std::uint64_t byteMask64(__m128i a, __m128i b, __m128i c, __m128i d) {
    auto bits = [](__m128i v) { return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(v))}; };
    return bits(a) | bits(b) << 16 | bits(c) << 32 | bits(d) << 48;
}

// The sums of the bytes of v whose bits are set in mask (bit k for byte k),
// in the two 64-bit halves.
inline __m128i sumMaskedBytes(__m128i v, std::uint64_t mask) {
    __m128i m = _mm_cvtsi32_si128(static_cast<int>(mask & 0xFFFF));
    m = _mm_unpacklo_epi8(m, m);
    m = _mm_unpacklo_epi16(m, m);
    m = _mm_unpacklo_epi32(m, m);  // the mask's low byte 8 times, then its high byte
    const __m128i bit = _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
    m = _mm_cmpeq_epi8(_mm_and_si128(m, bit), bit);
    return _mm_sad_epu8(_mm_and_si128(v, m), _mm_setzero_si128());
}

// The sum of the two 64-bit halves of v, through memory: 32-bit x86 moves no
// 64-bit lane to a register.
inline std::uint64_t sumOfHalves(__m128i v) {
    std::uint64_t halves[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(halves), v);
    return halves[0] + halves[1];
}

// The walk of every vector path: `countBlocks(first, n, next, added)` counts
// up to n blocks from `first` into `added`, carrying `next` from block to
// block, and returns how many it counted (fewer at an invalid code).
template <typename CountBlocks>
__attribute__((always_inline)) inline void skipBlocksWith(CodeWalk &walk, std::uint64_t target,
                                                          CountBlocks countBlocks) {
    BlockCarry carry;
    while (walk.size - walk.pos >= kBlock) {
        const std::size_t blocks = (walk.size - walk.pos) / kBlock;
        const std::uint64_t safe = (target - walk.cells) / kMostBlockCells;
        const bool checked = safe == 0;
        const std::size_t n = checked ? 1 : (safe < blocks ? static_cast<std::size_t>(safe) : blocks);
        BlockCarry next = carry;
        std::uint64_t added = 0;
        const std::size_t done = countBlocks(walk.stream + walk.pos, n, next, added);
        if (done == 0 || (checked && walk.cells + added > target)) break;
        walk.cells += added;
        walk.pos += done * kBlock;
        carry = next;
        if (done < n) break;  // an invalid code
    }
    endAtFirstByte(walk, carry);
}

void skipBlocksSse2(CodeWalk &walk, const WalkTables &tables, std::uint64_t target) {
    const __m128i escapeByte = _mm_set1_epi8(static_cast<char>(0xFE));
    auto countBlocks = [&](const std::uint8_t *first, std::size_t n, BlockCarry &next, std::uint64_t &added) {
        __m128i sums = _mm_setzero_si128();
        std::size_t done = 0;
        for (; done < n; ++done) {
            const std::uint8_t *const p = first + done * kBlock;
            const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
            const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
            const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48));
            // Bits 7, 6 and 5 of every byte, each moved to bit 7 by doubling.
            BlockBytes b;
            b.high = byteMask64(v0, v1, v2, v3);
            const __m128i w0 = _mm_add_epi8(v0, v0), w1 = _mm_add_epi8(v1, v1), w2 = _mm_add_epi8(v2, v2),
                          w3 = _mm_add_epi8(v3, v3);
            b.twoByte = b.high & byteMask64(w0, w1, w2, w3);
            b.over0xE0 = b.twoByte & byteMask64(_mm_add_epi8(w0, w0), _mm_add_epi8(w1, w1),
                                                _mm_add_epi8(w2, w2), _mm_add_epi8(w3, w3));
            b.escape = byteMask64(_mm_cmpeq_epi8(v0, escapeByte), _mm_cmpeq_epi8(v1, escapeByte),
                                  _mm_cmpeq_epi8(v2, escapeByte), _mm_cmpeq_epi8(v3, escapeByte));
            BlockCodes codes;
            if (!blockCodes<true>(b, next, codes, countBits)) break;
            added += codes.cellsOfDirectEscapeAndRunBase;
            const std::uint64_t runs = codes.runSecond;
            sums = _mm_add_epi64(
                sums,
                _mm_add_epi64(_mm_add_epi64(sumMaskedBytes(v0, runs), sumMaskedBytes(v1, runs >> 16)),
                              _mm_add_epi64(sumMaskedBytes(v2, runs >> 32), sumMaskedBytes(v3, runs >> 48))));
            for (std::uint64_t patterns = codes.patternFirst; patterns != 0; patterns &= patterns - 1)
                added += tables.patternCells[p[__builtin_ctzll(patterns)]];
        }
        added += sumOfHalves(sums);
        return done;
    };
    skipBlocksWith(walk, target, countBlocks);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define MIZOREL_HAVE_AVX2_SKIP 1
#define MIZOREL_AVX2 __attribute__((target("avx2,bmi,popcnt")))

// AVX2: as SSE2, with the pattern codes' cells looked up 32 bytes at a time
// and the bytes of runs and patterns summed together. A block takes some 150
// instructions and little waiting on the block before (the processor runs
// blocks side by side), so the speed is the instruction count: each step
// takes the fewest.

// The bits of mask as bytes of 0xFF or 0: bytes 0 to 31 of the result from
// bits 0 to 31 (lo) and bytes 32 to 63 (hi).
struct ExpandedMask {
    __m256i lo, hi;
};
MIZOREL_AVX2 inline ExpandedMask expandBits(std::uint64_t mask) {
    const __m256i spreadLo = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2,
                                              2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i spreadHi = _mm256_setr_epi8(4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6,
                                              6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7);
    const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
    const __m256i all = _mm256_set1_epi64x(static_cast<long long>(mask));
    return {_mm256_cmpeq_epi8(_mm256_and_si256(_mm256_shuffle_epi8(all, spreadLo), bit), bit),
            _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_shuffle_epi8(all, spreadHi), bit), bit)};
}

// The pattern table's entry of each byte below 0x80, and 0 for the others,
// for the 32 bytes of v and of w. A shuffle looks at a byte's low four bits,
// and gives 0 where its bit 7 is set: table[k] shuffled by v gives entry
// 16k + (v & 15) of every byte below 0x80, and bits 4 to 6 pick among the
// eight, moved to bit 7 for the blends (by doubling: the caller has the
// bytes twice and four times). Each table serves v and w at once, so that it
// is loaded once where registers run short.
struct BytePair {
    __m256i v, w;
};
MIZOREL_AVX2 inline BytePair lookupPatterns(BytePair bytes, BytePair twice, BytePair fourTimes,
                                            const __m256i *table) {
    const BytePair bit4{_mm256_add_epi8(fourTimes.v, fourTimes.v), _mm256_add_epi8(fourTimes.w, fourTimes.w)};
    auto pick = [&](int k) MIZOREL_AVX2 {
        const __m256i even = table[k], odd = table[k + 1];
        return BytePair{
            _mm256_blendv_epi8(_mm256_shuffle_epi8(even, bytes.v), _mm256_shuffle_epi8(odd, bytes.v), bit4.v),
            _mm256_blendv_epi8(_mm256_shuffle_epi8(even, bytes.w), _mm256_shuffle_epi8(odd, bytes.w),
                               bit4.w)};
    };
    auto choose = [](BytePair clear, BytePair set, BytePair bit) MIZOREL_AVX2 {
        return BytePair{_mm256_blendv_epi8(clear.v, set.v, bit.v), _mm256_blendv_epi8(clear.w, set.w, bit.w)};
    };
    const BytePair low = choose(pick(0), pick(2), fourTimes);
    const BytePair high = choose(pick(4), pick(6), fourTimes);
    return choose(low, high, twice);
}

MIZOREL_AVX2 void skipBlocksAvx2(CodeWalk &walk, const WalkTables &tables, std::uint64_t target) {
    __m256i table[8];
    for (int k = 0; k < 8; ++k)
        table[k] = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(tables.patternRunLess2 + 16 * k)));
    auto count = [](std::uint64_t x)
                     MIZOREL_AVX2 { return static_cast<std::uint64_t>(__builtin_popcountll(x)); };
    const __m256i escapeByte = _mm256_set1_epi8(static_cast<char>(0xFE));
    auto countBlocks = [&](const std::uint8_t *first, std::size_t n, BlockCarry &next,
                           std::uint64_t &added) MIZOREL_AVX2 {
        __m256i sums = _mm256_setzero_si256();
        std::uint64_t counted = 0;  // cells counted from bit masks
        BlockCarry carry = next;
        std::size_t done = 0;
        for (; done < n; ++done) {
            const std::uint8_t *const p = first + done * kBlock;
            const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
            const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
            auto mask = [](__m256i a, __m256i b) MIZOREL_AVX2 {
                return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(a))} |
                       std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(b))} << 32;
            };
            // Bits 7, 6 and 5 of every byte, each moved to bit 7 by doubling.
            const BytePair bytes{lo, hi};
            const BytePair twice{_mm256_add_epi8(lo, lo), _mm256_add_epi8(hi, hi)};
            const BytePair fourTimes{_mm256_add_epi8(twice.v, twice.v), _mm256_add_epi8(twice.w, twice.w)};
            BlockBytes b;
            b.high = mask(lo, hi);
            b.twoByte = b.high & mask(twice.v, twice.w);
            b.over0xE0 = b.twoByte & mask(fourTimes.v, fourTimes.w);
            b.escape = mask(_mm256_cmpeq_epi8(lo, escapeByte), _mm256_cmpeq_epi8(hi, escapeByte));
            BlockCodes codes;
            if (!blockCodes<false>(b, carry, codes, count)) break;
            counted += codes.cellsOfDirectEscapeAndRunBase + 2 * count(codes.patternFirst);
            // A pattern code's byte looks up its cells less 2, a run's second
            // byte is its cells less 2; every other byte adds nothing here.
            const ExpandedMask runs = expandBits(codes.runSecond);
            const ExpandedMask notPatterns = expandBits(~codes.patternFirst);
            const BytePair patterns = lookupPatterns(bytes, twice, fourTimes, table);
            const __m256i partLo = _mm256_or_si256(_mm256_and_si256(lo, runs.lo),
                                                   _mm256_andnot_si256(notPatterns.lo, patterns.v));
            const __m256i partHi = _mm256_or_si256(_mm256_and_si256(hi, runs.hi),
                                                   _mm256_andnot_si256(notPatterns.hi, patterns.w));
            const __m256i zero = _mm256_setzero_si256();
            sums = _mm256_add_epi64(
                sums, _mm256_add_epi64(_mm256_sad_epu8(partLo, zero), _mm256_sad_epu8(partHi, zero)));
        }
        next = carry;
        const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
        added += counted + sumOfHalves(half);
        return done;
    };
    skipBlocksWith(walk, target, countBlocks);
}
#undef MIZOREL_AVX2

#define MIZOREL_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,popcnt")))

// AVX-512 with VBMI: a block is one vector, its kinds are compare masks, and
// one two-table permute looks up the 128 pattern codes' cells.
MIZOREL_AVX512 void skipBlocksAvx512(CodeWalk &walk, const WalkTables &tables, std::uint64_t target) {
    const __m512i tableLow = _mm512_loadu_si512(tables.patternRunLess2);
    const __m512i tableHigh = _mm512_loadu_si512(tables.patternRunLess2 + 64);
    auto count = [](std::uint64_t x)
                     MIZOREL_AVX512 { return static_cast<std::uint64_t>(__builtin_popcountll(x)); };
    const __m512i c0 = _mm512_set1_epi8(static_cast<char>(0xC0));
    const __m512i e0 = _mm512_set1_epi8(static_cast<char>(0xE0));
    const __m512i escapeByte = _mm512_set1_epi8(static_cast<char>(0xFE));
    const __m512i zero = _mm512_setzero_si512();
    auto countBlocks = [&](const std::uint8_t *first, std::size_t n, BlockCarry &next,
                           std::uint64_t &added) MIZOREL_AVX512 {
        __m512i sums = zero;
        std::size_t done = 0;
        for (; done < n; ++done) {
            const __m512i v = _mm512_loadu_si512(first + done * kBlock);
            BlockBytes b;
            b.high = _mm512_movepi8_mask(v);
            b.twoByte = _mm512_cmpge_epu8_mask(v, c0);
            b.over0xE0 = _mm512_cmpge_epu8_mask(v, e0);
            b.escape = _mm512_cmpeq_epi8_mask(v, escapeByte);
            BlockCodes codes;
            if (!blockCodes<true>(b, next, codes, count)) break;
            added += codes.cellsOfDirectEscapeAndRunBase + 2 * count(codes.patternFirst);
            const __m512i patterns =
                _mm512_maskz_permutex2var_epi8(codes.patternFirst, tableLow, v, tableHigh);
            const __m512i part = _mm512_mask_mov_epi8(patterns, codes.runSecond, v);
            sums = _mm512_add_epi64(sums, _mm512_sad_epu8(part, zero));
        }
        std::uint64_t lanes[8];
        _mm512_storeu_si512(lanes, sums);
        for (const std::uint64_t lane : lanes) added += lane;
        return done;
    };
    skipBlocksWith(walk, target, countBlocks);
}
#undef MIZOREL_AVX512
#endif
#endif

// Moves the walk over whole codes that end at or before cell `target`, in
// blocks of 64 bytes and then of 8, without reading any code apart; a block
// that reaches past `target` or holds an invalid code (an escape code, in
// the 8-byte steps) is left to the code-by-code walk. Leaves the walk at the
// first byte of a code.
void skipFast(CodeWalk &walk, const WalkTables &tables, std::uint64_t target) {
    constexpr std::size_t kGroup = 8;
    switch (tables.path) {
#if defined(MIZOREL_HAVE_AVX2_SKIP)
        case RapSkipPath::kAvx2:
            skipBlocksAvx2(walk, tables, target);
            break;
        case RapSkipPath::kAvx512:
            skipBlocksAvx512(walk, tables, target);
            break;
#endif
#if defined(__SSE2__)
        case RapSkipPath::kSse2:
            skipBlocksSse2(walk, tables, target);
            break;
#endif
        default:
            break;
    }
    const std::uint16_t *const table = tables.skip;
    const std::uint8_t *const stream = walk.stream;
    std::size_t pos = walk.pos;
    std::uint64_t cells = walk.cells;
    std::uint32_t lead = 1;  // the byte at pos begins a code
    while (walk.size - pos >= kGroup) {
        std::uint64_t added = cells;
        std::uint32_t nextLead = lead, stop = 0;
        for (std::size_t k = 0; k < kGroup; ++k) {
            const std::uint32_t b = stream[pos + k];
            const std::uint32_t t = table[b];
            const std::uint32_t leadMask = 0u - nextLead;
            added += ((t >> 1) & kCellsMask & leadMask) | ((b + 2) & ~leadMask);
            stop |= t & leadMask;
            nextLead = (t & nextLead) ^ 1u;
        }
        if (added > target || (stop & kStopBit) != 0) break;
        pos += kGroup;
        cells = added;
        lead = nextLead;
    }
    // At a run's second byte, step back to its first, which added no cells.
    if (!lead) --pos;
    walk.pos = pos;
    walk.cells = cells;
}

// Reads the code at pos (pos < size): false when it is invalid or lacks its
// second byte.
bool readCodeAt(CodeWalk &walk) {
    const std::uint8_t code = walk.stream[walk.pos];
    const CodeEntry e = walk.table[code];
    if (e.invalid) return false;
    std::uint8_t second = 0;
    walk.bytes = 1;
    if (code >= 0xC0) {
        if (walk.pos + 1 >= walk.size) return false;
        second = walk.stream[walk.pos + 1];
        walk.bytes = 2;
    }
    walk.value = e.escape ? walk.levels[second] : e.value;
    walk.end = walk.cells + e.cells + (second & e.runMask);
    walk.known = true;
    return true;
}

enum class WalkStop { kFound, kDamage, kStreamEnd };

// Moves the walk to the code that describes cell `target`, or to the damage
// or the stream's end that comes first.
WalkStop walkTo(CodeWalk &walk, const WalkTables &tables, std::uint64_t target) {
    if (walk.known) {
        if (target < walk.end) return WalkStop::kFound;
        walk.cells = walk.end;
        walk.pos += walk.bytes;
        walk.known = false;
    }
    for (;;) {
        skipFast(walk, tables, target);
        // Code by code over what the skip left, 8 bytes or more, then skip again.
        const std::size_t resume = walk.pos + 8;
        do {
            if (walk.pos >= walk.size) return WalkStop::kStreamEnd;
            if (!readCodeAt(walk)) return WalkStop::kDamage;
            if (target < walk.end) return WalkStop::kFound;
            walk.cells = walk.end;
            walk.pos += walk.bytes;
            walk.known = false;
        } while (walk.pos < resume);
    }
}

// The cells the full decode wants: nx * ny as signed 32-bit values, negative
// for a grid of one negative dimension (which no stream matches).
std::int32_t expectedCells(const RapFileInfo *info) { return static_cast<std::int32_t>(info->nx) * info->ny; }

// The full decode's verdict on a stream that ended after `cells` cells.
int checkCellCount(const RapFileInfo *info, std::uint64_t cells) {
    const std::int32_t expected = expectedCells(info);
    if (expected >= 0 && cells == static_cast<std::uint64_t>(expected)) return RAPF_OK;
    messageReport(info->sink, MessageKind::kDiagnostic, msg::kWrongSize, msg::kUnComp,
                  static_cast<long long>(cells), static_cast<long long>(expected));
    return RAPF_UNCOMP_WRONG_SIZE;
}

// Walks the rest of the stream, expanding nothing, for the full decode's
// verdict: 101 at an invalid code, else that of the cell count.
int walkToStreamEnd(const RapFileInfo *info, CodeWalk &walk, const WalkTables &t) {
    if (walkTo(walk, t, UINT64_MAX) == WalkStop::kDamage)
        return reportInvalidCode(info->sink, walk.stream, walk.pos + 1);
    return checkCellCount(info, walk.cells);
}

std::size_t streamSize(const RapFileInfo *info) {
    return info->compSize > 0 ? static_cast<std::size_t>(info->compSize) : 0;
}

}  // namespace

int rapfUnComp(RapFileInfo *info) {
    std::uint64_t cells = 0;
    std::size_t end = 0;
    const int code = expandStream(info, info->grid, info->levels, UINT64_MAX, &cells, &end);
    if (code != RAPF_OK) return code;
    return checkCellCount(info, cells);
}

int rapfUnCompInto(RapFileInfo *info, std::int16_t *cells) {
    // The level table with every negative (missing) value as -1.
    std::int16_t levels[kMaxLevels];
    for (int k = 0; k < kMaxLevels; ++k) levels[k] = info->levels[k] < 0 ? -1 : info->levels[k];
    std::uint64_t described = 0;
    std::size_t end = 0;
    const int code = expandStream(info, cells, levels, UINT64_MAX, &described, &end);
    if (code != RAPF_OK) return code;
    return checkCellCount(info, described);
}

int rapfUnCompValuesInto(RapFileInfo *info, const float *values, float *cells) {
    std::uint64_t described = 0;
    std::size_t end = 0;
    const int code = expandStream(info, cells, values, UINT64_MAX, &described, &end);
    if (code != RAPF_OK) return code;
    return checkCellCount(info, described);
}

int rapfUnCompPrefix(RapFileInfo *info, std::int64_t cellsNeeded) {
    const std::int64_t total = rapfCellCount(info);
    const std::uint64_t limit =
        cellsNeeded <= 0 ? 0 : static_cast<std::uint64_t>(cellsNeeded < total ? cellsNeeded : total);
    std::uint64_t cells = 0;
    std::size_t end = 0;
    const int code = expandStream(info, info->grid, info->levels, limit, &cells, &end);
    if (code != RAPF_OK) return code;
    WalkTables tables;
    buildWalkTables(info, rapfFastestSkipPath(), tables);
    CodeWalk walk{info->compData, streamSize(info), tables.codes, info->levels};
    walk.pos = end;
    walk.cells = cells;
    return walkToStreamEnd(info, walk, tables);
}

int rapfUnCompRuns(RapFileInfo *info, RapRunsFunction runs, void *context) {
    if (info->nx <= 0 || info->ny <= 0) return rapfUnComp(info);  // no rows to hand over
    const std::uint64_t total = static_cast<std::uint64_t>(info->nx) * static_cast<std::uint64_t>(info->ny);
    CodeEntry table[256];
    buildCodeTable(info, info->levels, table);
    StreamCursor cursor{info->compData, info->compSize > 0 ? static_cast<std::size_t>(info->compSize) : 0};
    LevelBatch batch;
    std::uint64_t handed = 0;  // cells handed over
    for (bool last = false; !last;) {
        batch.count = 0;
        last = readBatch<std::uint8_t>(cursor, table, nullptr, UINT64_MAX, batch);
        if (handed >= total) continue;  // past the grid's end the codes are counted
        std::size_t n = batch.count;
        if (cursor.cells > total) {
            // The batch reaches past the grid's end: its runs stop there.
            for (std::size_t k = 0; k < n; ++k) {
                if (batch.lengths[k] >= total - handed) {
                    batch.lengths[k] = static_cast<std::uint16_t>(total - handed);
                    n = k + 1;
                    break;
                }
                handed += batch.lengths[k];
            }
            handed = total;
        } else {
            handed = cursor.cells;
        }
        if (runs != nullptr && n > 0) runs(context, batch.values, batch.lengths, n);
    }
    if (cursor.invalidCode) return reportInvalidCode(info->sink, cursor.stream, cursor.pos + 1);
    return checkCellCount(info, cursor.cells);
}

bool rapfSkipPathAvailable(RapSkipPath path) {
    switch (path) {
        case RapSkipPath::kBytes:
            return true;
        case RapSkipPath::kSse2:
#if defined(__SSE2__)
            return true;
#else
            return false;
#endif
        case RapSkipPath::kAvx2:
#if defined(MIZOREL_HAVE_AVX2_SKIP)
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                   __builtin_cpu_supports("popcnt");
#else
            return false;
#endif
        case RapSkipPath::kAvx512:
#if defined(MIZOREL_HAVE_AVX2_SKIP)
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("popcnt");
#else
            return false;
#endif
    }
    return false;
}

RapSkipPath rapfFastestSkipPath() {
    for (const RapSkipPath path : {RapSkipPath::kAvx512, RapSkipPath::kAvx2, RapSkipPath::kSse2})
        if (rapfSkipPathAvailable(path)) return path;
    return RapSkipPath::kBytes;
}

int rapfUnCompCells(RapFileInfo *info, const RapCellSpan *spans, std::size_t count) {
    return rapfUnCompCellsOver(info, spans, count, rapfFastestSkipPath());
}

int rapfUnCompCellsOver(RapFileInfo *info, const RapCellSpan *spans, std::size_t count, RapSkipPath path) {
    const std::int64_t total = rapfCellCount(info);
    WalkTables tables;
    buildWalkTables(info, path, tables);
    CodeWalk walk{info->compData, streamSize(info), tables.codes, info->levels};
    std::int64_t done = 0;  // the cells before it are stored or not wanted
    for (std::size_t i = 0; i < count; ++i) {
        // The span within the grid, less the cells that earlier spans hold.
        std::int64_t first = spans[i].first, n = spans[i].count;
        if (first < 0 && n > 0) {
            n += first;
            first = 0;
        }
        if (n <= 0) continue;
        const std::int64_t end = n > total - first ? total : first + n;
        if (first < done) first = done;
        for (auto cell = static_cast<std::uint64_t>(first); cell < static_cast<std::uint64_t>(end);) {
            const WalkStop stop = walkTo(walk, tables, cell);
            if (stop == WalkStop::kDamage) return reportInvalidCode(info->sink, walk.stream, walk.pos + 1);
            if (stop == WalkStop::kStreamEnd) return checkCellCount(info, walk.cells);
            const std::uint64_t upTo =
                walk.end < static_cast<std::uint64_t>(end) ? walk.end : static_cast<std::uint64_t>(end);
            fillCells(info->grid + cell, static_cast<std::size_t>(upTo - cell), walk.value, false);
            cell = upTo;
        }
        if (end > done) done = end;
    }
    return walkToStreamEnd(info, walk, tables);
}
