/*
 * Turns a RapLayout into the bytes of a RAP file, and packs grids of level indexes into the
 * streams its parts carry. buildRap writes fields strictly in file order through Out, which
 * applies the byte order, and fills the part table with offsets worked out before the parts are
 * written. Overridden counts, sizes and offsets change only the stored number: positions come from
 * the real container sizes.
 */
#include "RapWriter.h"

#include <cstdio>
#include <cstring>

namespace rapw {

namespace {

struct Out {
    Bytes &bytes;
    bool bigEndian;
    void raw(const void *p, std::size_t n) {
        auto *b = static_cast<const std::uint8_t *>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    void u8(std::uint8_t v) { bytes.push_back(v); }
    void u16(std::uint16_t v) {
        if (bigEndian) {
            u8(static_cast<std::uint8_t>(v >> 8));
            u8(static_cast<std::uint8_t>(v));
        } else {
            u8(static_cast<std::uint8_t>(v));
            u8(static_cast<std::uint8_t>(v >> 8));
        }
    }
    // Orders the two halves, and u16 orders the bytes within each: 0x01020304 comes out as 04 03
    // 02 01 when little-endian.
    void u32(std::uint32_t v) {
        if (bigEndian) {
            u16(static_cast<std::uint16_t>(v >> 16));
            u16(static_cast<std::uint16_t>(v));
        } else {
            u16(static_cast<std::uint16_t>(v));
            u16(static_cast<std::uint16_t>(v >> 16));
        }
    }
};

}  // namespace

std::array<std::uint8_t, 80> RapLayout::defaultHead() {
    std::array<std::uint8_t, 80> head{};
    std::memcpy(head.data(), "JMARAP", 6);
    return head;
}

std::size_t headBytes(const RapLayout &layout) {
    // Must match what buildRap writes before the gap: a 20-byte entry per part, 40 bytes of grid
    // fields, and three 2-byte fields around the level and repetition tables. One part with empty
    // tables gives 150.
    return 80 + 4 + 20 * layout.parts.size() + 40 + 2 + 2 + 2 * layout.levels.size() + 2 +
           2 * layout.levelReps.size();
}

std::size_t partOffset(const RapLayout &layout, std::size_t i) {
    std::size_t at = headBytes(layout) + layout.gapAfterHead.size();
    // Each part takes 4 bytes of size, its stream and a 12-byte tail. An i equal to parts.size()
    // gives the end of the file; a larger one would read past the vector.
    for (std::size_t k = 0; k < i; ++k) at += 4 + layout.parts[k].stream.size() + 12;
    return at;
}

Bytes buildRap(const RapLayout &layout) {
    Bytes bytes;
    Out out{bytes, layout.bigEndian};
    out.raw(layout.head.data(), layout.head.size());
    // countBytes wins over nDataParts and is written as it stands, whatever the byte order.
    if (layout.countBytes)
        out.raw(layout.countBytes->data(), 4);
    else
        out.u32(layout.nDataParts.value_or(static_cast<std::uint32_t>(layout.parts.size())));
    std::size_t at = partOffset(layout, 0);
    for (const PartLayout &p : layout.parts) {
        out.u16(p.year);
        out.u8(p.month);
        out.u8(p.day);
        out.u8(p.hour);
        out.u8(p.minute);
        out.u16(p.attribute);
        out.raw(p.entryReserved.data(), 8);
        out.u32(p.offset.value_or(static_cast<std::uint32_t>(at)));
        at += 4 + p.stream.size() + 12;
    }
    out.raw(layout.gridBytes0.data(), 2);
    out.u16(layout.gridWord2);
    out.u32(static_cast<std::uint32_t>(layout.lat0));
    out.u32(static_cast<std::uint32_t>(layout.lon0));
    out.u32(static_cast<std::uint32_t>(layout.dLon));
    out.u32(static_cast<std::uint32_t>(layout.dLat));
    out.u16(static_cast<std::uint16_t>(layout.nx));
    out.u16(static_cast<std::uint16_t>(layout.ny));
    out.raw(layout.gridBytes24.data(), 16);
    out.u16(layout.compressMethod);
    out.u16(
        static_cast<std::uint16_t>(layout.nLevels.value_or(static_cast<std::int16_t>(layout.levels.size()))));
    for (std::int16_t v : layout.levels) out.u16(static_cast<std::uint16_t>(v));
    out.u16(static_cast<std::uint16_t>(
        layout.nLevelReps.value_or(static_cast<std::int16_t>(layout.levelReps.size()))));
    for (const LevelRep &r : layout.levelReps) out.raw(r.data(), 2);
    out.raw(layout.gapAfterHead.data(), layout.gapAfterHead.size());
    for (const PartLayout &p : layout.parts) {
        out.u32(static_cast<std::uint32_t>(p.compSize.value_or(static_cast<std::int32_t>(p.stream.size()))));
        out.raw(p.stream.data(), p.stream.size());
        out.raw(p.tailBytes.data(), 8);
        out.u32(static_cast<std::uint32_t>(p.tailValue));
    }
    return bytes;
}

bool writeFile(const std::string &path, const Bytes &bytes) {
    std::FILE *fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    // fclose comes first in the test so that the file is closed even after a short write; its
    // result counts because buffered bytes may fail only when flushed.
    ok = std::fclose(fp) == 0 && ok;
    return ok;
}

Bytes readFile(const std::string &path) {
    Bytes bytes;
    std::FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) return bytes;
    std::uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(fp);
    return bytes;
}

Bytes encodeLevelIndexes(const std::vector<std::uint8_t> &indexes, const std::vector<LevelRep> &reps,
                         EncodeOptions options) {
    Bytes stream;
    std::size_t i = 0;
    const std::size_t n = indexes.size();
    while (i < n) {
        const std::uint8_t level = indexes[i];
        // A run stops at 257 cells, since a run code stores the length less 2 in one byte. With no
        // patterns, 300 cells of level 0 become C0 FF and then C0 29.
        std::size_t run = 1;
        while (i + run < n && indexes[i + run] == level && run < 257) ++run;
        if (run >= 2 && options.usePatterns) {
            // The longest repetition entry of this level that fits the run.
            int best = -1;
            // Pattern codes are the bytes below 0x80, so only the first 128 entries can be named.
            for (std::size_t r = 0; r < reps.size() && r < 128; ++r)
                if (reps[r][0] == level && reps[r][1] + 2u <= run &&
                    (best < 0 || reps[r][1] > reps[static_cast<std::size_t>(best)][1]))
                    best = static_cast<int>(r);
            // With run codes on, a level below 32 takes a pattern only if it covers the whole run,
            // as a run code would otherwise finish it in two bytes. In other cases the longest fit
            // is taken and the rest scanned again: ten cells of level 40 with entries for 5 and 3
            // become two patterns of 5.
            if (best >= 0 && (level >= 32 || !options.useRunCodes ||
                              reps[static_cast<std::size_t>(best)][1] + 2u == run)) {
                stream.push_back(static_cast<std::uint8_t>(best));
                i += reps[static_cast<std::size_t>(best)][1] + 2u;
                continue;
            }
        }
        if (run >= 2 && level < 32 && options.useRunCodes) {
            stream.push_back(static_cast<std::uint8_t>(0xC0 + level));
            stream.push_back(static_cast<std::uint8_t>(run - 2));
            i += run;
            continue;
        }
        if (level < 64) {
            stream.push_back(static_cast<std::uint8_t>(0x80 + level));
        } else {
            stream.push_back(0xFE);
            stream.push_back(level);
        }
        // Only one cell is consumed, so a longer run with no usable code comes out cell by cell.
        ++i;
    }
    return stream;
}

}  // namespace rapw
