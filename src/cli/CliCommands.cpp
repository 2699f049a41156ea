#include "cli/CliCommands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "archive/MasArchive.h"
#include "image/RawImage.h"
#include "platform/Bitmap.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/SysCalls.h"
#include "platform/Text.h"
#include "transfer/ArchiveCheck.h"
#include "transfer/ArchiveDiff.h"
#include "transfer/ExportAll.h"
#include "transfer/ImportAll.h"
#include "transfer/PayloadCopy.h"

namespace kd::cli {

namespace {

constexpr const char* kNotAnImage = "This entry is not an image.";
constexpr const char* kDirectoryExists = "Directory already exists. Use --force to write into it.";

// A write that did not arrive. A reader that went away ends the run quietly
// wherever it happens; on standard error anything else only costs the run
// its success (see main), on standard output it ends the run.
void writeFailed(FILE* stream)
{
    const int err = errno;
    if (err == EPIPE)
        throw OutputClosed();
    if (stream == stdout)
        throw OutputFailed(IoCodeFromErrno(err));
}

void writeOut(FILE* stream, const char* data, size_t n)
{
    if (n != 0 && std::fwrite(data, 1, n, stream) != n)
        writeFailed(stream);
}

void writeOut(FILE* stream, const std::string& text)
{
    writeOut(stream, text.data(), text.size());
}

// Runs a step that concerns `path` alone: an input/output error it raises
// is told with the path.
template <class Step>
auto about(const std::string& path, Step&& step) -> decltype(step())
{
    try {
        return step();
    } catch (const EInOutError& e) {
        throw FileFailure(path, e.what());
    }
}

// Runs a step that reads `from` and writes `to`, each opened before (so an
// opening failure was told with its own name). A full disk and a target that
// another writer holds concern `to`; anything else the reading of `from`.
template <class Step>
auto copying(const std::string& from, const std::string& to, Step&& step) -> decltype(step())
{
    try {
        return step();
    } catch (const EInOutError& e) {
        const bool target = e.ErrorCode() == 101 || e.ErrorCode() == kSharingViolation;
        throw FileFailure(target ? to : from, e.what());
    }
}

// Opens a file the way the command's core is about to, and closes it again,
// so a file that is missing, locked or read-only is named before the work.
void probe(const std::string& path, bool forWriting, ShareMode share)
{
    about(path, [&] {
        TFile f;
        if (forWriting)
            f.Reset(path, share);
        else
            f.ResetReadOnly(path, share);
        f.Close();
    });
}

// Appends UTF-8 text with its control characters (C0, DEL, and the C1 range
// that five Windows-1252 bytes decode to) as `prefix` and two hex digits;
// `quotes` escapes '"' and '\\' as well, as a JSON string needs.
void appendEscaped(std::string& out, std::string_view utf8, const char* prefix, bool quotes)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        unsigned code;
        if (quotes && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            code = c;
        } else if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F &&
                   static_cast<unsigned char>(utf8[i + 1]) >= 0x80) {
            code = static_cast<unsigned char>(utf8[++i]);
        } else {
            out += static_cast<char>(c);
            continue;
        }
        out += prefix;
        out += kHex[code >> 4];
        out += kHex[code & 15];
    }
}

std::string shownName(std::string_view name)
{
    return EscapeControls(Cp1252ToUtf8(name));
}

std::string shownName(const TMasEntry& e)
{
    return shownName(e.Name);
}

// "stored 5000 -> 6000, pixels: 3 of 4096 differ" and the like.
std::string whatChanged(const EntryDifference& d, const TMasEntry& o, const TMasEntry& n)
{
    std::vector<std::string> parts;
    auto arrow = [](const std::string& a, const std::string& b) { return a + " -> " + b; };
    if (d.StoredChanged)
        parts.push_back("stored " + arrow(std::to_string(o.StoredSize), std::to_string(n.StoredSize)));
    if (d.UnpackedChanged)
        parts.push_back("unpacked " + arrow(std::to_string(o.UnpackedSize), std::to_string(n.UnpackedSize)));
    if (d.Images && (d.OldWidth != d.NewWidth || d.OldHeight != d.NewHeight))
        parts.push_back(arrow(std::to_string(d.OldWidth) + "x" + std::to_string(d.OldHeight),
                              std::to_string(d.NewWidth) + "x" + std::to_string(d.NewHeight)));
    if (d.PixelsDiffering != 0)
        parts.push_back("pixels: " + std::to_string(d.PixelsDiffering) + " of " + std::to_string(d.PixelCount) +
                        (d.PixelsDiffering == 1 ? " differs" : " differ"));
    if (d.ContentChanged)
        parts.push_back("content");
    std::string text;
    for (const std::string& p : parts)
        text += (text.empty() ? "" : ", ") + p;
    return text;
}

// An entry as a command on one entry needs it, with the directory size its
// position is counted from.
struct FoundEntry {
    uint32_t DirectorySize = 0;
    TMasEntry Entry;
};

// ENTRY is @N (1-based, as list numbers the entries) or an entry's name
// decoded from Windows-1252; the first entry of that name wins. The
// directory is read as a stream, a block at a time, and only as far as the
// entry: a directory of any size costs one block of memory.
FoundEntry findEntry(const std::string& archive, const std::string& entry)
{
    TFile f;
    f.ResetReadOnly(archive, ShareMode::DenyNone);
    FoundEntry found;
    found.DirectorySize = ReadHeader(f).DirectorySize;
    const uint64_t count = EntryCountFor(found.DirectorySize);
    const uint64_t fileSize = f.FileSize();
    // As when the whole directory is read: a file that cannot hold it is refused.
    if (fileSize < kMasHeaderSize || count * kMasRecordSize > fileSize - kMasHeaderSize)
        throw EInOutError(100);
    const bool numbered = entry.size() > 1 && entry[0] == '@' &&
                          entry.find_first_not_of("0123456789", 1) == std::string::npos;
    if (numbered) {
        uint64_t n = 0;
        for (size_t i = 1; i < entry.size() && n <= count; ++i)
            n = n * 10 + uint64_t(entry[i] - '0');
        if (n >= 1 && n <= count) {
            unsigned char record[kMasRecordSize];
            f.Seek(kMasHeaderSize + (n - 1) * kMasRecordSize);
            f.BlockRead(record, sizeof record);
            found.Entry = DecodeRecord(record);
            return found;
        }
    } else {
        // An ASCII name reads the same in both encodings: compared as bytes.
        const bool ascii = std::all_of(entry.begin(), entry.end(), [](char c) { return (c & 0x80) == 0; });
        struct Stop {};
        try {
            VisitDirectoryRecords(f, found.DirectorySize, [&](const unsigned char* records, size_t n) {
                for (size_t i = 0; i < n; ++i) {
                    const unsigned char* record = records + i * kMasRecordSize;
                    const std::string_view name = RecordName(record);
                    if (ascii ? name == entry : Cp1252ToUtf8(name) == entry) {
                        found.Entry = DecodeRecord(record);
                        throw Stop{};
                    }
                }
            });
        } catch (const Stop&) {
            return found;
        }
    }
    throw Exception("No entry " + entry + " in " + archive);
}

// Progress on standard error: one line rewritten in place on a terminal.
// Elsewhere only when asked, then one line per entry (a log keeps every
// step); a pipe would otherwise get a line for each of 100,000 entries.
class ProgressLine {
public:
    explicit ProgressLine(Report report)
        : updating_(::isatty(STDERR_FILENO) == 1),
          shown_(report == Report::Progress || (report == Report::Auto && updating_))
    {
    }
    ~ProgressLine() { End(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool Shown() const { return shown_; }

    void Show(const std::string& text)
    {
        if (!shown_)
            return;
        writeOut(stderr, updating_ ? "\r" + text + "\x1b[K" : text + "\n");
        open_ = updating_;
    }

    // Ends a line left open, so whatever follows starts on a line of its own.
    void End()
    {
        if (open_)
            std::fputc('\n', stderr);
        open_ = false;
    }

private:
    bool updating_;
    bool shown_;
    bool open_ = false;
};

// Without a trailing '/', but the root stays "/" (and gives "//D" as the
// window's root pick does).
std::string joinFolder(std::string folder, const std::string& name)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder + "/" + name;
}

// FOLDER must be there already, as the window's picker only offers existing folders.
void requireFolder(const std::string& folder)
{
    struct stat st {};
    if (sys::stat(folder.c_str(), &st) != 0)
        throw FileFailure(folder, EInOutError::MessageFor(errno == ENOENT ? 2 : IoCodeFromErrno(errno)));
    if (!S_ISDIR(st.st_mode))
        throw FileFailure(folder, "Not a directory");
}

// Makes FOLDER/D, or with `force` accepts it when it is a directory already.
// An existing link is never written through: it could point anywhere.
void makeExportFolder(const std::string& path, bool force)
{
    try {
        MkDir(path);
    } catch (const EInOutError& e) {
        struct stat st {};
        if (sys::lstat(path.c_str(), &st) != 0)
            throw FileFailure(path, e.what()); // it is not there, so the creation itself failed
        if (!force)
            throw FileFailure(path, kDirectoryExists);
        if (S_ISLNK(st.st_mode))
            throw FileFailure(path, "Not following a symbolic link");
        if (!S_ISDIR(st.st_mode))
            throw FileFailure(path, "Not a directory");
    }
}

// What the input/output codes that carry no text of their own mean (see IoCodeFromErrno).
const char* meaningOf(int code)
{
    switch (code) {
    case 1: return "the operation does not apply to this kind of file";
    case 6: return "the file handle is not valid";
    case 8: return "there is not enough memory";
    case 17: return "the file cannot be moved to another device";
    case 21: return "the device is not ready";
    case 31: return "the system reported a general failure";
    case 32: return "the file is in use by another program";
    case 36: return "too many files are locked";
    case 50: return "the file system does not support this operation";
    case 55: return "the device does not exist";
    case 59: return "an unexpected network error occurred";
    case 80: return "the file exists already";
    case 87: return "a parameter is not valid";
    case 109: return "the pipe has been closed";
    case 132: return "the file cannot be positioned (it is a device)";
    case 145: return "the folder is not empty";
    case 170: return "the file or device is busy";
    case 206: return "the file name or path is too long";
    case 223: return "the file is too large for this file system";
    case 534: return "a size or position is too large";
    case 1113: return "the name holds a character this file system cannot store";
    case 1117: return "the device reported an input/output error";
    case 1131: return "the lock would wait forever (a deadlock)";
    case 1142: return "the file has too many links";
    case 1223: return "the operation was interrupted";
    case 1392: return "the file or the file system is damaged";
    case 1460: return "the operation timed out";
    case 1921: return "the path has too many symbolic links";
    case 10050: return "the network is down";
    case 10051: return "the network cannot be reached";
    case 10052: return "the network dropped the connection";
    case 10053: return "the connection was aborted";
    case 10054: return "the connection was reset by the other side";
    case 10055: return "no buffer space is available";
    case 10057: return "the connection is not established";
    case 10058: return "the connection has been shut down";
    case 10061: return "the connection was refused";
    case 10064: return "the host is down";
    case 10065: return "the host cannot be reached";
    default: return nullptr;
    }
}

} // namespace

std::string Explained(const std::string& message)
{
    std::string text = FullStopRule(message);
    // "I/O error N." at the end of the text: the window's words, then what N means.
    static constexpr std::string_view kIoError = "I/O error ";
    const size_t at = text.rfind(kIoError);
    if (at == std::string::npos || text.size() < at + kIoError.size() + 2 || text.back() != '.')
        return text;
    const std::string_view digits = std::string_view(text).substr(at + kIoError.size(),
                                                                  text.size() - 1 - at - kIoError.size());
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return text;
    int code = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), code);
    const char* meaning = meaningOf(code);
    if (!meaning)
        return text;
    text.pop_back();
    return text + ": " + meaning + ".";
}

std::string FailureLine(const std::string& message)
{
    std::string line = "kelvaro-cli: " + Explained(message) + "\n";
    if (::isatty(STDERR_FILENO) != 1)
        return line; // a log keeps the window's text byte for byte
    // On a terminal the window's line breaks ("\r\n", "\n\r") are line breaks.
    std::string shown;
    for (size_t i = 0; i < line.size(); ++i) {
        const bool pair = i + 1 < line.size() && ((line[i] == '\r' && line[i + 1] == '\n') ||
                                                  (line[i] == '\n' && line[i + 1] == '\r'));
        shown.push_back(pair ? '\n' : line[i]);
        i += pair;
    }
    return shown;
}

std::string FailureLine(const std::string& path, const std::string& message)
{
    return FailureLine(EscapeControls(path) + ": " + message);
}

std::string EscapeControls(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    appendEscaped(out, utf8, "\\x", false);
    return out;
}

namespace {

// A JSON string of UTF-8 text: a parser reads the exact name, while a
// terminal still never receives its control characters raw.
void appendJsonString(std::string& out, std::string_view utf8)
{
    out += '"';
    appendEscaped(out, utf8, "\\u00", true);
    out += '"';
}

// Output is gathered in large blocks, so a long report costs few writes.
void flushIfLarge(std::string& out)
{
    if (out.size() >= (1u << 20)) {
        writeOut(stdout, out);
        out.clear();
    }
}

// Output formatted straight into one large block, written when full: a
// report of a million lines costs a few writes and no strings of its own.
class BlockWriter {
public:
    // Not zero-filled: a short report touches only the pages it writes,
    // which keeps a small command's start-up that of a plain program.
    BlockWriter() : block_(std::make_unique_for_overwrite<char[]>(kSize)) {}

    // Makes room for one line of at most kRoom bytes.
    void StartLine()
    {
        if (static_cast<size_t>(p_ - block_.get()) >= kBlock)
            Flush();
    }

    // Text of any length.
    void Put(std::string_view text)
    {
        if (static_cast<size_t>(p_ - block_.get()) + text.size() > kSize)
            Flush();
        if (text.size() > kSize) {
            writeOut(stdout, text.data(), text.size());
            return;
        }
        put(text);
    }

    void Flush()
    {
        const size_t n = static_cast<size_t>(p_ - block_.get());
        p_ = block_.get();
        writeOut(stdout, block_.get(), n);
    }

protected:
    static constexpr size_t kBlock = 1u << 20;
    // Room for the longest line after kBlock: a few numbers, the fixed text,
    // and two names escaped in full (236 bytes, each at most 6 as "\u00XX").
    static constexpr size_t kRoom = 8192;
    static constexpr size_t kSize = kBlock + kRoom;

    void put(std::string_view text)
    {
        std::memcpy(p_, text.data(), text.size());
        p_ += text.size();
    }
    void put(char c) { *p_++ = c; }
    void number(uint64_t value) { p_ = std::to_chars(p_, p_ + 20, value).ptr; }

    // A name as the listing shows it. Printable ASCII, the usual name, reads
    // the same decoded and escaped.
    void shown(std::string_view name)
    {
        if (isPrintableAscii(name, false))
            put(name);
        else
            put(shownName(name));
    }

    // A name as a JSON string of its exact text. The usual name is written
    // as it stands, but for the quote and the backslash.
    void jsonName(std::string_view name)
    {
        if (isPrintableAscii(name, true)) {
            put('"');
            put(name);
            put('"');
        } else {
            std::string quoted;
            appendJsonString(quoted, Cp1252ToUtf8(name));
            put(quoted);
        }
    }

    // Where the next byte goes, and what was put since: a text formatted in
    // place, taken back to be written another way.
    size_t mark() const { return static_cast<size_t>(p_ - block_.get()); }
    std::string takeSince(size_t from)
    {
        std::string text(block_.get() + from, p_);
        p_ = block_.get() + from;
        return text;
    }

    static bool isPrintableAscii(std::string_view name, bool json)
    {
        bool plain = true;
        for (char c : name)
            plain = plain && c >= 0x20 && c <= 0x7E && !(json && (c == '"' || c == '\\'));
        return plain;
    }

private:
    std::unique_ptr<char[]> block_;
    char* p_ = block_.get();
};

// The listing is formatted straight from the directory's records.
class ListWriter : public BlockWriter {
public:
    explicit ListWriter(bool json) : json_(json) {}

    void Add(size_t index, const unsigned char* record)
    {
        StartLine();
        const MasRecord r = ViewRecord(record);
        const uint64_t position = DataPosition(directorySize, r.Offset);
        // The same fields in the same order: a tab before each in the text,
        // its key in JSON.
        if (json_)
            put(index == 1 ? "\n{\"index\":" : ",\n{\"index\":");
        number(index);
        field(",\"name\":");
        name_(r.Name);
        field(",\"offset\":");
        number(r.Offset);
        field(",\"unpacked\":");
        number(r.UnpackedSize);
        field(",\"stored\":");
        number(r.StoredSize);
        field(",\"position\":");
        if (PositionFitsFormat(position))
            number(position);
        else
            put(json_ ? "null" : "-");
        const bool image = IsImageEntry(r.Name);
        const bool compressed = IsCompressedEntry(r);
        if (json_) {
            put(image ? ",\"kind\":\"image\"" : ",\"kind\":\"data\"");
            put(compressed ? ",\"compressed\":true}" : ",\"compressed\":false}");
        } else {
            put(image ? "\timage" : "\tdata");
            if (compressed)
                put(",compressed");
            put('\n');
        }
    }

    uint32_t directorySize = 0;

private:
    void field(std::string_view jsonKey)
    {
        if (json_)
            put(jsonKey);
        else
            put('\t');
    }

    void name_(std::string_view name)
    {
        if (json_)
            jsonName(name);
        else
            shown(name);
    }

    bool json_;
};

// The name of a kind of finding in check's JSON.
const char* kindName(CheckKind kind)
{
    switch (kind) {
    case CheckKind::NoHeader: return "no-header";
    case CheckKind::DirectoryTooLong: return "directory-too-long";
    case CheckKind::PastEnd: return "past-end";
    case CheckKind::BeyondLimit: return "beyond-limit";
    case CheckKind::ImageShorterThanHeader: return "image-too-small";
    case CheckKind::ImageHeaderTooLarge: return "image-header-too-large";
    case CheckKind::Overlap: return "overlap";
    case CheckKind::SameName: return "same-name";
    case CheckKind::UnsafeName: return "unsafe-name";
    case CheckKind::Compressed: return "compressed";
    case CheckKind::DirectoryRemainder: return "directory-remainder";
    }
    return "unknown";
}

// One line per finding, then their sum; or one JSON object holding the
// findings, one object each, and the sums.
class CheckWriter : public BlockWriter {
public:
    explicit CheckWriter(bool json) : json_(json) {}

    void Add(const CheckLine& line)
    {
        const CheckFinding& f = line.Finding;
        StartLine();
        if (json_) {
            addJson(line);
            return;
        }
        put(IsCheckError(f.Kind) ? "ERROR\t" : "WARNING\t");
        if (f.Entry == kNoEntry) {
            put("-\t\t");
        } else {
            number(uint64_t(f.Entry) + 1);
            put('\t');
            shown(line.Name);
            put('\t');
        }
        message(line);
        put('\n');
    }

    void AddSummary(const CheckTotals& totals)
    {
        StartLine();
        if (json_) {
            put(findings_ == 0 ? "{\"findings\":[],\"entries\":" : "\n],\"entries\":");
            number(totals.EntryCount);
            put(",\"errors\":");
            number(totals.Errors);
            put(",\"warnings\":");
            number(totals.Warnings);
            put("}\n");
            return;
        }
        counted(totals.EntryCount, " entry, ", " entries, ");
        counted(totals.Errors, " error, ", " errors, ");
        counted(totals.Warnings, " warning\n", " warnings\n");
    }

private:
    void addJson(const CheckLine& line)
    {
        const CheckFinding& f = line.Finding;
        put(findings_++ == 0 ? "{\"findings\":[\n{\"severity\":" : ",\n{\"severity\":");
        put(IsCheckError(f.Kind) ? "\"error\"" : "\"warning\"");
        put(",\"kind\":\"");
        put(kindName(f.Kind));
        put("\",\"index\":");
        if (f.Entry == kNoEntry) {
            put("null,\"name\":null");
        } else {
            number(uint64_t(f.Entry) + 1);
            put(",\"name\":");
            jsonName(line.Name);
        }
        if (f.Kind == CheckKind::Overlap || f.Kind == CheckKind::SameName) {
            put(",\"other\":");
            number(uint64_t(f.Other) + 1);
            put(",\"other_name\":");
            jsonName(line.OtherName);
        }
        put(",\"message\":");
        // The text line's message, as one JSON string.
        const size_t at = mark();
        message(line);
        const std::string text = takeSince(at);
        std::string quoted;
        appendJsonString(quoted, text);
        put(quoted);
        put('}');
    }

    void counted(uint64_t n, std::string_view one, std::string_view many)
    {
        number(n);
        put(n == 1 ? one : many);
    }

    void bytes(uint64_t n) { counted(n, " byte", " bytes"); }

    void other(const CheckLine& line)
    {
        put("entry ");
        number(uint64_t(line.Finding.Other) + 1);
        put(" (");
        shown(line.OtherName);
        put(')');
    }

    void message(const CheckLine& line)
    {
        const CheckFinding& f = line.Finding;
        switch (f.Kind) {
        case CheckKind::NoHeader:
            put("The file is ");
            bytes(f.Available);
            put(" long, shorter than the 20-byte header.");
            return;
        case CheckKind::DirectoryTooLong:
            put("The header and a directory of ");
            counted(line.EntryCount, " entry", " entries");
            put(" need ");
            bytes(f.Needed);
            put(", the file has ");
            number(f.Available);
            put('.');
            return;
        case CheckKind::PastEnd:
            put("The payload runs past the end of the file: it needs a file of ");
            bytes(f.Needed);
            put(", this one has ");
            number(f.Available);
            put('.');
            return;
        case CheckKind::BeyondLimit:
            put(kBeyondFormatLimit);
            return;
        case CheckKind::ImageShorterThanHeader:
            // The reason every command gives when it refuses such an entry.
            put(kTooSmallToBeAnImage);
            put(": ");
            counted(f.Available, " stored byte", " stored bytes");
            put(", fewer than its 16-byte header.");
            return;
        case CheckKind::ImageHeaderTooLarge:
            put("The image header promises ");
            number(f.Width);
            put('x');
            number(f.Height);
            put(" pixels (");
            if (f.Needed == UINT64_MAX)
                put("more bytes than a file holds");
            else
                bytes(f.Needed);
            put("), the payload holds ");
            number(f.Available);
            put('.');
            return;
        case CheckKind::Overlap:
            put("The payload overlaps that of ");
            other(line);
            put('.');
            return;
        case CheckKind::SameName:
            put("Same name as ");
            other(line);
            put(": in Export All the later one wins.");
            return;
        case CheckKind::UnsafeName:
            // The reasons are a few constants: each is made a sentence once.
            if (f.Reason.data() != reason_.data()) {
                reason_ = f.Reason;
                reasonText_ = FullStopRule(std::string(f.Reason));
            }
            put("Export All skips it: ");
            put(reasonText_);
            return;
        case CheckKind::Compressed:
            put("Compressed entries: ");
            number(f.Count);
            put(" (taken as stored: nothing unpacks them).");
            return;
        case CheckKind::DirectoryRemainder:
            put("The directory size ");
            number(line.DirectorySize);
            put(" leaves ");
            bytes(f.Count);
            put(f.Count == 1 ? " that forms no whole record." : " that form no whole record.");
            return;
        }
    }

    bool json_;
    uint64_t findings_ = 0;
    std::string_view reason_;
    std::string reasonText_;
};

// diff's differences as one JSON array, one object each.
class DiffJsonWriter : public BlockWriter {
public:
    void Add(const ArchiveDiff& diff, const EntryDifference& d)
    {
        StartLine();
        put(count_++ == 0 ? "[\n{\"change\":" : ",\n{\"change\":");
        switch (d.What) {
        case EntryDifference::Kind::Added:
            put("\"added\",\"name\":");
            jsonName(diff.New.Entries.NameAt(d.NewEntry));
            put(",\"new\":");
            number(uint64_t(d.NewEntry) + 1);
            break;
        case EntryDifference::Kind::Removed:
            put("\"removed\",\"name\":");
            jsonName(diff.Old.Entries.NameAt(d.OldEntry));
            put(",\"old\":");
            number(uint64_t(d.OldEntry) + 1);
            break;
        case EntryDifference::Kind::Modified: {
            const TMasEntry o = diff.Old.Entries[d.OldEntry];
            const TMasEntry n = diff.New.Entries[d.NewEntry];
            put("\"modified\",\"name\":");
            jsonName(o.Name);
            put(",\"old\":");
            number(uint64_t(d.OldEntry) + 1);
            put(",\"new\":");
            number(uint64_t(d.NewEntry) + 1);
            if (d.StoredChanged)
                pair("stored", o.StoredSize, n.StoredSize);
            if (d.UnpackedChanged)
                pair("unpacked", o.UnpackedSize, n.UnpackedSize);
            if (d.Images && (d.OldWidth != d.NewWidth || d.OldHeight != d.NewHeight)) {
                pair("width", d.OldWidth, d.NewWidth);
                pair("height", d.OldHeight, d.NewHeight);
            }
            if (d.PixelsDiffering != 0) {
                put(",\"pixels_differing\":");
                number(d.PixelsDiffering);
                put(",\"pixels\":");
                number(d.PixelCount);
            }
            put(d.ContentChanged ? ",\"content\":true" : ",\"content\":false");
            break;
        }
        }
        put('}');
    }

    void End(bool orderChanged)
    {
        StartLine();
        if (orderChanged)
            put(count_++ == 0 ? "[\n{\"change\":\"order\"}" : ",\n{\"change\":\"order\"}");
        put(count_ == 0 ? "[]\n" : "\n]\n");
        Flush();
    }

private:
    // "key":{"old":A,"new":B}
    void pair(std::string_view key, uint64_t oldValue, uint64_t newValue)
    {
        put(",\"");
        put(key);
        put("\":{\"old\":");
        number(oldValue);
        put(",\"new\":");
        number(newValue);
        put('}');
    }

    uint64_t count_ = 0;
};

} // namespace

namespace {

int list(const std::string& archive, bool json, bool lock)
{
    TFile f;
    f.ResetReadOnly(archive, lock ? ShareMode::DenyNone : ShareMode::Unlocked);
    ListWriter out(json);
    out.directorySize = ReadHeader(f).DirectorySize;
    size_t index = 0;
    VisitDirectoryRecords(f, out.directorySize, [&](const unsigned char* records, size_t n) {
        if (index == 0)
            out.Put(json ? "[" : "#\tname\toffset\tunpacked\tstored\tposition\tkind\n");
        for (size_t i = 0; i < n; ++i)
            out.Add(++index, records + i * kMasRecordSize);
    });
    f.Close();
    if (index == 0)
        out.Put(json ? "[]\n" : "#\tname\toffset\tunpacked\tstored\tposition\tkind\n");
    else if (json)
        out.Put("\n]\n");
    out.Flush();
    return kExitOk;
}

// Removes a private temporary folder and the one file in it on every way out.
class TemporaryFolder {
public:
    TemporaryFolder()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvaro-cli-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw FileFailure(ExtractFilePath(pattern), EInOutError::MessageFor(IoCodeFromErrno(errno)));
        path_ = pattern;
    }
    ~TemporaryFolder() { Remove(); }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    std::string File() const { return path_ + "/output"; }

    // Gone from the folder tree at once; a file still open stays readable.
    void Remove()
    {
        if (path_.empty())
            return;
        ::unlink(File().c_str());
        ::rmdir(path_.c_str());
        path_.clear();
    }

private:
    std::string path_;
};

// FILE "-": `write` makes the whole file in a private temporary folder, and
// only then do its bytes go to standard output, so a command that fails
// writes nothing there. Binary bytes are not sent to a terminal.
void toStandardOutput(const std::function<void(const std::string& file)>& write)
{
    if (::isatty(STDOUT_FILENO) == 1)
        throw Exception("Standard output is a terminal: redirect it to a file or a pipe, or name a FILE");
    TemporaryFolder folder;
    const std::string file = folder.File();
    write(file);
    TFile made;
    about(file, [&] { made.ResetReadOnly(file, ShareMode::DenyNone); });
    // Nothing is left behind however the run ends from here on.
    folder.Remove();
    std::vector<char> block(1u << 20);
    for (;;) {
        const uint64_t n = about(file, [&] { return made.ReadUpTo(block.data(), block.size()); });
        if (n == 0)
            break;
        writeOut(stdout, block.data(), size_t(n));
    }
    made.Close();
}

int check(const std::string& archive, bool json)
{
    CheckWriter out(json);
    const CheckTotals totals = CheckArchive(archive, [&out](const CheckLine& line) { out.Add(line); });
    out.AddSummary(totals);
    out.Flush();
    return totals.Errors != 0 ? kExitFailed : kExitOk;
}

} // namespace

int List(const std::string& archive, bool json, bool lock)
{
    return about(archive, [&] { return list(archive, json, lock); });
}

int Export(const std::string& archive, const std::string& entry, const std::string& file)
{
    const FoundEntry found = about(archive, [&] { return findEntry(archive, entry); });
    const TMasEntry& e = found.Entry;
    uint64_t position = CheckedDataPosition(found.DirectorySize, e);
    uint64_t skip = 0;
    if (IsImageEntry(e.Name)) {
        if (e.StoredSize < kRawImageHeaderSize)
            throw Exception(kTooSmallToExport);
        skip = kRawImageHeaderSize;
    }
    SafeTarget::Options options;
    options.protect = archive;
    probe(archive, false, ShareMode::Exclusive);
    auto extract = [&](const std::string& target) {
        copying(archive, target, [&] { ExtractPayload(archive, position + skip, e.StoredSize - skip, target, options); });
    };
    try {
        if (file == kStandardOutput)
            toStandardOutput(extract);
        else
            extract(file);
    } catch (const EOutOfMemory&) {
        throw Exception(AllocationFailureMessage("exporting the file"));
    }
    return kExitOk;
}

int Import(const std::string& archive, const std::string& entry, const std::string& file)
{
    const FoundEntry found = about(archive, [&] { return findEntry(archive, entry); });
    const TMasEntry& e = found.Entry;
    uint64_t position = CheckedDataPosition(found.DirectorySize, e);
    uint64_t skip = IsImageEntry(e.Name) ? kRawImageHeaderSize : 0;
    // An image entry shorter than its header accepts no file at all.
    bool sizeOk = e.StoredSize >= skip;
    uint64_t count = sizeOk ? e.StoredSize - skip : 0;
    probe(archive, true, ShareMode::DenyNone);
    probe(file, true, ShareMode::DenyNone);
    ImportResult result;
    try {
        result = copying(file, archive,
                         [&] { return ImportPayload(archive, position + skip, count, sizeOk, file, e.Name); });
    } catch (const EOutOfMemory&) {
        throw Exception(AllocationFailureMessage("importing the file"));
    }
    if (result == ImportResult::WrongSize)
        throw FileFailure(file, kWrongImportSize);
    return kExitOk;
}

int SaveBmp(const std::string& archive, const std::string& entry, const std::string& file)
{
    const FoundEntry found = about(archive, [&] { return findEntry(archive, entry); });
    const TMasEntry& e = found.Entry;
    if (!IsImageEntry(e.Name))
        throw Exception(kNotAnImage);
    uint64_t position = CheckedDataPosition(found.DirectorySize, e);
    SafeTarget::Options options;
    options.protect = archive;
    if (e.StoredSize >= kRawImageHeaderSize)
        probe(archive, false, ShareMode::Exclusive);
    auto save = [&](const std::string& target) {
        copying(archive, target, [&] { SaveRawImageAsBitmap(archive, position, e.StoredSize, target, options); });
    };
    try {
        if (file == kStandardOutput)
            toStandardOutput(save);
        else
            save(file);
    } catch (const EOutOfMemory&) {
        throw Exception(AllocationFailureMessage("saving the image"));
    }
    return kExitOk;
}

int LoadBmp(const std::string& archive, const std::string& entry, const std::string& file)
{
    const FoundEntry found = about(archive, [&] { return findEntry(archive, entry); });
    const TMasEntry& e = found.Entry;
    // Only an image entry may take an image payload, whatever its length.
    if (!IsImageEntry(e.Name))
        throw Exception(kNotAnImageNotLoaded);
    uint64_t position = CheckedDataPosition(found.DirectorySize, e);
    // An archive this user may not write is told before the bitmap is read.
    probe(archive, true, ShareMode::Exclusive);
    try {
        RawImage raw = about(file, [&] {
            // The size is checked on the headers alone, before any pixel is read.
            TBitmapFile bitmap(file);
            CheckRawImageDimensions(bitmap.Width(), bitmap.Height());
            uint64_t size = PayloadSizeFor(bitmap.Width(), bitmap.Height());
            if (size != e.StoredSize)
                throw Exception(SizeDifferentMessage(e.StoredSize, size));
            return BitmapToRawImage(bitmap);
        });
        about(archive, [&] { WriteRawImage(archive, position, raw.Width, raw.Height, raw.Pixels.data(), e.Name); });
    } catch (const EOutOfMemory&) {
        throw Exception(AllocationFailureMessage("loading the image"));
    }
    return kExitOk;
}

int ExportAll(const std::string& archive, const std::string& folder, bool force, Report report)
{
    MasDirectory dir = about(archive, [&] { return ReadMasDirectory(archive); });
    requireFolder(folder);
    std::string sub = ExportFolderName(archive);
    // The window would go on in the picked folder itself; here a name that
    // gives no folder is refused, so nothing lands beside the user's files.
    if (!IsPlainFileName(sub))
        throw FileFailure(archive, "Cannot name the export folder: " + ExtractFileName(archive) +
                                       " has no name before a full stop");
    probe(archive, false, ShareMode::Exclusive);
    std::string target = joinFolder(folder, sub);
    makeExportFolder(target, force);

    ProgressLine progress(report);
    const std::string total = std::to_string(dir.Entries.size());
    ExportAllHooks hooks;
    if (progress.Shown()) {
        hooks.progress = [&](uint32_t index, const TMasEntry& e) {
            progress.Show("Exporting " + std::to_string(uint64_t(index) + 1) + "/" + total + " - " + shownName(e));
        };
    }
    hooks.outOfMemory = [&](const TMasEntry& e) {
        progress.End();
        const char* activity = IsImageEntry(e.Name) ? "saving the image" : "exporting the file";
        writeOut(stderr, FailureLine(shownName(e) + ": " + AllocationFailureMessage(activity)));
    };
    ExportAllResult result = ExportAllEntries(archive, dir.DirectorySize, dir.Entries, target, hooks);
    progress.End();

    if (report != Report::Quiet)
        writeOut(stdout, "Done : " + std::to_string(result.Written) + " files exported to " + target + "\n");
    if (result.FolderMoved) {
        if (std::fflush(stdout) != 0)
            writeFailed(stdout);
        writeOut(stderr, FailureLine(EscapeControls(FolderMovedMessage(target, result))));
    }
    if (result.Failures.empty())
        return result.FolderMoved ? kExitFailed : kExitOk;

    if (std::fflush(stdout) != 0)
        writeFailed(stdout);
    std::vector<ExportAllFailure> shown = result.Failures;
    for (ExportAllFailure& f : shown) {
        f.Name = EscapeControls(f.Name);
        f.Reason = Explained(EscapeControls(f.Reason));
    }
    std::string text = FormatExportFailures(shown);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        writeOut(stderr, "kelvaro-cli: " + text.substr(start, end - start) + "\n");
        start = end + 1;
    }
    return kExitFailed;
}

int ImportAll(const std::string& archive, const std::string& folder, bool dryRun, bool partial, Report report)
{
    MasDirectory dir = about(archive, [&] { return ReadMasDirectory(archive); });
    // An archive this user may not write is told before any file is read.
    if (!dryRun)
        probe(archive, true, ShareMode::DenyNone);
    std::unique_ptr<kd::ImportAll> run;
    try {
        run = about(archive, [&] {
            return std::make_unique<kd::ImportAll>(archive, dir.DirectorySize, dir.Entries, folder, dryRun);
        });
    } catch (const ImportFolderError& e) {
        throw FileFailure(e.Path, e.Text);
    }

    ProgressLine progress(report);
    const std::string total = std::to_string(dir.Entries.size());
    ImportAllHooks hooks;
    if (progress.Shown()) {
        hooks.checking = [&](uint32_t index, const TMasEntry& e) {
            progress.Show("Checking " + std::to_string(uint64_t(index) + 1) + "/" + total + " - " + shownName(e));
        };
        hooks.writing = [&](size_t n, size_t count, const TMasEntry& e) {
            progress.Show("Importing " + std::to_string(n + 1) + "/" + std::to_string(count) + " - " +
                          shownName(e));
        };
    }
    const ImportAllCheck& check = about(archive, [&]() -> const ImportAllCheck& { return run->Check(hooks); });
    progress.End();

    const bool quiet = report == Report::Quiet;
    auto line = [](const std::string& path, const std::string& text) {
        writeOut(stderr, FailureLine(path, EscapeControls(text)));
    };
    auto where = [](const ImportAllNote& n) { return n.File.empty() ? n.Name : n.File; };
    for (const ImportAllNote& n : check.Refused)
        line(where(n), n.Reason);
    if (!quiet) {
        for (const ImportAllNote& n : check.Missing)
            line(where(n), "No such file: the entry is left as it is");
        for (const ImportAllNote& n : check.Skipped)
            line(n.Name, n.Reason + ": skipped, as Export All writes no file for it");
        for (const std::string& name : check.NotInArchive)
            line(run->Folder() + "/" + name, "Not in the archive");
    }

    auto summary = [&](const ImportAllWrite* write) {
        if (!quiet)
            writeOut(stderr, ImportAllSummary(check, write, dryRun) + "\n");
    };
    if (dryRun) {
        std::string out;
        for (uint32_t i : check.Changed) {
            out += shownName(dir.Entries.NameAt(i)) + "\n";
            flushIfLarge(out);
        }
        writeOut(stdout, out);
        if (std::fflush(stdout) != 0)
            writeFailed(stdout);
        summary(nullptr);
        return check.Refused.empty() ? kExitOk : kExitFailed;
    }
    // Everything is checked before anything is written: one refusal stops
    // the whole run unless the ones that fit are asked for.
    if (!check.Refused.empty() && !partial) {
        summary(nullptr);
        if (!check.Changed.empty() && !quiet)
            writeOut(stderr, FailureLine("nothing was written; --partial imports the files that fit"));
        return kExitFailed;
    }

    const ImportAllWrite write = run->Write(hooks);
    progress.End();
    if (write.Failure) {
        const ImportAllNote& f = *write.Failure;
        line(f.File.empty() ? f.Name : f.File, f.Reason);
        for (uint32_t i : write.Written)
            line(run->Folder() + "/" + Cp1252ToUtf8(dir.Entries.NameAt(i)), "Written");
        for (uint32_t i : write.NotWritten)
            line(run->Folder() + "/" + Cp1252ToUtf8(dir.Entries.NameAt(i)), "Not written: the entry is as it was");
    }
    summary(&write);
    if (write.StopSignal != 0)
        return 128 + write.StopSignal;
    return check.Refused.empty() && !write.Failure ? kExitOk : kExitFailed;
}

int Check(const std::string& archive, bool json)
{
    return about(archive, [&] { return check(archive, json); });
}

int Diff(const std::string& oldArchive, const std::string& newArchive, bool json)
{
    ArchiveDiff diff;
    try {
        diff = DiffArchives(oldArchive, newArchive);
    } catch (const ArchiveUnreadable& e) {
        // Its text is "PATH: REASON".
        throw FileFailure(e.Path, std::string(e.what()).substr(std::min(e.Path.size() + 2, std::strlen(e.what()))));
    }
    if (json) {
        DiffJsonWriter out;
        for (const EntryDifference& d : diff.Differences)
            out.Add(diff, d);
        out.End(diff.OrderChanged);
        return diff.Differs() ? kExitFailed : kExitOk;
    }
    std::string out;
    for (const EntryDifference& d : diff.Differences) {
        switch (d.What) {
        case EntryDifference::Kind::Added:
            out += "+ " + shownName(diff.New.Entries.NameAt(d.NewEntry)) + "\n";
            break;
        case EntryDifference::Kind::Removed:
            out += "- " + shownName(diff.Old.Entries.NameAt(d.OldEntry)) + "\n";
            break;
        case EntryDifference::Kind::Modified: {
            const TMasEntry o = diff.Old.Entries[d.OldEntry];
            out += "M " + shownName(o) + "\t" + whatChanged(d, o, diff.New.Entries[d.NewEntry]) + "\n";
            break;
        }
        }
        flushIfLarge(out);
    }
    if (diff.OrderChanged)
        out += "~ directory order changed\n";
    writeOut(stdout, out);
    return diff.Differs() ? kExitFailed : kExitOk;
}

} // namespace kd::cli
