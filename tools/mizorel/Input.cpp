#include "Input.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#ifdef MIZOREL_HAVE_ZLIB
#include <zlib.h>
#endif

#include "RapFile.h"  // the RAP reader's result codes, which the seam passes on
#include "Report.h"
#include "TextFormat.h"

namespace tool {

namespace {

bool verboseMessages = false;

constexpr std::size_t kMagicBytes = 6;
// The GRIB2 reader's result codes (Reader.h).
constexpr int kGrib2CodesFirst = 300, kGrib2CodesLast = 399;
const char kStandardInputName[] = "standard input";

std::string quoted(const std::string &path) { return "'" + path + "'"; }

std::string displayName(const std::string &name) {
    return name == kStandardInput ? std::string(kStandardInputName) : name;
}

bool endsWithGz(const std::string &name) {
    if (name.size() < 3) return false;
    const std::string end = name.substr(name.size() - 3);
    return end == ".gz" || end == ".GZ" || end == ".Gz" || end == ".gZ";
}

std::uint64_t maxInputBytes = kDefaultMaxInputBytes;

// "cannot read NAME: it holds more than N bytes (--max-input-bytes)".
Failure tooLarge(const std::string &name, const char *what) {
    return Failure{"cannot read " + name + ": " + what + " more than " + std::to_string(maxInputBytes) +
                   " bytes (the limit of --max-input-bytes)"};
}

// Memory ran out first: the input, where, and the way out.
Failure outOfMemory(const std::string &name, std::size_t held) {
    return Failure{"cannot read " + name + ": out of memory after " + std::to_string(held) +
                   " bytes; --max-input-bytes sets a lower limit"};
}

bool readAll(std::FILE *fp, std::string &bytes, const std::string &name = std::string()) {
    char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0) {
        if (bytes.size() + n > maxInputBytes) throw tooLarge(name, "it holds");
        try {
            bytes.append(chunk, n);
        } catch (const std::bad_alloc &) {
            throw outOfMemory(name, bytes.size());
        }
    }
    return std::ferror(fp) == 0;
}

// The first bytes of standard input say what it is before more is read:
// a RAP file, a GRIB2 file or gzip data; else it is refused at once.
bool knownHead(const std::string &bytes) {
    static const char *const kHeads[] = {"\x1f\x8b", "JMARAP", "GRIB"};
    for (const char *head : kHeads) {
        const std::size_t n = std::min(std::strlen(head), bytes.size());
        if (bytes.compare(0, n, head, n) == 0) return true;
    }
    return false;
}

// The content of a gzip file, every member after the other.
std::string gunzip(const std::string &name, const std::string &packed) {
#ifdef MIZOREL_HAVE_ZLIB
    std::string content;
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        throw Failure{"cannot read " + quoted(name) + ": out of memory"};
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    char chunk[65536];
    int code = Z_OK;
    bool headSeen = false;
    while (code == Z_OK || (code == Z_STREAM_END && z.avail_in > 0)) {
        if (code == Z_STREAM_END) inflateReset(&z);
        z.next_out = reinterpret_cast<Bytef *>(chunk);
        z.avail_out = sizeof chunk;
        code = inflate(&z, Z_NO_FLUSH);
        if (content.size() + (sizeof chunk - z.avail_out) > maxInputBytes) {
            inflateEnd(&z);
            throw tooLarge(quoted(name), "its gzip data inflates to");
        }
        try {
            content.append(chunk, sizeof chunk - z.avail_out);
        } catch (const std::bad_alloc &) {
            inflateEnd(&z);
            throw outOfMemory(quoted(name) + " (its gzip data)", content.size());
        }
        if (code == Z_BUF_ERROR && z.avail_in == 0) break;  // cut short
        // Its first bytes say whether it is a file to read: anything else
        // is refused from them, however far it would inflate.
        if (!headSeen && content.size() >= kMagicBytes) {
            headSeen = true;
            if (content.compare(0, 6, "JMARAP") != 0 && content.compare(0, 4, "GRIB") != 0) {
                inflateEnd(&z);
                content.resize(kMagicBytes);
                return content;
            }
        }
    }
    inflateEnd(&z);
    if (code != Z_STREAM_END)
        throw Failure{"cannot read " + quoted(name) + ": " +
                      (code == Z_DATA_ERROR ? "it is no gzip file, or its data is damaged"
                                            : "its gzip data ends early")};
    return content;
#else
    (void)packed;
    throw Failure{"cannot read " + quoted(name) + ": gzip files are not read by this build"};
#endif
}

bool sameStamp(const PlatformFileStamp &a, const PlatformFileStamp &b) {
    return a.known == b.known && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modifiedSeconds == b.modifiedSeconds && a.modifiedNanoseconds == b.modifiedNanoseconds;
}

// Each of the reader's messages on a line of its own, escaped.
void showMessages(const std::string &name, const ReaderMessages &m) {
    if (!verboseMessages) return;
    if (m.dumpBytes > 0) {
        std::string line = displayName(name) + ": stream dump: " + escapedText(m.dump.data(), m.dump.size());
        if (m.dumpBytes > m.dump.size()) line += "... (" + std::to_string(m.dumpBytes) + " bytes in all)";
        note(line);
    }
    std::size_t from = 0;
    while (from < m.diagnostics.size()) {
        std::size_t end = m.diagnostics.find('\n', from);
        if (end == std::string::npos) end = m.diagnostics.size();
        if (end > from) note(displayName(name) + ": " + escapedText(m.diagnostics.data() + from, end - from));
        from = end + 1;
    }
}

}  // namespace

void setVerbose(bool verbose) { verboseMessages = verbose; }
void setMaxInputBytes(std::uint64_t bytes) { maxInputBytes = bytes; }

std::string partTimeText(const ReaderPart &part) {
    std::string text;
    appendIsoTime(text, part.time);
    return text;
}

std::string partTimeText(const ReaderFile *reader, std::int32_t index) {
    if (!readerPartTimeKnown(reader, index)) return "time unknown";
    return partTimeText(readerPart(reader, index));
}

std::string gridName(std::int32_t grid) { return "grid" + std::to_string(grid + 1); }

std::int32_t gridOfName(const std::string &name, std::int32_t count) {
    for (std::int32_t g = 0; g < count; ++g)
        if (name == gridName(g)) return g;
    return -1;
}

InputFile::~InputFile() { readerClose(reader_); }

void InputFile::receive(void *context, MessageKind kind, const char *text, std::size_t length) {
    ReaderMessages &m = static_cast<InputFile *>(context)->messages_;
    if (kind == MessageKind::kStreamDump) {
        const std::size_t room = m.dump.size() < kDumpShownBytes ? kDumpShownBytes - m.dump.size() : 0;
        m.dump.append(text, std::min(room, length));
        m.dumpBytes += length;
    } else {
        m.diagnostics.append(text, length);
        if (length == 0 || text[length - 1] != '\n') m.diagnostics += '\n';
    }
}

ByteSource InputFile::sourceAgain() const {
    if (bytes_) return byteSourceFromMemory(bytes_->data(), bytes_->size());
    std::FILE *fp = platformOpenForReading(name_.c_str());
    return fp != nullptr ? byteSourceFromFile(fp) : ByteSource{};  // no read: every read fails
}

std::unique_ptr<InputFile> InputFile::openSibling() const {
    std::unique_ptr<InputFile> file(new InputFile(name_));
    file->bytes_ = bytes_;
    const int code = bytes_ ? readerOpenSibling(reader_, byteSourceFromMemory(bytes_->data(), bytes_->size()),
                                                file->sink(), &file->reader_)
                            : readerOpenSiblingPath(reader_, file->sink(), &file->reader_);
    if (code == 0) {
        file->clearMessages();
        return file;
    }
    showMessages(name_, file->messages_);
    if (code == READER_CHANGED) throw Failure{name_ + " changed while it was read"};
    if (code == RAPF_OPEN_CANNOT_OPEN && !bytes_) {
        std::FILE *fp = platformOpenForReading(name_.c_str());
        const int error = fp == nullptr ? errno : 0;
        if (fp != nullptr) std::fclose(fp);
        throw Failure{"cannot open " + quoted(name_) +
                      (error != 0 ? ": " + errorText(error) : std::string())};
    }
    throw Failure{"cannot read " + quoted(displayName(name_)) + ": " + readerResultText(code)};
}

ReaderMessages InputFile::takeMessages() {
    ReaderMessages taken = std::move(messages_);
    clearMessages();
    return taken;
}

std::string InputFile::damageMessage(std::int32_t index, int result) {
    return damageMessage(index, result, takeMessages());
}

std::string InputFile::damageMessage(std::int32_t index, int result, const ReaderMessages &messages) const {
    return tool::damageMessage(name_, index, partTimeText(reader_, index), result, messages);
}

std::string damageMessage(const std::string &name, std::int32_t index, const std::string &time, int result,
                          const ReaderMessages &messages) {
    showMessages(name, messages);
    return displayName(name) + ": part " + std::to_string(index) + " (" + time +
           "): " + readerResultText(result);
}

void InputFile::checkDecoded(std::int32_t index, int result) {
    if (result != 0) throw Failure{damageMessage(index, result)};
    clearMessages();
}

InputSource::InputSource(std::string name) : name_(std::move(name)) {}

std::unique_ptr<InputFile> InputSource::open() {
    if (!opened_) {
        if (name_ == kStandardInput) {
            auto bytes = std::make_shared<std::string>();
#ifdef _WIN32
            _setmode(_fileno(stdin), _O_BINARY);
#endif
            // The first bytes alone, then the rest once they say what it is.
            char head[kMagicBytes];
            const std::size_t got = std::fread(head, 1, sizeof head, stdin);
            bytes->assign(head, got);
            if (std::ferror(stdin) == 0 && got > 0 && !knownHead(*bytes))
                throw Failure{
                    "cannot read standard input: it begins as neither a RAP file (\"JMARAP\"), a "
                    "GRIB2 file (\"GRIB\") nor gzip data"};
            if (std::ferror(stdin) != 0 || !readAll(stdin, *bytes, kStandardInputName))
                throw Failure{"cannot read standard input: " + errorText(errno)};
            if (bytes->size() >= 2 && (*bytes)[0] == '\x1f' && (*bytes)[1] == '\x8b')
                *bytes = gunzip(kStandardInputName, *bytes);
            bytes_ = bytes;
            inMemory_ = true;
        } else if (endsWithGz(name_)) {
            std::FILE *fp = platformOpenForReading(name_.c_str());
            if (fp == nullptr) throw Failure{"cannot open " + quoted(name_) + ": " + errorText(errno)};
            std::string packed;
            bool read = false;
            try {
                read = readAll(fp, packed, quoted(name_));
            } catch (const Failure &) {
                std::fclose(fp);
                throw;
            }
            const int error = errno;
            std::fclose(fp);
            if (!read) throw Failure{"cannot read " + quoted(name_) + ": " + errorText(error)};
            bytes_ = std::make_shared<std::string>(gunzip(name_, packed));
            inMemory_ = true;
        } else {
            stamp_ = platformStampOfPath(name_.c_str());
        }
        std::unique_ptr<InputFile> first = openOnce();
        opened_ = true;
        return first;
    }
    std::unique_ptr<InputFile> again = openOnce();
    // Opened again, as the file first opened: a file replaced or written to
    // since would give the cells of another under the first one's head.
    if (!inMemory_ && !sameStamp(stamp_, platformStampOfPath(name_.c_str())))
        throw Failure{name_ + " changed while it was read"};
    return again;
}

std::unique_ptr<InputFile> InputSource::openOnce() {
    std::unique_ptr<InputFile> file(new InputFile(name_));
    int code;
    if (inMemory_) {
        file->bytes_ = bytes_;
        code = readerOpen(byteSourceFromMemory(bytes_->data(), bytes_->size()), file->sink(), &file->reader_);
    } else {
        code = readerOpenPath(name_.c_str(), file->sink(), &file->reader_);
    }
    if (code == 0) {
        file->clearMessages();
        return file;
    }
    showMessages(name_, file->messages_);
    const std::string shown = quoted(displayName(name_));
    if (code == RAPF_OPEN_CANNOT_OPEN && !inMemory_) {
        std::FILE *fp = platformOpenForReading(name_.c_str());
        const int error = fp == nullptr ? errno : 0;
        if (fp != nullptr) std::fclose(fp);
        throw Failure{"cannot open " + shown + (error != 0 ? ": " + errorText(error) : std::string())};
    }
    if (code == READER_NOT_RECOGNISED || code == RAPF_OPEN_BAD_MAGIC) {
        std::string head;
        if (inMemory_) {
            head = bytes_->substr(0, kMagicBytes);
        } else if (std::FILE *fp = platformOpenForReading(name_.c_str())) {
            char bytes[kMagicBytes] = {};
            head.assign(bytes, std::fread(bytes, 1, sizeof bytes, fp));
            std::fclose(fp);
        }
        throw Failure{shown + " is neither a RAP nor a GRIB2 file: it begins with \"" +
                      escapedText(head.data(), head.size()) + "\", not \"JMARAP\" or \"GRIB\" of edition 2"};
    }
    // What a GRIB2 file holds that is not read, in the reader's words.
    std::string holds;
    if (code >= kGrib2CodesFirst && code <= kGrib2CodesLast) {
        std::string said = file->messages_.diagnostics;
        while (!said.empty() && said.back() == '\n') said.pop_back();
        said = said.substr(said.rfind('\n') + 1);
        if (!said.empty()) holds = " (" + escapedText(said.data(), said.size()) + ")";
    }
    throw Failure{"cannot read " + shown + ": " + readerResultText(code) + holds};
}

std::unique_ptr<InputFile> openInput(const std::string &name) { return InputSource(name).open(); }

}  // namespace tool
