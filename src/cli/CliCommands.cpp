#include "cli/CliCommands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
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
#include "transfer/PayloadCopy.h"

namespace kd::cli {

namespace {

constexpr const char* kNotAnImage = "This entry is not an image.";
constexpr const char* kDirectoryExists = "Directory already exists.";


void writeOut(FILE* stream, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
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
                        " differ");
    if (d.ContentChanged)
        parts.push_back("content");
    std::string text;
    for (const std::string& p : parts)
        text += (text.empty() ? "" : ", ") + p;
    return text;
}

// ENTRY is @N (1-based, as list numbers the entries) or an entry's name
// decoded from Windows-1252; the first entry of that name wins.
TMasEntry findEntry(const MasDirectory& dir, const std::string& entry, const std::string& archive)
{
    const uint64_t count = dir.Entries.size();
    bool numbered = entry.size() > 1 && entry[0] == '@' &&
                    entry.find_first_not_of("0123456789", 1) == std::string::npos;
    if (numbered) {
        uint64_t n = 0;
        for (size_t i = 1; i < entry.size() && n <= count; ++i)
            n = n * 10 + uint64_t(entry[i] - '0');
        if (n >= 1 && n <= count)
            return dir.Entries[n - 1];
    } else {
        for (const TMasEntry e : dir.Entries) {
            if (Cp1252ToUtf8(e.Name) == entry)
                return e;
        }
    }
    throw Exception("No entry " + entry + " in " + archive);
}

// Progress on standard error: one line rewritten in place on a terminal, one
// line per entry anywhere else (a log should keep every step).
class ProgressLine {
public:
    ProgressLine() : updating_(::isatty(STDERR_FILENO) == 1) {}
    ~ProgressLine() { End(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void Show(const std::string& text)
    {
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
        throw EInOutError(errno == ENOENT ? 2 : IoCodeFromErrno(errno));
    if (!S_ISDIR(st.st_mode))
        throw EInOutError(IoCodeFromErrno(ENOTDIR));
}

// Makes FOLDER/D, or with `force` accepts it when it is a directory already.
// An existing link is never written through: it could point anywhere.
void makeExportFolder(const std::string& path, bool force)
{
    try {
        MkDir(path);
    } catch (const EInOutError&) {
        struct stat st {};
        if (sys::lstat(path.c_str(), &st) != 0)
            throw; // it is not there, so the creation itself failed
        if (!force)
            throw Exception(kDirectoryExists);
        if (S_ISLNK(st.st_mode))
            throw Exception("Not following the symbolic link " + path);
        if (!S_ISDIR(st.st_mode))
            throw Exception("Not a directory: " + path);
    }
}

} // namespace

std::string FailureLine(const std::string& message)
{
    std::string line = "kelvaro-cli: " + FullStopRule(message) + "\n";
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
    BlockWriter() : block_(kBlock + kRoom) {}

    // Makes room for one line of at most kRoom bytes.
    void StartLine()
    {
        if (static_cast<size_t>(p_ - block_.data()) >= kBlock)
            Flush();
    }

    // Text of any length.
    void Put(std::string_view text)
    {
        if (static_cast<size_t>(p_ - block_.data()) + text.size() > block_.size())
            Flush();
        if (text.size() > block_.size()) {
            std::fwrite(text.data(), 1, text.size(), stdout);
            return;
        }
        put(text);
    }

    void Flush()
    {
        std::fwrite(block_.data(), 1, static_cast<size_t>(p_ - block_.data()), stdout);
        p_ = block_.data();
    }

protected:
    static constexpr size_t kBlock = 1u << 20;
    // Room for the longest line after kBlock: a few numbers, the fixed text,
    // and two names escaped in full (236 bytes, each at most 6 as "\u00XX").
    static constexpr size_t kRoom = 8192;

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

    static bool isPrintableAscii(std::string_view name, bool json)
    {
        bool plain = true;
        for (char c : name)
            plain = plain && c >= 0x20 && c <= 0x7E && !(json && (c == '"' || c == '\\'));
        return plain;
    }

private:
    std::vector<char> block_;
    char* p_ = block_.data();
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

    // In JSON too the usual name is written as it stands, but for the quote
    // and the backslash.
    void name_(std::string_view name)
    {
        if (!json_) {
            shown(name);
        } else if (isPrintableAscii(name, true)) {
            put('"');
            put(name);
            put('"');
        } else {
            std::string quoted;
            appendJsonString(quoted, Cp1252ToUtf8(name));
            put(quoted);
        }
    }

    bool json_;
};

// One line per finding, then their sum.
class CheckWriter : public BlockWriter {
public:
    void Add(const CheckLine& line)
    {
        const CheckFinding& f = line.Finding;
        StartLine();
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
        number(totals.EntryCount);
        put(" entries, ");
        number(totals.Errors);
        put(" errors, ");
        number(totals.Warnings);
        put(" warnings\n");
    }

private:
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
            number(f.Available);
            put(" bytes long, shorter than the 20-byte header.");
            return;
        case CheckKind::DirectoryTooLong:
            put("The header and a directory of ");
            number(line.EntryCount);
            put(" entries need ");
            number(f.Needed);
            put(" bytes, the file has ");
            number(f.Available);
            put('.');
            return;
        case CheckKind::PastEnd:
            put("The payload runs past the end of the file: it needs a file of ");
            number(f.Needed);
            put(" bytes, this one has ");
            number(f.Available);
            put('.');
            return;
        case CheckKind::BeyondLimit:
            put(kBeyondFormatLimit);
            return;
        case CheckKind::ImageShorterThanHeader:
            put("The image payload of ");
            number(f.Available);
            put(" bytes is shorter than the 16-byte image header.");
            return;
        case CheckKind::ImageHeaderTooLarge:
            put("The image header promises ");
            number(f.Width);
            put('x');
            number(f.Height);
            put(" pixels (");
            if (f.Needed == UINT64_MAX) {
                put("more bytes than a file holds");
            } else {
                number(f.Needed);
                put(" bytes");
            }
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
            number(f.Count);
            put(" bytes that form no whole record.");
            return;
        }
    }

    std::string_view reason_;
    std::string reasonText_;
};

} // namespace

int List(const std::string& archive, bool json)
{
    TFile f;
    f.Reset(archive, ShareMode::DenyNone);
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

int Export(const std::string& archive, const std::string& entry, const std::string& file)
{
    MasDirectory dir = ReadMasDirectory(archive);
    const TMasEntry e = findEntry(dir, entry, archive);
    uint64_t position = CheckedDataPosition(dir.DirectorySize, e);
    uint64_t skip = 0;
    if (IsImageEntry(e.Name)) {
        if (e.StoredSize < kRawImageHeaderSize)
            throw Exception(kTooSmallToExport);
        skip = kRawImageHeaderSize;
    }
    SafeTarget::Options options;
    options.protect = archive;
    try {
        ExtractPayload(archive, position + skip, e.StoredSize - skip, file, options);
    } catch (const EOutOfMemory&) {
        throw Exception(AllocationFailureMessage("exporting the file"));
    }
    return kExitOk;
}

int Import(const std::string& archive, const std::string& entry, const std::string& file)
{
    MasDirectory dir = ReadMasDirectory(archive);
    const TMasEntry e = findEntry(dir, entry, archive);
    uint64_t position = CheckedDataPosition(dir.DirectorySize, e);
    uint64_t skip = IsImageEntry(e.Name) ? kRawImageHeaderSize : 0;
    // An image entry shorter than its header accepts no file at all.
    bool sizeOk = e.StoredSize >= skip;
    uint64_t count = sizeOk ? e.StoredSize - skip : 0;
    ImportResult result;
    try {
        result = ImportPayload(archive, position + skip, count, sizeOk, file);
    } catch (const EOutOfMemory&) {
        throw Exception(AllocationFailureMessage("importing the file"));
    }
    if (result == ImportResult::WrongSize)
        throw Exception(kWrongImportSize);
    return kExitOk;
}

int SaveBmp(const std::string& archive, const std::string& entry, const std::string& file)
{
    MasDirectory dir = ReadMasDirectory(archive);
    const TMasEntry e = findEntry(dir, entry, archive);
    if (!IsImageEntry(e.Name))
        throw Exception(kNotAnImage);
    uint64_t position = CheckedDataPosition(dir.DirectorySize, e);
    SafeTarget::Options options;
    options.protect = archive;
    try {
        SaveRawImageAsBitmap(archive, position, e.StoredSize, file, options);
    } catch (const EOutOfMemory&) {
        throw Exception(AllocationFailureMessage("saving the image"));
    }
    return kExitOk;
}

int LoadBmp(const std::string& archive, const std::string& entry, const std::string& file)
{
    MasDirectory dir = ReadMasDirectory(archive);
    const TMasEntry e = findEntry(dir, entry, archive);
    // Only an image entry may take an image payload, whatever its length.
    if (!IsImageEntry(e.Name))
        throw Exception(kNotAnImageNotLoaded);
    uint64_t position = CheckedDataPosition(dir.DirectorySize, e);
    try {
        // The size is checked on the headers alone, before any pixel is read.
        TBitmapFile bitmap(file);
        CheckRawImageDimensions(bitmap.Width(), bitmap.Height());
        uint64_t size = PayloadSizeFor(bitmap.Width(), bitmap.Height());
        if (size != e.StoredSize)
            throw Exception(SizeDifferentMessage(e.StoredSize, size));
        RawImage raw = BitmapToRawImage(bitmap);
        WriteRawImage(archive, position, raw.Width, raw.Height, raw.Pixels.data());
    } catch (const EOutOfMemory&) {
        throw Exception(AllocationFailureMessage("loading the image"));
    }
    return kExitOk;
}

int ExportAll(const std::string& archive, const std::string& folder, bool force)
{
    MasDirectory dir = ReadMasDirectory(archive);
    requireFolder(folder);
    std::string sub = ExportFolderName(archive);
    // The window would go on in the picked folder itself; here a name that
    // gives no folder is refused, so nothing lands beside the user's files.
    if (!IsPlainFileName(sub))
        throw Exception("Cannot name the export folder: " + ExtractFileName(archive) +
                        " has no name before a full stop");
    std::string target = joinFolder(folder, sub);
    makeExportFolder(target, force);

    ProgressLine progress;
    const std::string total = std::to_string(dir.Entries.size());
    ExportAllHooks hooks;
    hooks.progress = [&](uint32_t index, const TMasEntry& e) {
        progress.Show("Exporting " + std::to_string(uint64_t(index) + 1) + "/" + total + " - " + shownName(e));
    };
    hooks.outOfMemory = [&](const TMasEntry& e) {
        progress.End();
        const char* activity = IsImageEntry(e.Name) ? "saving the image" : "exporting the file";
        writeOut(stderr, FailureLine(shownName(e) + ": " + AllocationFailureMessage(activity)));
    };
    ExportAllResult result = ExportAllEntries(archive, dir.DirectorySize, dir.Entries, target, hooks);
    progress.End();

    writeOut(stdout, "Done : " + std::to_string(result.Written) + " files exported to " + target + "\n");
    if (result.Failures.empty())
        return kExitOk;

    std::fflush(stdout);
    std::vector<ExportAllFailure> shown = result.Failures;
    for (ExportAllFailure& f : shown) {
        f.Name = EscapeControls(f.Name);
        f.Reason = EscapeControls(f.Reason);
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

int Check(const std::string& archive)
{
    CheckWriter out;
    const CheckTotals totals = CheckArchive(archive, [&out](const CheckLine& line) { out.Add(line); });
    out.AddSummary(totals);
    out.Flush();
    return totals.Errors != 0 ? kExitFailed : kExitOk;
}

int Diff(const std::string& oldArchive, const std::string& newArchive)
{
    const ArchiveDiff diff = DiffArchives(oldArchive, newArchive);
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
