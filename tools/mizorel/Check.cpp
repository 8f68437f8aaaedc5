// check: every part of every file decoded whole, as export would decode it,
// to learn which parts are damaged before a long run meets them. The parts
// of a file are decoded on all cores; what is found is told in part order.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Command.h"
#include "Input.h"
#include "Output.h"
#include "Report.h"
#include "TextFormat.h"
#include "ThreadPool.h"

namespace tool {

namespace {

// What one part came to. The worker that takes the part fills it, and it is read after runTasks
// has returned. done tells a sound part (code 0, done) from one skipped after a stop (code 0, not
// done).
struct PartCheck {
    int code = 0;
    ReaderMessages messages;
    bool done = false;
};

// Decodes every part of the input; with --strict on one core, stopping at
// the first damaged part. Each worker reads through a sibling of the first
// reader, so the file's index is held once however many cores there are.
std::vector<PartCheck> checkParts(const InputFile &first, std::int32_t count) {
    std::vector<PartCheck> checks(static_cast<std::size_t>(count));
    const bool strict = strictRun();
    const std::size_t workers = strict ? 1 : coreCount();
    std::vector<std::unique_ptr<InputFile>> inputs(workers);
    std::vector<std::string> failures(workers);
    std::atomic<bool> stop{false};
    runTasks(checks.size(), workers, [&](std::size_t part, std::size_t worker) {
        if (stop) return;
        try {
            if (!inputs[worker]) inputs[worker] = first.openSibling();
        } catch (const Failure &f) {
            failures[worker] = f.message;
            stop = true;
            return;
        }
        InputFile &input = *inputs[worker];
        PartCheck &check = checks[part];
        input.clearMessages();
        // A tile is checked as its step's decodes take it: whole, and against
        // the earlier tiles it overlaps.
        const auto index = static_cast<std::int32_t>(part);
        const std::int32_t step = readerPartStepIndex(input.reader(), index);
        if (!readerPartsAreSteps(input.reader()) && step >= 0)
            check.code =
                readerCheckStepPart(input.reader(), readerPartGridIndex(input.reader(), index), step, index);
        else
            check.code = readerDecodeRuns(
                input.reader(), index,
                [](void *, const std::uint8_t *, const std::uint16_t *, std::size_t) {}, nullptr);
        if (check.code != 0) check.messages = input.takeMessages();
        check.done = true;
        if (check.code != 0 && strict) stop = true;
    });
    for (const std::string &failure : failures)
        if (!failure.empty()) throw Failure{failure};
    return checks;
}

int runCheck(const std::vector<std::string> &files) {
    bool failed = false;
    for (const std::string &file : files) {
        std::string text;
        try {
            InputSource source(file);
            const std::unique_ptr<InputFile> input = source.open();
            const std::int32_t count = input->partCount();
            const std::vector<PartCheck> checks = checkParts(*input, count);
            std::int32_t damaged = 0;
            for (std::int32_t i = 0; i < count; ++i) {
                const PartCheck &check = checks[static_cast<std::size_t>(i)];
                if (!check.done || check.code == 0) continue;
                text += damageMessage(file, i, partTimeText(input->reader(), i), check.code, check.messages) +
                        "\n";
                ++damaged;
            }
            text += input->name() + ": " + std::to_string(count) + (count == 1 ? " part, " : " parts, ") +
                    (damaged == 0 ? std::string("none") : std::to_string(damaged)) + " damaged\n";
            writeOutput(kStandardOutput, platformText(text));
            if (damaged > 0) {
                failed = true;
                if (strictRun()) break;
            }
        } catch (const Failure &f) {
            note(f.message);
            failed = true;
            if (strictRun()) break;
        }
    }
    return failed ? kExitFailed : kExitOk;
}

CommandRun declareCheck(CLI::App &command) {
    // Parsing fills the vector after this function has returned, and the option holds only a
    // reference to it. The returned function's copy of the pointer keeps it alive, so the caller
    // must hold that function until parsing is over.
    auto files = std::make_shared<std::vector<std::string>>();
    command.add_option("FILE", *files, "The RAP or GRIB2 files")->required();
    return [files] { return runCheck(*files); };
}

}  // namespace

const Command kCheckCommand{
    "check", "Decode every part of RAP and GRIB2 files and tell which are damaged",
    "Usage: mizorel check [--strict] FILE...",
    "Decodes every part of each FILE whole, as export does, and writes to\n"
    "standard output one line for each damaged part, \"FILE: part N (TIME): what\n"
    "is wrong\", then one line for the file, \"FILE: N parts, K damaged\" (or\n"
    "none damaged). In a GRIB2 file of tiles each tile is a part: decoded whole\n"
    "and compared with the earlier tiles of its step that it overlaps, where\n"
    "their values must agree (a missing cell agrees with any value); a tile\n"
    "that disagrees is damaged. A file that cannot be read is named on standard error. The\n"
    "exit status is 1 when any part or file is damaged, 0 when all are sound;\n"
    "--strict stops at the first. The parts of a file are decoded on all cores.",
    declareCheck};

}  // namespace tool
