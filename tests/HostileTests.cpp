// Both exports in a hostile process: FIFOs and sockets in place of files, a
// listing that is the RAP file under another name, files that another call
// holds, standard error closed or a broken pipe, a full file system, the RAP
// file rewritten during a call, and overlapping calls. Every call runs in a
// child process with a time limit: it must return, never hang or kill its host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Mizorel.h"
#include "ReadSeam.h"
#include "TestSupport.h"

using testsupport::fileExists;
using testsupport::kSampleCsv;
using testsupport::kSampleListing;
using testsupport::readText;

namespace {

constexpr char kListingBefore[] = "an earlier listing\r\n";
constexpr char kCsvBefore[] = "previous\r\n";

// How a child's standard error is set up.
enum class Stderr { Captured, Closed, BrokenPipe };

struct ChildOutcome {
    bool returned = false;  // the call returned within the time limit
    bool exited = false;    // the child exited normally
    int signal = 0;         // the signal that ended it, if any
    int result = -999;      // what the call returned
    std::string err;        // standard error (Captured only)
};

// A result that cannot come from an export: the call left SIGPIPE blocked
// or pending in its host.
constexpr int kSigpipeLeftBehind = -1000;

// Runs call in a child process with standard error as asked; waits at most
// `seconds` for its result and kills it after that.
ChildOutcome inChild(const std::function<int()> &call, Stderr mode = Stderr::Captured, int seconds = 20) {
    ChildOutcome outcome;
    char errPattern[] = "/tmp/mizorel-child-err-XXXXXX";
    const int errFile = mkstemp(errPattern);
    int resultPipe[2];
    if (errFile < 0 || pipe(resultPipe) != 0) {
        ADD_FAILURE() << "no pipe or file for the child";
        return outcome;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(resultPipe[0]);
        signal(SIGPIPE, SIG_DFL);
        if (mode == Stderr::Captured) {
            dup2(errFile, 2);
        } else if (mode == Stderr::Closed) {
            close(2);
        } else {
            int broken[2];
            if (pipe(broken) != 0) _exit(90);
            close(broken[0]);
            dup2(broken[1], 2);
            close(broken[1]);
        }
        close(errFile);
        const int result = call();
        if (write(resultPipe[1], &result, sizeof result) != sizeof result) _exit(91);
        _exit(0);
    }
    close(resultPipe[1]);
    pollfd ready = {resultPipe[0], POLLIN, 0};
    if (poll(&ready, 1, seconds * 1000) == 1 &&
        read(resultPipe[0], &outcome.result, sizeof outcome.result) == sizeof outcome.result)
        outcome.returned = true;
    if (!outcome.returned) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    outcome.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    close(resultPipe[0]);
    outcome.err = readText(errPattern);
    close(errFile);
    unlink(errPattern);
    return outcome;
}

// SIGPIPE neither blocked nor pending in the calling thread.
bool sigpipeClear() {
    sigset_t mask, pending;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigpending(&pending);
    return sigismember(&mask, SIGPIPE) == 0 && sigismember(&pending, SIGPIPE) == 0;
}

int readRap(const std::string &rap, const std::string &csv, int index = 0) {
    const int result = Read_RAP_File("", rap.c_str(), csv.c_str(), index);
    return sigpipeClear() ? result : kSigpipeLeftBehind;
}

int countOf(const std::string &rap) {
    const int result = Get_TimeIndex_Count(rap.c_str());
    return sigpipeClear() ? result : kSigpipeLeftBehind;
}

std::string cantOpen(const std::string &path) { return "Open_RAP_File() : can not open '" + path + "'\n"; }
std::string cantCreateListing(int error) {
    return "Read_RAP_File() : can not create 'SWT_Level.CSV' (error " + std::to_string(error) + ").\n";
}
const std::string kListingIsRap =
    "Read_RAP_File() : 'SWT_Level.CSV' is the RAP file itself; it is not overwritten.\n";

rapw::Bytes bytesOf(const std::string &s) { return rapw::Bytes(s.begin(), s.end()); }

// A grid CSV that stood at out.csv before the call.
void putCsvBefore() { ASSERT_TRUE(rapw::writeFile("out.csv", bytesOf(kCsvBefore))); }

void makeFifo(const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }

// A listening socket bound at path; the descriptor stays open for the test.
int makeSocket(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << path;
    EXPECT_EQ(listen(fd, 1), 0);
    return fd;
}

// Another call's hold on a file: an open description with a lock of its own.
int holdLocked(const std::string &path, int lock) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(flock(fd, lock | LOCK_NB), 0) << path;
    return fd;
}

class HostileTest : public testsupport::ScratchDir {
  protected:
    void SetUp() override {
        ScratchDir::SetUp();
        rapBytes_ = rapw::buildRap(testsupport::sampleLayout());
    }
    // A fresh directory below the scratch dir, made current, holding the
    // sample RAP file "in.rap" and an earlier listing.
    void enterCaseDir(const std::string &name) {
        const std::string dir = path(name);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ASSERT_TRUE(rapw::writeFile("in.rap", rapBytes_));
        ASSERT_TRUE(rapw::writeFile("SWT_Level.CSV", bytesOf(kListingBefore)));
    }
    rapw::Bytes rapBytes_;
};

// What a hostile path does to one call, and what must be left afterwards.
struct HostileCase {
    const char *name;
    std::function<void(std::vector<int> &)> arrange;  // in the case's directory
    std::function<int()> call;
    int result;
    std::string diagnostics;
    Stderr stderrMode = Stderr::Captured;
    // Files afterwards: name and bytes; "<absent>" for none.
    std::vector<std::pair<std::string, std::string>> after = {};
};

const std::string kAbsent = "<absent>";

TEST_F(HostileTest, HostilePathsFailWithoutHangingOrKillingTheHost) {
    const std::string rapText(rapBytes_.begin(), rapBytes_.end());
    auto read = [](std::string rap, std::string csv) { return [=] { return readRap(rap, csv); }; };
    auto count = [](std::string rap) { return [=] { return countOf(rap); }; };
    auto nothing = [](std::vector<int> &) {};
    auto csvBefore = [](std::vector<int> &) { putCsvBefore(); };
    const std::vector<HostileCase> cases = {
        // FIFOs and sockets are neither opened for a write nor read from.
        {"FIFO as csvPath, nobody reading",
         [](std::vector<int> &) { makeFifo("out.csv"); },
         read("in.rap", "out.csv"),
         ENXIO,
         "",
         Stderr::Captured,
         {{"SWT_Level.CSV", kListingBefore}}},
        {"FIFO as csvPath, a reader waiting",
         [](std::vector<int> &held) {
             makeFifo("out.csv");
             held.push_back(open("out.csv", O_RDONLY | O_NONBLOCK));
         },
         read("in.rap", "out.csv"),
         ENXIO,
         "",
         Stderr::Captured,
         {{"SWT_Level.CSV", kListingBefore}}},
        {"FIFO as the RAP file, count", [](std::vector<int> &) { makeFifo("in.fifo"); }, count("in.fifo"), -1,
         cantOpen("in.fifo")},
        {"FIFO as the RAP file, read",
         [](std::vector<int> &held) {
             makeFifo("in.fifo");
             // A writer waiting on the other end.
             held.push_back(open("in.fifo", O_RDWR | O_NONBLOCK));
             putCsvBefore();
         },
         read("in.fifo", "out.csv"),
         -1,
         cantOpen("in.fifo"),
         Stderr::Captured,
         {{"out.csv", ""}, {"SWT_Level.CSV", kListingBefore}}},
        {"FIFO as the listing",
         [](std::vector<int> &) {
             ASSERT_EQ(unlink("SWT_Level.CSV"), 0);
             makeFifo("SWT_Level.CSV");
         },
         read("in.rap", "out.csv"),
         ENXIO,
         cantCreateListing(ENXIO),
         Stderr::Captured,
         {{"out.csv", kSampleCsv}}},
        {"socket as csvPath",
         [](std::vector<int> &held) { held.push_back(makeSocket("out.csv")); },
         read("in.rap", "out.csv"),
         ENXIO,
         "",
         Stderr::Captured,
         {{"SWT_Level.CSV", kListingBefore}}},
        {"socket as the RAP file", [](std::vector<int> &held) { held.push_back(makeSocket("in.sock")); },
         count("in.sock"), -1, cantOpen("in.sock")},
        {"socket as the listing",
         [](std::vector<int> &held) {
             ASSERT_EQ(unlink("SWT_Level.CSV"), 0);
             held.push_back(makeSocket("SWT_Level.CSV"));
         },
         read("in.rap", "out.csv"),
         ENXIO,
         cantCreateListing(ENXIO),
         Stderr::Captured,
         {{"out.csv", kSampleCsv}}},
        // Character devices are files to write to.
        {"/dev/null as csvPath",
         nothing,
         read("in.rap", "/dev/null"),
         0,
         "",
         Stderr::Captured,
         {{"SWT_Level.CSV", kSampleListing}}},

        // The listing is the RAP file under another name: nothing is created.
        {"listing a hard link to the RAP file",
         [](std::vector<int> &) {
             ASSERT_EQ(unlink("SWT_Level.CSV"), 0);
             ASSERT_EQ(link("in.rap", "SWT_Level.CSV"), 0);
         },
         read("in.rap", "out.csv"),
         -1,
         kListingIsRap,
         Stderr::Captured,
         {{"in.rap", rapText}, {"out.csv", kAbsent}}},
        {"listing a symbolic link to the RAP file",
         [](std::vector<int> &) {
             ASSERT_EQ(unlink("SWT_Level.CSV"), 0);
             ASSERT_EQ(symlink("in.rap", "SWT_Level.CSV"), 0);
         },
         read("in.rap", "out.csv"),
         -1,
         kListingIsRap,
         Stderr::Captured,
         {{"in.rap", rapText}, {"out.csv", kAbsent}}},
        {"RAP file a symbolic link to the listing",
         [](std::vector<int> &) { ASSERT_EQ(symlink("SWT_Level.CSV", "link.rap"), 0); },
         read("link.rap", "out.csv"),
         -1,
         kListingIsRap,
         Stderr::Captured,
         {{"SWT_Level.CSV", kListingBefore}, {"out.csv", kAbsent}}},

        // Files that another call holds, as Windows' share modes treat them.
        {"csvPath held by a call writing it",
         [](std::vector<int> &held) {
             putCsvBefore();
             held.push_back(holdLocked("out.csv", LOCK_EX));
         },
         read("in.rap", "out.csv"),
         EACCES,
         "",
         Stderr::Captured,
         {{"out.csv", kCsvBefore}, {"SWT_Level.CSV", kListingBefore}}},
        {"csvPath held by a call reading it",
         [](std::vector<int> &held) {
             putCsvBefore();
             held.push_back(holdLocked("out.csv", LOCK_SH));
         },
         read("in.rap", "out.csv"),
         EACCES,
         "",
         Stderr::Captured,
         {{"out.csv", kCsvBefore}}},
        {"RAP file held by a call writing it, count",
         [](std::vector<int> &held) { held.push_back(holdLocked("in.rap", LOCK_EX)); }, count("in.rap"), -1,
         cantOpen("in.rap")},
        {"RAP file held by a call writing it, read",
         [](std::vector<int> &held) {
             putCsvBefore();
             held.push_back(holdLocked("in.rap", LOCK_EX));
         },
         read("in.rap", "out.csv"),
         -1,
         cantOpen("in.rap"),
         Stderr::Captured,
         {{"out.csv", ""}, {"SWT_Level.CSV", kListingBefore}}},
        {"RAP file held by a call reading it",
         [](std::vector<int> &held) { held.push_back(holdLocked("in.rap", LOCK_SH)); },
         read("in.rap", "out.csv"),
         0,
         "",
         Stderr::Captured,
         {{"out.csv", kSampleCsv}, {"SWT_Level.CSV", kSampleListing}}},
        {"listing held by a call writing it",
         [](std::vector<int> &held) { held.push_back(holdLocked("SWT_Level.CSV", LOCK_EX)); },
         read("in.rap", "out.csv"),
         EACCES,
         cantCreateListing(EACCES),
         Stderr::Captured,
         {{"out.csv", kSampleCsv}, {"SWT_Level.CSV", kListingBefore}}},

        // Standard error closed: the grid CSV may take descriptor 2, and must
        // not receive a diagnostic.
        {"standard error closed, RAP file missing",
         csvBefore,
         read("missing.rap", "out.csv"),
         -1,
         "",
         Stderr::Closed,
         {{"out.csv", ""}}},
        {"standard error closed, listing cannot be created",
         [](std::vector<int> &) {
             ASSERT_EQ(unlink("SWT_Level.CSV"), 0);
             ASSERT_EQ(mkdir("SWT_Level.CSV", 0755), 0);
         },
         read("in.rap", "out.csv"),
         EISDIR,
         "",
         Stderr::Closed,
         {{"out.csv", kSampleCsv}}},
        {"standard error closed, grid CSV on a full device",
         nothing,
         read("in.rap", "/dev/full"),
         ENOSPC,
         "",
         Stderr::Closed,
         {{"SWT_Level.CSV", kListingBefore}}},
        // Standard error a pipe nobody reads: its diagnostics give EPIPE, not SIGPIPE.
        {"standard error a broken pipe, read",
         csvBefore,
         read("missing.rap", "out.csv"),
         -1,
         "",
         Stderr::BrokenPipe,
         {{"out.csv", ""}}},
        {"standard error a broken pipe, count", nothing, count("missing.rap"), -1, "", Stderr::BrokenPipe},

        // A grid of negative rows and columns whose stream still decodes.
        {"grid of -1 columns and -2 rows",
         [](std::vector<int> &) {
             rapw::RapLayout layout = testsupport::smallLayout(-1, -2, {{0x81, 0x82}});
             ASSERT_TRUE(rapw::writeFile("neg.rap", rapw::buildRap(layout)));
         },
         read("neg.rap", "out.csv"),
         -1,
         "Read_RAP_File() : the grid of 'neg.rap' has -1 columns and -2 rows; nothing is written.\n",
         Stderr::Captured,
         {{"out.csv", ""}, {"SWT_Level.CSV", kListingBefore}}},
        {"grid of -1 columns and -2 rows, count",
         [](std::vector<int> &) {
             ASSERT_TRUE(rapw::writeFile("neg.rap",
                                         rapw::buildRap(testsupport::smallLayout(-1, -2, {{0x81, 0x82}}))));
         },
         count("neg.rap"), 1, ""},
    };

    for (const HostileCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case in a fresh directory of its own, the current one.
        enterCaseDir("case-" + std::to_string(&c - cases.data()));
        std::vector<int> held;
        c.arrange(held);
        const ChildOutcome o = inChild(c.call, c.stderrMode);
        for (int fd : held) close(fd);
        EXPECT_TRUE(o.returned) << "the call did not return";
        EXPECT_TRUE(o.exited) << "the host died (signal " << o.signal << ")";
        EXPECT_EQ(o.result, c.result);
        if (c.stderrMode == Stderr::Captured) {
            EXPECT_EQ(o.err, c.diagnostics);
        }
        for (const auto &[name, bytes] : c.after) {
            SCOPED_TRACE(name);
            if (bytes == kAbsent)
                EXPECT_FALSE(fileExists(name));
            else
                EXPECT_EQ(readText(name), bytes);
        }
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
}

}  // namespace

namespace {

// The RAP file changed between its opening and the load of its part, through
// the test seam of Read_RAP_File: deterministic, unlike a race.
rapw::Bytes gOtherRap;  // what a rewrite puts in the file's place

void rewriteInPlace(const char *rapPath) { ASSERT_TRUE(rapw::writeFile(rapPath, gOtherRap)); }

void appendToIt(const char *rapPath) {
    const int fd = open(rapPath, O_WRONLY | O_APPEND);
    ASSERT_EQ(write(fd, "more", 4), 4);
    close(fd);
}

void replaceByRenaming(const char *rapPath) {
    const std::string fresh = std::string(rapPath) + ".new";
    ASSERT_TRUE(rapw::writeFile(fresh, gOtherRap));
    ASSERT_EQ(rename(fresh.c_str(), rapPath), 0);
}

void leaveAlone(const char *) {}

TEST_F(HostileTest, RapFileChangedWhileItIsReadIsRefused) {
    rapw::RapLayout other = testsupport::sampleLayout();
    other.parts[0].hour = 9;  // another time stamp, and other cells, in as many bytes
    other.parts[0].stream = {0x85, 0x84, 0x83, 0x82, 0x81, 0x80};
    gOtherRap = rapw::buildRap(other);
    ASSERT_EQ(gOtherRap.size(), rapBytes_.size());
    const std::string changed = "Read_RAP_File() : 'in.rap' changed while it was read.\n";
    struct Case {
        const char *name;
        fault::RapOpenedHook hook;
        int result;
        std::string diagnostics, csv, listing;
    };
    const Case cases[] = {
        {"left alone", leaveAlone, 0, "", kSampleCsv, kSampleListing},
        {"rewritten in place", rewriteInPlace, -1, changed, "", kListingBefore},
        {"appended to", appendToIt, -1, changed, "", kListingBefore},
        // The open stream still reads the file it opened, whole and unchanged.
        {"replaced by renaming another file over it", replaceByRenaming, 0, "", kSampleCsv, kSampleListing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        enterCaseDir(std::string("rewrite-") + std::to_string(&c - cases));
        // Stamped long ago, so that a rewrite within the same clock tick as
        // the fixture's writing still changes the stamp.
        const timespec longAgo[2] = {{946684800, 0}, {946684800, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, "in.rap", longAgo, 0), 0);
        const fault::RapOpenedHook hook = c.hook;
        const ChildOutcome o = inChild([hook] {
            fault::onRapOpened(hook);
            return readRap("in.rap", "out.csv");
        });
        EXPECT_TRUE(o.returned && o.exited);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.err, c.diagnostics);
        EXPECT_EQ(readText("out.csv"), c.csv);
        EXPECT_EQ(readText("SWT_Level.CSV"), c.listing);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
}

// A grid of nx x ny cells whose parts differ in time stamp and cells, over
// levels that differ by `levelBase` between files.
rapw::RapLayout raceLayout(std::int16_t levelBase) {
    const std::int16_t nx = 256, ny = 256;
    std::vector<rapw::Bytes> streams;
    for (int part = 0; part < 2; ++part) {
        std::vector<std::uint8_t> cells(static_cast<std::size_t>(nx * ny));
        for (std::size_t i = 0; i < cells.size(); ++i)
            cells[i] = static_cast<std::uint8_t>((i / 7 + static_cast<std::size_t>(part) * 3) % 10);
        streams.push_back(rapw::encodeLevelIndexes(cells, {}));
    }
    rapw::RapLayout layout = testsupport::smallLayout(nx, ny, std::move(streams));
    for (std::int16_t &level : layout.levels) level = static_cast<std::int16_t>(level + levelBase);
    return layout;
}

// Two threads of one host, each calling Read_RAP_File, for many rounds. A
// call that meets the other's file fails (EACCES, as on Windows); no file is
// ever left mixed from both.
TEST_F(HostileTest, OverlappingCallsFailRatherThanMixTheirFiles) {
    enterCaseDir("race");
    ASSERT_TRUE(rapw::writeFile("a.rap", rapw::buildRap(raceLayout(0))));
    ASSERT_TRUE(rapw::writeFile("b.rap", rapw::buildRap(raceLayout(100))));
    // The files each call writes when alone.
    ASSERT_EQ(Read_RAP_File("", "a.rap", "slice0.csv", 0), 0);
    ASSERT_EQ(Read_RAP_File("", "a.rap", "slice1.csv", 1), 0);
    const std::string listingA = readText("SWT_Level.CSV");
    ASSERT_EQ(Read_RAP_File("", "b.rap", "b0.csv", 0), 0);
    const std::string listingB = readText("SWT_Level.CSV");
    const std::string slice0 = readText("slice0.csv"), slice1 = readText("slice1.csv"),
                      b0 = readText("b0.csv");
    ASSERT_NE(slice0, slice1);
    ASSERT_NE(listingA, listingB);

    // Runs both calls at once; returns their results.
    auto together = [](const std::function<int()> &first, const std::function<int()> &second) {
        std::atomic<int> waiting{2};
        int results[2] = {-99, -99};
        auto run = [&](int k, const std::function<int()> &call) {
            --waiting;
            // Yields while it waits: under valgrind one thread runs at a time.
            while (waiting.load() > 0) std::this_thread::yield();
            results[k] = call();
        };
        std::thread one(run, 0, first), two(run, 1, second);
        one.join();
        two.join();
        return std::pair<int, int>{results[0], results[1]};
    };
    constexpr int kRounds = 40;
    // 0 when every round held; else the failed round and check, as 100 * round + check.
    const ChildOutcome o = inChild(
        [&] {
            for (int round = 0; round < kRounds; ++round) {
                // One csvPath for slices 0 and 1.
                auto [r0, r1] = together([] { return Read_RAP_File("", "a.rap", "same.csv", 0); },
                                         [] { return Read_RAP_File("", "a.rap", "same.csv", 1); });
                const std::string same = readText("same.csv");
                if ((r0 != 0 && r0 != EACCES) || (r1 != 0 && r1 != EACCES)) return 100 * round + 1;
                // Whole slices only. Which one stays is not fixed: a call that
                // wrote its grid CSV and then met the other's listing fails
                // with EACCES and keeps its complete grid CSV.
                if (same != slice0 && same != slice1) return 100 * round + 2;
                // Distinct CSVs of two files: one listing or the other, never a mix.
                auto [ra, rb] = together([] { return Read_RAP_File("", "a.rap", "a.csv", 0); },
                                         [] { return Read_RAP_File("", "b.rap", "b.csv", 0); });
                const std::string listing = readText("SWT_Level.CSV");
                if ((ra != 0 && ra != EACCES) || (rb != 0 && rb != EACCES)) return 100 * round + 5;
                if (listing != listingA && listing != listingB) return 100 * round + 6;
                if (readText("a.csv") != slice0 || readText("b.csv") != b0) return 100 * round + 7;
            }
            return 0;
        },
        Stderr::Captured, 120);
    EXPECT_TRUE(o.returned && o.exited);
    EXPECT_EQ(o.result, 0) << "round " << o.result / 100 << ", check " << o.result % 100;
}

// A small tmpfs mounted for the test (root only), unmounted at the end.
class SmallFileSystem {
  public:
    explicit SmallFileSystem(const std::string &dir, const char *size) : dir_(dir) {
        mounted_ = mkdir(dir.c_str(), 0755) == 0 &&
                   mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;
    bool mounted() const { return mounted_; }

  private:
    std::string dir_;
    bool mounted_ = false;
};

TEST_F(HostileTest, FullFileSystemLeavesTheGridCsvEmpty) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    enterCaseDir("full");
    const SmallFileSystem small(path("full/small"), "64k");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // About 600 KB of grid CSV for a file system of 64 KiB.
    ASSERT_TRUE(rapw::writeFile("big.rap", rapw::buildRap(raceLayout(0))));

    ChildOutcome o = inChild([] { return readRap("big.rap", "small/out.csv"); });
    EXPECT_TRUE(o.returned && o.exited);
    EXPECT_EQ(o.result, ENOSPC);
    EXPECT_EQ(o.err, "Read_RAP_File() : can not write 'small/out.csv' (error 28).\n");
    ASSERT_TRUE(fileExists("small/out.csv"));
    EXPECT_EQ(readText("small/out.csv").size(), 0u);
    EXPECT_EQ(readText("SWT_Level.CSV"), kListingBefore);

    // The space is free again: a small slice fits.
    o = inChild([] { return readRap("in.rap", "small/out.csv"); });
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(readText("small/out.csv"), kSampleCsv);

    // A listing on the full file system: the grid CSV stays complete.
    std::string filler(16384, 'x');
    const int fd = open("small/filler", O_WRONLY | O_CREAT, 0644);
    while (write(fd, filler.data(), filler.size()) > 0) {
    }
    close(fd);
    const std::string full = path("full/small");
    o = inChild([full] {
        if (chdir(full.c_str()) != 0) return -99;
        return readRap("../in.rap", "../out.csv");
    });
    EXPECT_EQ(o.result, ENOSPC);
    EXPECT_EQ(o.err, "Read_RAP_File() : can not write 'SWT_Level.CSV' (error 28).\n");
    EXPECT_EQ(readText("out.csv"), kSampleCsv);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
}

}  // namespace
