/*
 * Gives tests a private working directory, small file helpers, and ready-made RAP layouts with the
 * exact texts expected from them. SetUp moves the whole process into a new directory and TearDown
 * moves it back before deleting, so relative paths in a test resolve inside it. The layout
 * builders set the fields a test depends on and leave the rest to the writer's defaults. The
 * expected CSV and listing are literal texts, so a change to the sample layout has to be made in
 * them too.
 */
#include "TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace testsupport {

void ScratchDir::SetUp() {
    char buf[4096];
    previous_ = getcwd(buf, sizeof buf) ? buf : ".";
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string,
    // and it holds the real directory name afterwards.
    std::string pattern = std::filesystem::temp_directory_path().string() + "/mizorel-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
}

void ScratchDir::TearDown() {
    if (chdir(previous_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << previous_;
    std::error_code ec;
    // Adding the owner's rights back lets the removal work after a test took them from the
    // directory. The error_code overloads keep cleanup from throwing.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    std::filesystem::remove_all(dir_, ec);
}

std::string ScratchDir::put(const std::string &name, const rapw::Bytes &bytes) const {
    std::string p = path(name);
    EXPECT_TRUE(rapw::writeFile(p, bytes)) << p;
    return p;
}

std::string readText(const std::string &path) {
    rapw::Bytes b = rapw::readFile(path);
    return std::string(b.begin(), b.end());
}

bool fileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string textMode(const std::string &text) {
    std::string out;
    for (char c : text) {
        // "a\nb" becomes "a\r\nb"; a "\r" already present is kept, so "\r\n" becomes "\r\r\n".
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Byte escapes keep the comparison independent of the source file's encoding. The count found
// comes first, the expected count second.
std::string wrongSizeText(long long cells, long long expected) {
    return "rapfUnComp() : "
           "\x82\xa8\x82\xa9\x82\xb5\x82\xc8\x82\xb1\x82\xc6\x82\xaa\x8b\x4e\x82\xb1\x82\xe8\x82\xdc\x82\xb5"
           "\x82\xbd"
           "\n\x89\xf0\x93\x80\x8c\xe3\x82\xcc\x83\x54\x83\x43\x83\x59(" +
           std::to_string(cells) + ") \x82\xaa\x81\x41\x82\xa0\x82\xe9\x82\xd7\x82\xab\x92\x6c(" +
           std::to_string(expected) + ")\x82\xc6\x88\xea\x92\x76\x82\xb5\x82\xdc\x82\xb9\x82\xf1.\n";
}

rapw::RapLayout sampleLayout(bool bigEndian) {
    rapw::RapLayout layout;
    layout.bigEndian = bigEndian;
    layout.nx = 3;  // the writer's default geometry otherwise
    layout.ny = 2;
    layout.levels = {0, 25, -4, 3, 32767, 12};
    rapw::PartLayout part;  // the writer's default day
    part.hour = 3;
    part.minute = 5;
    part.attribute = 10;
    // Code 0x80 + k selects level index k, so the six codes lay the level table out over the grid
    // in order.
    part.stream = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85};
    layout.parts.push_back(part);
    return layout;
}

// Level -4 is expected as -1.0 here, while the listing keeps -4. The second row's latitude is
// 36.000000 - 0.008333 = 35.991667.
const std::string kSampleCsv = "2015/07/01 03:05:00,10\r\n" + kSjisFirstLatitude + ",36.000000\r\n" +
                               kSjisSpacing + ",-0.008333\r\n" + kSjisCount + ",   2\r\n" +
                               kSjisFirstLongitude + ",139.000000\r\n" + kSjisSpacing + ",+0.0125\r\n" +
                               kSjisCount +
                               ",   3\r\n"
                               " ,139.000000,139.012500,139.025000\r\n"
                               "36.000000,       0.0,   25.0,   -1.0\r\n"
                               "35.991667,       3.0,32767.0,   12.0\r\n";

const std::string kSampleListing =
    "Level Max Counts , 6\r\nLevel No. , Index number\r\n"
    " 0 , 0\r\n 1 , 25\r\n 2 , -4\r\n 3 , 3\r\n 4 , 32767\r\n 5 , 12\r\n";

rapw::RapLayout smallLayout(std::int16_t nx, std::int16_t ny, std::vector<rapw::Bytes> streams,
                            bool bigEndian) {
    rapw::RapLayout layout;
    layout.bigEndian = bigEndian;
    layout.nx = nx;
    layout.ny = ny;
    layout.levels = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (std::size_t i = 0; i < streams.size(); ++i) {
        rapw::PartLayout part;
        // Part i is stamped i half-hours after midnight: i = 3 gives 01:30. The hour stays below
        // 24 for up to 48 streams.
        part.hour = static_cast<std::uint8_t>(i / 2);
        part.minute = static_cast<std::uint8_t>(30 * (i % 2));
        part.stream = std::move(streams[i]);
        layout.parts.push_back(part);
    }
    return layout;
}

}  // namespace testsupport
