// Writes the fuzzers' seed corpus and dictionary, made by the project's RAP
// writer: small valid files in both byte orders with every kind of code, and
// damaged ones just past each test of the reader.
//   mizorel_fuzz_seeds CORPUS_DIR DICTIONARY_FILE
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "RapWriter.h"

namespace {

using rapw::Bytes;

struct Seed {
    std::string name;
    std::uint8_t control0;  // time index selector
    Bytes file;
};

// Control byte 1: 40 writes the outputs normally (40 & 3 == 0); 41 puts the
// grid CSV and 42 the listing on a full device.
constexpr std::uint8_t kOutputsNormal = 40;
constexpr std::uint8_t kOutputsVariants[] = {41, 42};

rapw::RapLayout baseLayout(std::int16_t nx, std::int16_t ny, bool bigEndian) {
    rapw::RapLayout layout;
    layout.bigEndian = bigEndian;
    layout.nx = nx;
    layout.ny = ny;
    layout.levels = {0, 5, 10, 20, -1, 32767, -32768, 7};
    layout.levelReps = {{1, 0}, {2, 3}, {3, 255}, {0, 1}, {4, 0}, {7, 1}};
    return layout;
}

rapw::PartLayout part(Bytes stream, std::uint8_t hour = 0) {
    rapw::PartLayout p;
    p.hour = hour;
    p.stream = std::move(stream);
    return p;
}

// A grid of nx x ny cells cycling through the first levels.
Bytes encodedGrid(std::int16_t nx, std::int16_t ny, const rapw::RapLayout &layout,
                  rapw::EncodeOptions opt = {}) {
    std::vector<std::uint8_t> indexes;
    for (int c = 0; c < nx * ny; ++c) indexes.push_back(static_cast<std::uint8_t>((c / 3) % 8));
    return rapw::encodeLevelIndexes(indexes, layout.levelReps, opt);
}

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    auto add = [&](const std::string &name, const rapw::RapLayout &layout, std::uint8_t control0 = 1) {
        out.push_back({name, control0, rapw::buildRap(layout)});
    };

    for (bool be : {false, true}) {
        const std::string order = be ? "be" : "le";
        // The worked example: a 4 x 3 grid from an 8-byte stream with every kind of code.
        rapw::RapLayout example = baseLayout(4, 3, be);
        example.levels.resize(241, 3);
        example.levelReps.assign(6, {0, 0});
        example.levelReps[0] = {9, 0};
        example.levelReps[5] = {7, 1};
        example.parts = {part({0x05, 0xC3, 0x02, 0x85, 0xFE, 0xF0, 0x81, 0x00})};
        add(order + "-worked-example", example);

        // Three parts of a 3 x 2 grid, exported at each index.
        rapw::RapLayout three = baseLayout(3, 2, be);
        for (std::uint8_t h = 0; h < 3; ++h) three.parts.push_back(part(encodedGrid(3, 2, three), h));
        for (std::uint8_t i = 0; i < 3; ++i) add(order + "-three-parts-" + std::to_string(i), three, 1 + i);

        // Larger grids with patterns, runs, direct and escape codes.
        rapw::RapLayout wide = baseLayout(17, 9, be);
        wide.parts = {part(encodedGrid(17, 9, wide)), part(encodedGrid(17, 9, wide, {false, false})),
                      part(encodedGrid(17, 9, wide, {true, false}))};
        for (std::uint8_t i = 0; i < 3; ++i) add(order + "-wide-" + std::to_string(i), wide, 1 + i);

        // One column, one row, one cell.
        for (auto [nx, ny] : {std::pair<int, int>{1, 5}, {6, 1}, {1, 1}}) {
            rapw::RapLayout s = baseLayout(static_cast<std::int16_t>(nx), static_cast<std::int16_t>(ny), be);
            s.parts = {part(encodedGrid(s.nx, s.ny, s))};
            add(order + "-grid-" + std::to_string(nx) + "x" + std::to_string(ny), s);
        }
        // Negative and zero dimensions.
        rapw::RapLayout neg = baseLayout(-1, -2, be);
        neg.parts = {part({0x81, 0x82})};
        add(order + "-negative-dims", neg);
        // A stream far longer than its grid: many codes past the grid's end.
        rapw::RapLayout overlong = baseLayout(3, 5, be);
        overlong.parts = {part(Bytes(700, 0x81)), part(Bytes(400, 0x00))};
        for (std::uint8_t i = 0; i < 2; ++i)
            add(order + "-overlong-stream-" + std::to_string(i), overlong, 1 + i);
        // Long streams without escape codes, which a walk to a few cells
        // crosses in whole blocks of bytes.
        rapw::RapLayout longStream = baseLayout(96, 40, be);
        longStream.parts = {part(encodedGrid(96, 40, longStream)),
                            part(encodedGrid(96, 40, longStream, {false, true}))};
        for (std::uint8_t i = 0; i < 2; ++i)
            add(order + "-long-stream-" + std::to_string(i), longStream, 1 + i);
        rapw::RapLayout zero = baseLayout(0, 4, be);
        zero.parts = {part({0x81})};
        add(order + "-zero-dim", zero);

        // Full tables: 256 levels, 128 repetition entries, runs at both limits.
        rapw::RapLayout full = baseLayout(16, 17, be);
        full.levels.clear();
        for (int i = 0; i < 256; ++i) full.levels.push_back(static_cast<std::int16_t>(i * 97 - 9000));
        full.levelReps.clear();
        for (int i = 0; i < 128; ++i)
            full.levelReps.push_back({static_cast<std::uint8_t>(255 - i), static_cast<std::uint8_t>(i % 4)});
        full.parts = {part({0xDF, 0xFD, 0xC0, 0x00, 0xFE, 0xFF, 0x7F, 0x7F, 0x80, 0xBF, 0xBF, 0x80})};
        add(order + "-full-tables", full);
        rapw::RapLayout empty = baseLayout(2, 2, be);
        empty.levels.clear();
        empty.levelReps.clear();
        empty.parts = {part({0x80, 0x80, 0xC0, 0x00})};
        add(order + "-empty-tables", empty);

        // No data parts.
        rapw::RapLayout none = baseLayout(2, 2, be);
        add(order + "-no-parts", none);

        // Damaged data parts: invalid codes, a run code at the end, a size out
        // of range, a size past the end, an offset past the end, a short tail.
        rapw::RapLayout bad = baseLayout(2, 2, be);
        bad.parts = {part({0x85, 0xC1, 0x00, 0xE5, 0x01, 0x02}), part({0x81, 0x81, 0x81, 0xC0})};
        rapw::PartLayout size0 = part({0x81});
        size0.compSize = 0;
        rapw::PartLayout sizeBig = part({0x81});
        sizeBig.compSize = 100000000;
        rapw::PartLayout offsetPast = part({0x81});
        offsetPast.offset = 0x7FFFFFF0;
        bad.parts.push_back(size0);
        bad.parts.push_back(sizeBig);
        bad.parts.push_back(offsetPast);
        for (std::uint8_t i = 0; i < 5; ++i) add(order + "-damaged-part-" + std::to_string(i), bad, 1 + i);
        rapw::RapLayout shortTail = baseLayout(2, 2, be);
        shortTail.parts = {part({0xC1, 0x02})};
        Bytes shortBytes = rapw::buildRap(shortTail);
        shortBytes.resize(shortBytes.size() - 5);
        out.push_back({order + "-short-tail", 1, shortBytes});

        // A head truncated inside its level table.
        Bytes truncated = rapw::buildRap(three);
        truncated.resize(rapw::headBytes(three) - 7);
        out.push_back({order + "-truncated-head", 1, truncated});
    }

    // Refusals of the head: magic, counts, compression method, table sizes.
    rapw::RapLayout refuse = baseLayout(2, 2, false);
    refuse.parts = {part({0xC0, 0x02})};
    rapw::RapLayout s = refuse;
    s.head[5] = 'Q';
    add("bad-magic", s);
    s = refuse;
    s.nDataParts = 1000001;
    add("bad-count", s);
    s = refuse;
    s.compressMethod = 2;
    add("bad-compress-method", s);
    s = refuse;
    s.nLevels = 257;
    add("bad-levels", s);
    s = refuse;
    s.nLevelReps = 129;
    add("bad-level-reps", s);
    // A grid whose record block is too large to allocate.
    s = refuse;
    s.nx = 32767;
    s.ny = 32767;
    add("huge-grid", s);
    return out;
}

void writeDictionary(const std::string &path) {
    // Tokens as libFuzzer reads them: "\xNN" escapes inside double quotes.
    auto le32 = [](std::uint32_t v) {
        return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                     static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    };
    auto be32 = [](std::uint32_t v) {
        return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                     static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    };
    const std::vector<fuzzsupport::DictionaryToken> tokens = {
        {"magic", Bytes{'J', 'M', 'A', 'R', 'A', 'P'}},
        {"method_le", Bytes{1, 0}},
        {"method_be", Bytes{0, 1}},
        {"levels_max_le", Bytes{0, 1}},
        {"levels_over_le", Bytes{1, 1}},
        {"reps_max_le", Bytes{128, 0}},
        {"reps_max_be", Bytes{0, 128}},
        {"parts_one_le", le32(1)},
        {"parts_one_be", be32(1)},
        {"parts_max_le", le32(1000000)},
        {"parts_max_be", be32(1000000)},
        {"size_max_le", le32(100000000)},
        {"size_max_be", be32(100000000)},
        {"minus_one", le32(0xFFFFFFFF)},
        {"code_escape", Bytes{0xFE}},
        {"code_run_max", Bytes{0xDF, 0xFF}},
        {"code_run_min", Bytes{0xC0, 0x00}},
        {"code_direct", Bytes{0x80}},
        {"code_invalid", Bytes{0xE0}},
        {"code_ff", Bytes{0xFF}},
    };
    fuzzsupport::writeDictionary(path, tokens);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR DICTIONARY_FILE\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    auto write = [&](const std::string &name, std::uint8_t control0, std::uint8_t control1,
                     const Bytes &file) {
        Bytes input(file.size() + 2);
        input[0] = control0;
        input[1] = control1;
        std::copy(file.begin(), file.end(), input.begin() + 2);
        if (rapw::writeFile(dir + "/" + name, input)) return true;
        std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
        return false;
    };
    for (const Seed &seed : seeds()) {
        if (!write(seed.name, seed.control0, kOutputsNormal, seed.file)) return 1;
        // The valid files with the outputs on a full device.
        if (seed.name.find("wide") == std::string::npos && seed.name.find("three-parts") == std::string::npos)
            continue;
        for (std::uint8_t control1 : kOutputsVariants)
            if (!write(seed.name + "-outputs-" + std::to_string(control1), seed.control0, control1,
                       seed.file))
                return 1;
    }
    writeDictionary(argv[2]);
    return 0;
}
