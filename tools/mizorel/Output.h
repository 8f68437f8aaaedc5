// The tool's outputs never destroy data: an output that is one of the inputs
// is refused, and every output file is written to a temporary file beside
// its destination and renamed into place only once it is complete, so a
// failed or interrupted run leaves an existing file as it was. "-" names
// standard output.
#ifndef MIZOREL_TOOL_OUTPUT_H
#define MIZOREL_TOOL_OUTPUT_H

#include <cstdio>
#include <string>
#include <vector>

namespace tool {

constexpr char kStandardOutput[] = "-";
inline bool isStandardOutput(const std::string &path) { return path == kStandardOutput; }

// True when a and b name one file: the same path once normalised, or one
// existing file by identity (another spelling, a symbolic or hard link).
bool sameFile(const std::string &a, const std::string &b);

// Throws Failure when output names one of the inputs: the same file by
// identity (another spelling, a symbolic or hard link), as the library sees
// it. Standard output and files not there yet are no input.
void refuseInputAsOutput(const std::string &output, const std::vector<std::string> &inputs);

// True for an output written as it is, with no temporary file: standard
// output, a device or a pipe (/dev/null, a FIFO).
bool writtenInPlace(const std::string &destination);

// One output being written: a file beside the destination (beside the file
// it names when it is a symbolic link), or standard output, a device or a
// pipe as they are. Nothing reaches the destination until commit() succeeds;
// dropping an uncommitted output removes its temporary file.
class Output {
  public:
    // Creates the temporary file; throws Failure ("cannot create OUT: ...").
    explicit Output(std::string destination);
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    std::FILE *file() const { return fp_; }
    const std::string &destination() const { return destination_; }
    // Flushes, closes and renames into place; errorSoFar (0, or an error
    // number, -1 for no memory) is the first failure of the writes. Throws
    // Failure ("cannot write OUT: ...") when anything failed.
    void commit(int errorSoFar);

  private:
    std::string destination_;
    std::string target_;     // the file replaced: the destination, or the file a link names
    std::string temporary_;  // none for standard output, a device or a pipe
    std::FILE *fp_ = nullptr;
};

// Writes bytes to destination through an Output.
void writeOutput(const std::string &destination, const std::string &bytes);

}  // namespace tool

#endif
