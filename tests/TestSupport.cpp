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
    std::string pattern = std::filesystem::temp_directory_path().string() + "/mizorel-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
}

void ScratchDir::TearDown() {
    if (chdir(previous_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << previous_;
    std::error_code ec;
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

rapw::RapSpec smallSpec(std::int16_t nx, std::int16_t ny, std::vector<rapw::Bytes> streams, bool bigEndian) {
    rapw::RapSpec spec;
    spec.bigEndian = bigEndian;
    spec.nx = nx;
    spec.ny = ny;
    spec.levels = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (std::size_t i = 0; i < streams.size(); ++i) {
        rapw::PartSpec part;
        part.hour = static_cast<std::uint8_t>(i / 2);
        part.minute = static_cast<std::uint8_t>(30 * (i % 2));
        part.stream = std::move(streams[i]);
        spec.parts.push_back(part);
    }
    return spec;
}

}  // namespace testsupport
