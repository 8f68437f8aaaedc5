// Shared helpers of the native tests: a scratch directory that is also the
// current directory, standard-error capture, and file contents.
#ifndef MIZOREL_TESTSUPPORT_H
#define MIZOREL_TESTSUPPORT_H

#include <gtest/gtest.h>

#include <string>

#include "RapWriter.h"
#include "Reader.h"

namespace testsupport {

// A fresh directory, made current for the test and removed afterwards.
class ScratchDir : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // Writes bytes to name in the scratch dir and returns its path.
    std::string put(const std::string &name, const rapw::Bytes &bytes) const;
    std::string dir_;

  private:
    std::string previous_;
};

std::string readText(const std::string &path);  // "" when missing
bool fileExists(const std::string &path);

// Text as a Windows program writes it to a text-mode stream: "\n" as "\r\n".
std::string textMode(const std::string &text);

// Standard error written while fn runs.
template <typename Fn>
std::string stderrOf(Fn &&fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
}

// Shift_JIS texts that the output files and diagnostics hold.
inline const std::string kSjisFirstLatitude = "\x8f\x89\x8a\xfa\x88\xdc\x93\x78";
inline const std::string kSjisSpacing = "\x8a\x69\x8e\x71\x8a\xd4\x8a\x75";
inline const std::string kSjisCount = "\x8a\x69\x8e\x71\x90\x94  ";  // padded to 8 bytes
inline const std::string kSjisFirstLongitude = "\x8f\x89\x8a\xfa\x8c\x6f\x93\x78";
inline const std::string kSjisExpansionFailed =
    "\x89\xf0\x93\x80\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd";

// What the decoder writes after the byte dump of an invalid stream.
inline const std::string kInvalidCodeTail = "\nrapfUnComp() : " + kSjisExpansionFailed + "\n";
// The decoder's diagnostic for a stream of the wrong number of cells.
std::string wrongSizeText(long long cells, long long expected);

// The 3 x 2 sample grid: 2015-07-01 03:05, attribute 10, cells 0 25 -4 /
// 3 32767 12, lat0 36000000, lon0 139000000, dLon 12500, dLat 8333.
rapw::RapLayout sampleLayout(bool bigEndian = false);
// Its grid CSV and level listing, byte for byte.
extern const std::string kSampleCsv;
extern const std::string kSampleListing;

// A small valid file: nx x ny grid, levels 0..n-1 as given, one part per
// stream.
rapw::RapLayout smallLayout(std::int16_t nx, std::int16_t ny, std::vector<rapw::Bytes> streams,
                            bool bigEndian = false);

// A time as a reader gives it.
inline ReaderTime makeTime(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                           std::int32_t minute, std::int32_t second = 0, bool utc = false) {
    ReaderTime time;
    time.year = year;
    time.month = month;
    time.day = day;
    time.hour = hour;
    time.minute = minute;
    time.second = second;
    time.utc = utc;
    return time;
}

}  // namespace testsupport

#endif
