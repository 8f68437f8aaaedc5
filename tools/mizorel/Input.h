// The tool's inputs, read through the reader seam (Reader.h) whatever their
// format: a path (a RAP or GRIB2 file; NAME.gz read as its content), or "-"
// for standard input, read into memory once. The reader's messages go to a
// sink of the tool's own: a damaged part costs one line, "mizorel: FILE:
// part N (TIME): what is wrong", and only with --verbose do the reader's own
// messages (the stream dump capped, every byte outside printable ASCII
// escaped) come before it.
#ifndef MIZOREL_TOOL_INPUT_H
#define MIZOREL_TOOL_INPUT_H

#include <cstdint>
#include <memory>
#include <string>

#include "Platform.h"
#include "Reader.h"

namespace tool {

constexpr char kStandardInput[] = "-";

// Shows the reader's own messages with a damaged part's line (--verbose).
void setVerbose(bool verbose);
// --max-input-bytes: standard input and a gzip file's content are read into
// memory up to this many bytes; more is refused naming the input and the limit.
constexpr std::uint64_t kDefaultMaxInputBytes = std::uint64_t{1} << 30;
void setMaxInputBytes(std::uint64_t bytes);

// Bytes of a stream dump shown with --verbose; the rest is counted.
constexpr std::size_t kDumpShownBytes = 256;

// The reader's messages about one file, held until the tool says what
// became of the call that sent them.
struct ReaderMessages {
    std::string diagnostics;
    std::string dump;  // the first kDumpShownBytes bytes
    std::size_t dumpBytes = 0;
};

// One opened input. Used by one thread at a time.
class InputFile {
  public:
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    const std::string &name() const { return name_; }
    ReaderFile *reader() const { return reader_; }
    ReaderFormat format() const { return readerFormat(reader_); }
    std::int32_t partCount() const { return readerPartCount(reader_); }
    const ReaderPart &part(std::int32_t index) const { return readerPart(reader_, index); }
    const ReaderGrid &grid(std::int32_t index) const { return readerGrid(reader_, index); }

    // A new source over the same bytes (the file opened again, or the same
    // memory), for a reader of the format's own details.
    ByteSource sourceAgain() const;
    // Another reader of the same input for another thread, sharing this
    // one's index (readerOpenSibling), so that workers hold the index once.
    // Throws Failure as InputSource::open does ("x.rap changed while it was
    // read").
    std::unique_ptr<InputFile> openSibling() const;
    // Forgets what the reader said so far: before a call whose result counts.
    void clearMessages() { messages_ = ReaderMessages{}; }
    // What the reader said since, for a worker to hand to the thread that
    // reports in order.
    ReaderMessages takeMessages();
    // "FILE: part N (TIME): what is wrong", the tool's line of a part that
    // result (not 0) refused, and with --verbose the reader's messages (those
    // held, or those given) on standard error first.
    std::string damageMessage(std::int32_t index, int result);
    std::string damageMessage(std::int32_t index, int result, const ReaderMessages &messages) const;
    // Throws Failure with the damage message when result is not 0.
    void checkDecoded(std::int32_t index, int result);

  private:
    friend class InputSource;
    explicit InputFile(std::string name) : name_(std::move(name)) {}
    static void receive(void *context, MessageKind kind, const char *text, std::size_t length);
    MessageSink sink() { return MessageSink{this, receive}; }

    std::string name_;
    std::shared_ptr<const std::string> bytes_;  // what a file opened from memory reads
    ReaderFile *reader_ = nullptr;
    ReaderMessages messages_;
};

// An input as named on the command line, which workers may open again: every
// opening reads the same bytes (standard input and a gzip file are read once
// into memory) or the same file, unchanged since the first.
class InputSource {
  public:
    explicit InputSource(std::string name);
    const std::string &name() const { return name_; }
    // Throws Failure with the reason ("cannot open 'x.rap': No such file or
    // directory", a head shown with its bytes escaped, "x.rap changed while
    // it was read") when it is refused.
    std::unique_ptr<InputFile> open();

  private:
    std::unique_ptr<InputFile> openOnce();
    std::string name_;
    bool inMemory_ = false;
    std::shared_ptr<const std::string> bytes_;  // standard input or a gzip file's content
    bool opened_ = false;
    PlatformFileStamp stamp_{};  // of the path before the first opening
};

// Opens name once (InputSource(name).open()).
std::unique_ptr<InputFile> openInput(const std::string &name);

// The stamp of a part, "YYYY-MM-DDThh:mm" (with "Z" where the file says UTC).
std::string partTimeText(const ReaderPart &part);
// The stamp of part index of reader, or "time unknown" for a part whose time
// cannot be read (which is damaged, and no time step).
std::string partTimeText(const ReaderFile *reader, std::int32_t index);

// The name of grid g (from 0) of a file, as every front end names it:
// "grid1", "grid2", ...
std::string gridName(std::int32_t grid);
// The grid of a name "gridN" among count grids; -1 for another text.
std::int32_t gridOfName(const std::string &name, std::int32_t count);

// "FILE: part N (TIME): what is wrong" for part index, stamped time, of the
// input named name, that result refused; with --verbose the reader's
// messages go to standard error first.
std::string damageMessage(const std::string &name, std::int32_t index, const std::string &time, int result,
                          const ReaderMessages &messages);

}  // namespace tool

#endif
