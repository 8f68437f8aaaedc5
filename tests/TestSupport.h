// Shared helpers of the native tests: a scratch directory that is also the
// current directory, standard-error capture, and file contents.
#ifndef MIZOREL_TESTSUPPORT_H
#define MIZOREL_TESTSUPPORT_H

#include <gtest/gtest.h>

#include <string>

#include "RapWriter.h"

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

// Standard error written while fn runs.
template <typename Fn>
std::string stderrOf(Fn &&fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
}

// A small valid file: nx x ny grid, levels 0..n-1 as given, one part per
// stream.
rapw::RapSpec smallSpec(std::int16_t nx, std::int16_t ny, std::vector<rapw::Bytes> streams,
                        bool bigEndian = false);

}  // namespace testsupport

#endif
