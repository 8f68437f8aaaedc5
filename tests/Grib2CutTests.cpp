// Cut and glued GRIB2 files through the seam: a file cut at every section
// boundary (and inside every section), bytes between messages that are no
// message, a flipped "GRIB" marker, a section 0 whose total length is
// wrong. Nothing is lost without a word: each cut or broken message and
// each stretch of such bytes is one damaged part, and reading resumes at the
// next message.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Grib2File.h"
#include "GribWriter.h"
#include "Reader.h"

namespace {

using gribw::Bytes;

constexpr std::uint32_t kNi = 5, kNj = 4;

// Two messages of three and two fields; field f of message m has its cells
// at level (c / 3 + f + m) % 6 and is stamped 10 * f minutes after the
// message's reference time.
std::vector<gribw::Message> twoMessages() {
    std::vector<gribw::Message> messages;
    for (int m = 0; m < 2; ++m) {
        gribw::Message msg;
        msg.reference = {2021, 8, 14, static_cast<std::uint8_t>(20 + m), 0, 0};
        msg.grid.ni = kNi;
        msg.grid.nj = kNj;
        for (int f = 0; f < 3 - m; ++f) {
            gribw::Field field;
            field.representative = {5, 10, 20, 40, 80};
            field.forecastTime = 10 * f;
            for (std::uint32_t c = 0; c < kNi * kNj; ++c)
                field.levels.push_back(
                    static_cast<std::uint16_t>((c / 3 + static_cast<unsigned>(f + m)) % 6));
            msg.fields.push_back(field);
        }
        messages.push_back(msg);
    }
    return messages;
}

struct Opened {
    Bytes bytes;
    std::string messages;
    ReaderFile *file = nullptr;
    int code = -1;
    ~Opened() { readerClose(file); }
};

void collect(void *context, MessageKind, const char *text, std::size_t length) {
    static_cast<std::string *>(context)->append(text, length);
}

std::unique_ptr<Opened> open(Bytes bytes) {
    auto o = std::make_unique<Opened>();
    o->bytes = std::move(bytes);
    o->code = readerOpen(byteSourceFromMemory(o->bytes.data(), o->bytes.size()),
                         MessageSink{&o->messages, collect}, &o->file);
    return o;
}

// What a part should be: the field (message, field) it is, read whole; or
// damaged with code, its time known or not.
struct Want {
    int message = -1, field = -1;  // -1: a damaged part
    int code = 0;
    bool timeKnown = true;
};

// Checks every part of o against wants: sound fields decode to their cells
// and times, damaged ones refuse with their code (the same from each decode).
void expectParts(Opened &o, const std::vector<gribw::Message> &messages, const std::vector<Want> &wants) {
    ASSERT_EQ(o.code, 0) << o.messages;
    ASSERT_EQ(readerPartCount(o.file), static_cast<std::int32_t>(wants.size())) << o.messages;
    for (std::size_t i = 0; i < wants.size(); ++i) {
        SCOPED_TRACE("part " + std::to_string(i));
        const auto index = static_cast<std::int32_t>(i);
        const Want &w = wants[i];
        const ReaderGrid &grid = readerGrid(o.file, index);
        // Every part, damaged or not, lies on the file's grid.
        ASSERT_EQ(grid.nx, static_cast<std::int32_t>(kNi));
        ASSERT_EQ(grid.ny, static_cast<std::int32_t>(kNj));
        std::vector<std::int16_t> cells(kNi * kNj, 0x7ABC);
        const int whole = readerDecodeWindow(o.file, index, {0, grid.ny, 0, grid.nx}, cells.data(), grid.nx);
        std::int16_t one = 0;
        const int window = readerDecodeWindow(o.file, index, {1, 1, 2, 1}, &one, 1);
        if (w.message < 0) {
            EXPECT_EQ(whole, w.code) << o.messages;
            EXPECT_EQ(window, w.code);
            EXPECT_EQ(readerPartTimeKnown(o.file, index), w.timeKnown);
            continue;
        }
        ASSERT_EQ(whole, 0) << o.messages;
        EXPECT_TRUE(readerPartTimeKnown(o.file, index));
        const gribw::Field &f =
            messages[static_cast<std::size_t>(w.message)].fields[static_cast<std::size_t>(w.field)];
        const ReaderPart &part = readerPart(o.file, index);
        for (std::size_t c = 0; c < cells.size(); ++c)
            ASSERT_EQ(cells[c], f.levels[c] == 0
                                    ? kReaderMissing
                                    : static_cast<std::int16_t>(f.representative[f.levels[c] - 1u]))
                << c;
        EXPECT_EQ(part.time.hour, 20 + w.message);
        EXPECT_EQ(part.time.minute, 10 * w.field);
    }
}

// A file cut at every section boundary and in the middle of every section:
// the fields whose section 7 lies whole before the cut read as written; a
// cut inside a message adds one damaged part, the field being read (its
// time known) or one of its own (no time); a cut at a message boundary
// loses nothing. A file cut before its first field holds none.
TEST(Grib2Cut, EverySectionBoundaryAndMiddle) {
    const std::vector<gribw::Message> messages = twoMessages();
    const gribw::Built built = gribw::build(messages);
    std::vector<std::size_t> cuts;
    for (const gribw::SectionPlace &p : built.sections) {
        cuts.push_back(p.offset);
        cuts.push_back(p.offset + p.length / 2);
        cuts.push_back(p.offset + p.length);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    auto sectionEnd = [&](int m, int f, int number) {
        for (const gribw::SectionPlace &p : built.sections)
            if (p.message == m && p.field == f && p.number == number) return p.offset + p.length;
        return std::size_t{0};
    };
    auto messageSpan = [&](int m) {
        std::size_t first = SIZE_MAX, last = 0;
        for (const gribw::SectionPlace &p : built.sections)
            if (p.message == m) {
                first = std::min(first, p.offset);
                last = std::max(last, p.offset + p.length);
            }
        return std::make_pair(first, last);
    };
    for (const std::size_t cut : cuts) {
        if (cut == 0) continue;
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(built.bytes.size()));
        std::vector<Want> wants;
        bool anyField = false;
        for (int m = 0; m < 2; ++m) {
            const auto span = messageSpan(m);
            if (cut <= span.first) break;
            const auto fields = static_cast<int>(messages[static_cast<std::size_t>(m)].fields.size());
            bool damaged = false;
            for (int f = 0; f < fields; ++f) {
                if (sectionEnd(m, f, 7) <= cut) {
                    wants.push_back({m, f, 0, true});
                    anyField = true;
                } else if (sectionEnd(m, f, 4) <= cut) {
                    wants.push_back({-1, -1, GRIB2_CUT_SHORT, true});
                    anyField = true;
                    damaged = true;
                    break;
                }
            }
            if (cut < span.second && !damaged) wants.push_back({-1, -1, GRIB2_CUT_SHORT, false});
        }
        Bytes bytes(built.bytes.begin(), built.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        auto o = open(bytes);
        if (!anyField) {
            // Refused: no field (or, inside section 0, not even a head).
            EXPECT_EQ(o->code, cut < 16 ? int{READER_NOT_RECOGNISED} : int{GRIB2_NO_FIELDS}) << o->messages;
            continue;
        }
        expectParts(*o, messages, wants);
    }
}

// Bytes that are no message, where they lie: each stretch is one damaged
// part of no time, and the next "GRIB" of edition 2 is read on.
TEST(Grib2Cut, BytesBetweenMessagesFlippedMarkersAndWrongTotals) {
    const std::vector<gribw::Message> messages = twoMessages();
    const gribw::Built built = gribw::build(messages);
    const std::size_t second = built.octetOffset(1, -1, 0, 1);
    const Want notMessage{-1, -1, GRIB2_NOT_A_MESSAGE, false};
    const std::vector<Want> sound = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}};
    struct Case {
        const char *name;
        Bytes bytes;
        std::vector<Want> wants;
    };
    std::vector<Case> cases;
    {
        Bytes b = built.bytes;
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(second), 37, 0x00);
        cases.push_back({"zeros between messages", b, {{0, 0}, {0, 1}, {0, 2}, notMessage, {1, 0}, {1, 1}}});
    }
    {
        Bytes b = built.bytes;
        const Bytes junk = {'G', 'R', 'I', 'B', 0, 0, 0, 1, 'x', 'G', 'R'};  // a marker of edition 1
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(second), junk.begin(), junk.end());
        cases.push_back({"an edition 1 marker between messages",
                         b,
                         {{0, 0}, {0, 1}, {0, 2}, notMessage, {1, 0}, {1, 1}}});
    }
    {
        Bytes b = built.bytes;
        b[second + 3] = 'X';
        cases.push_back({"the second message's marker flipped", b, {{0, 0}, {0, 1}, {0, 2}, notMessage}});
    }
    {
        Bytes b = built.bytes;
        b.insert(b.end(), {'\n', 'e', 'n', 'd'});
        cases.push_back(
            {"bytes after the last message", b, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, notMessage}});
    }
    {
        gribw::Built b = built;
        b.patch(b.octetOffset(0, -1, 0, 9), b.bytes.size() + 1000, 8);
        cases.push_back({"a total past the file's end on a whole message", b.bytes, sound});
    }
    {
        gribw::Built b = built;
        b.patch(b.octetOffset(0, -1, 0, 9), 12, 8);
        cases.push_back({"a total too small to be a message", b.bytes, sound});
    }
    {
        // A download cut inside message 0's last field, then the whole file.
        Bytes b(built.bytes.begin(),
                built.bytes.begin() + static_cast<std::ptrdiff_t>(built.octetOffset(0, 2, 7, 3)));
        b.insert(b.end(), built.bytes.begin(), built.bytes.end());
        // Message 0's total now reaches into the copy: its field 2 breaks
        // there, and the bytes from where its total ends to the copy's
        // second message are no message.
        cases.push_back(
            {"a cut message, then the whole file",
             b,
             {{0, 0}, {0, 1}, {-1, -1, GRIB2_BAD_DATA_SECTION, true}, notMessage, {1, 0}, {1, 1}}});
    }
    {
        // Hostile bytes: broken messages one after the other, with bytes
        // between them, are one stretch, not a part each.
        Bytes b(built.bytes.begin(), built.bytes.begin() + static_cast<std::ptrdiff_t>(second));
        const Bytes broken = {
            'G', 'R', 'I', 'B', 0, 0, 0,  2, 0, 0, 0, 0,  0,
            0,   0,   24,  0,   0, 0, 99, 1, 0, 0, 0, 'x'};  // section 1 longer than the message
        for (int k = 0; k < 200; ++k) b.insert(b.end(), broken.begin(), broken.end());
        b.insert(b.end(), built.bytes.begin() + static_cast<std::ptrdiff_t>(second), built.bytes.end());
        cases.push_back({"two hundred broken messages",
                         b,
                         {{0, 0}, {0, 1}, {0, 2}, {-1, -1, GRIB2_BROKEN_MESSAGE, false}, {1, 0}, {1, 1}}});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto o = open(c.bytes);
        expectParts(*o, messages, c.wants);
    }
}

// What the reader says of a stretch and of a cut message: where they lie,
// and why, in one line each when they are decoded.
TEST(Grib2Cut, RefusalsNameWhereAndWhy) {
    const gribw::Built built = gribw::build(twoMessages());
    const std::size_t second = built.octetOffset(1, -1, 0, 1);
    Bytes b = built.bytes;
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(second), 37, 0x00);
    b.resize(second + 37 + 30);  // message 1 cut inside its section 1
    auto o = open(b);
    ASSERT_EQ(o->code, 0) << o->messages;
    ASSERT_EQ(readerPartCount(o->file), 5);
    std::int16_t cell = 0;
    o->messages.clear();
    EXPECT_EQ(readerDecodeWindow(o->file, 3, {0, 1, 0, 1}, &cell, 1), GRIB2_NOT_A_MESSAGE);
    EXPECT_EQ(o->messages,
              "GRIB2: the 37 bytes from offset " + std::to_string(second) +
                  ": bytes between messages that are not a GRIB2 message (no GRIB2 marker begins "
                  "there)\n");
    o->messages.clear();
    EXPECT_EQ(readerDecodeWindow(o->file, 4, {0, 1, 0, 1}, &cell, 1), GRIB2_CUT_SHORT);
    EXPECT_EQ(o->messages,
              "GRIB2: message 2 at offset " + std::to_string(second + 37) +
                  ": the file ends inside this message (cut short) (a section length does not fit it)\n");
    EXPECT_FALSE(readerPartTimeKnown(o->file, 4));
    EXPECT_TRUE(readerPartTimeKnown(o->file, 2));
}

}  // namespace
