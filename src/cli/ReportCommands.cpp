// The commands that only read an archive and report on it: list, check and
// diff, each formatted straight into the output block (text or JSON).
#include <string>
#include <vector>

#include "cli/CliSupport.h"
#include "image/RawImage.h"
#include "platform/Text.h"
#include "transfer/ArchiveCheck.h"
#include "transfer/ArchiveDiff.h"
#include "transfer/ExportAll.h"

namespace kd::cli {

namespace {

// "stored 5000 -> 6000, pixels: 3 of 4096 differ" and the like.
std::string whatChanged(const EntryDifference& d, const TMasEntry& o, const TMasEntry& n)
{
    // Each differing attribute adds one phrase, and the phrases are joined with ", " below, so an
    // entry whose only change is its content gives just "content".
    std::vector<std::string> parts;
    auto arrow = [](const std::string& a, const std::string& b) { return a + " -> " + b; };
    if (d.StoredChanged)
        parts.push_back("stored " + arrow(std::to_string(o.StoredSize), std::to_string(n.StoredSize)));
    if (d.UnpackedChanged)
        parts.push_back("unpacked " + arrow(std::to_string(o.UnpackedSize), std::to_string(n.UnpackedSize)));
    // Dimensions are reported only for images whose size changed. A 64x64 picture that became
    // 64x32 gives "64x64 -> 64x32", with no key word before it.
    if (d.Images && (d.OldWidth != d.NewWidth || d.OldHeight != d.NewHeight))
        parts.push_back(arrow(std::to_string(d.OldWidth) + "x" + std::to_string(d.OldHeight),
                              std::to_string(d.NewWidth) + "x" + std::to_string(d.NewHeight)));
    // A single differing pixel takes the singular verb: "pixels: 1 of 4096 differs".
    if (d.PixelsDiffering != 0)
        parts.push_back("pixels: " + std::to_string(d.PixelsDiffering) + " of " + std::to_string(d.PixelCount) +
                        (d.PixelsDiffering == 1 ? " differs" : " differ"));
    if (d.ContentChanged)
        parts.push_back("content");
    // The separator goes before every part but the first, so there is never a trailing comma, and
    // an empty parts list gives an empty string.
    std::string text;
    for (const std::string& p : parts)
        text += (text.empty() ? "" : ", ") + p;
    return text;
}

// The listing is formatted straight from the directory's records.
class ListWriter : public BlockWriter {
public:
    // json decides, for every record added, whether it becomes a tab-separated text line or a JSON
    // object.
    explicit ListWriter(bool json) : json_(json) {}

    // index is 1-based, as list numbers entries. Index 1 opens the array without a leading comma,
    // so records must be added in order starting at 1. record points at one raw directory record
    // of kMasRecordSize bytes.
    void Add(size_t index, const unsigned char* record)
    {
        StartLine();
        const MasRecord r = ViewRecord(record);
        // directorySize must be set before the first Add, since each record's data position is
        // derived from it together with the record's offset.
        const uint64_t position = DataPosition(directorySize, r.Offset);
        // The same fields in the same order: a tab before each in the text,
        // its key in JSON.
        if (json_)
            put(index == 1 ? "\n{\"index\":" : ",\n{\"index\":");
        // In text the index is the line's first field, with no tab before it; field() supplies the
        // tab before every later field.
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
        // A position that the format cannot express is written as null in JSON, or "-" in text,
        // instead of a number.
        if (PositionFitsFormat(position))
            number(position);
        else
            put(json_ ? "null" : "-");
        const bool image = IsImageEntry(r.Name);
        const bool compressed = IsCompressedEntry(r);
        // The JSON object is closed here with its last brace. The text line ends in a newline,
        // with ",compressed" appended to the kind only for compressed entries, as in
        // "image,compressed".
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

    // This is the directory size from the archive header. It is public so that list() can set it
    // once and use it for both walking the records and computing the positions.
    uint32_t directorySize = 0;

private:
    // In text the key is dropped and a single tab stands in its place, so the order of the fields
    // must match the heading line that list() writes.
    void field(std::string_view jsonKey)
    {
        if (json_)
            put(jsonKey);
        else
            put('\t');
    }

    // The name is escaped with jsonName in JSON and passed through shown in text.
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
    // Every CheckKind has its own case; "unknown" is returned only for a value outside the
    // enumeration. These strings are the kind field of check's JSON.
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

    // A text line holds the severity, the 1-based entry number and the name, then the message,
    // separated by tabs. A finding tied to no entry (kNoEntry) gets "-" and an empty name field.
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
            // Entries are numbered from 1, as in list. The index is widened to uint64_t before the
            // +1, so the addition cannot wrap.
            number(uint64_t(f.Entry) + 1);
            put('\t');
            shown(line.Name);
            put('\t');
        }
        message(line);
        put('\n');
    }

    // Call this once, after every Add. In JSON it closes the findings array that the first finding
    // opened, or writes an empty array when there were none, then adds the sums and closes the
    // object.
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
        // The text summary reads, for example, "1 entry, 0 errors, 2 warnings".
        counted(totals.EntryCount, " entry, ", " entries, ");
        counted(totals.Errors, " error, ", " errors, ");
        counted(totals.Warnings, " warning\n", " warnings\n");
    }

private:
    void addJson(const CheckLine& line)
    {
        const CheckFinding& f = line.Finding;
        // The first finding also opens the outer object and the findings array; every later one is
        // preceded by a comma.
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
        // Only overlap and same-name findings name a second entry, so only they carry other and
        // other_name, again 1-based.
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

    // Only n == 1 takes the singular wording; zero takes the plural, as in "0 errors".
    void counted(uint64_t n, std::string_view one, std::string_view many)
    {
        number(n);
        put(n == 1 ? one : many);
    }

    void bytes(uint64_t n) { counted(n, " byte", " bytes"); }

    // This writes, for example, "entry 3 (NAME)", numbered from 1.
    void other(const CheckLine& line)
    {
        put("entry ");
        number(uint64_t(line.Finding.Other) + 1);
        put(" (");
        shown(line.OtherName);
        put(')');
    }

    // Writes only the sentence itself, with no newline, for both text and JSON.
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
            // A Needed of UINT64_MAX stands for a size too large to count, so it is written as
            // words instead of a number.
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
            // The verb agrees with the count: "1 byte that forms", "3 bytes that form".
            put(f.Count == 1 ? " that forms no whole record." : " that form no whole record.");
            return;
        }
    }

    bool json_;
    // Counts the findings written. It chooses the comma before each one and tells AddSummary
    // whether the array was ever opened.
    uint64_t findings_ = 0;
    std::string_view reason_;
    // Holds the sentence made from reason_, reused while the same reason repeats.
    std::string reasonText_;
};

// diff's differences as one JSON array, one object each.
class DiffJsonWriter : public BlockWriter {
public:
    // The first difference opens the array. Each object carries the 1-based number of the entry in
    // every archive that holds it: new for added, old for removed, both for modified.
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
        // A modified entry takes its name from the old archive. Only changed sizes and dimensions
        // appear as old/new pairs, while content is always present, true or false.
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

    // Call this once, after every Add. A changed directory order adds one more object, and with no
    // differences and no order change the output is "[]".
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

    // Counts the objects written, the order object included, to place commas and to choose between
    // "[]" and a closing bracket.
    uint64_t count_ = 0;
};

int list(const std::string& archive, bool json, bool lock)
{
    TFile f;
    // Without a lock the archive is opened Unlocked, which is what --no-lock asks for.
    f.ResetReadOnly(archive, lock ? ShareMode::DenyNone : ShareMode::Unlocked);
    ListWriter out(json);
    // The header is read first, because its directory size bounds the records visited and feeds
    // every position.
    out.directorySize = ReadHeader(f).DirectorySize;
    size_t index = 0;
    // The visitor may be called several times, with n records each time. The heading or the
    // opening bracket is written only for the first batch, and index keeps counting across
    // batches.
    VisitDirectoryRecords(f, out.directorySize, [&](const unsigned char* records, size_t n) {
        if (index == 0)
            out.Put(json ? "[" : "#\tname\toffset\tunpacked\tstored\tposition\tkind\n");
        for (size_t i = 0; i < n; ++i)
            out.Add(++index, records + i * kMasRecordSize);
    });
    // The archive is closed before the output is flushed.
    f.Close();
    // An archive with no records still gets the text heading, or an empty JSON array. Otherwise
    // this closes the array that the first batch opened.
    if (index == 0)
        out.Put(json ? "[]\n" : "#\tname\toffset\tunpacked\tstored\tposition\tkind\n");
    else if (json)
        out.Put("\n]\n");
    out.Flush();
    return kExitOk;
}

int check(const std::string& archive, bool json)
{
    CheckWriter out(json);
    // Each finding is written as CheckArchive reports it; the totals come back once the whole
    // archive has been checked.
    const CheckTotals totals = CheckArchive(archive, [&out](const CheckLine& line) { out.Add(line); });
    out.AddSummary(totals);
    out.Flush();
    // Only errors give kExitFailed; warnings alone still give kExitOk.
    return totals.Errors != 0 ? kExitFailed : kExitOk;
}

} // namespace

int List(const std::string& archive, bool json, bool lock)
{
    return about(archive, [&] { return list(archive, json, lock); });
}

int Check(const std::string& archive, bool json)
{
    return about(archive, [&] { return check(archive, json); });
}

int Diff(const std::string& oldArchive, const std::string& newArchive, bool json)
{
    ArchiveDiff diff;
    // An unreadable archive becomes a FileFailure that carries its path separately. The path and
    // ": " are cut from the front of what(), and std::min keeps the cut inside the text when the
    // text is shorter than that.
    try {
        diff = DiffArchives(oldArchive, newArchive);
    } catch (const ArchiveUnreadable& e) {
        // Its text is "PATH: REASON".
        throw FileFailure(e.Path, std::string(e.what()).substr(std::min(e.Path.size() + 2, std::strlen(e.what()))));
    }
    // JSON gives the same exit status as text: kExitFailed exactly when the archives differ.
    if (json) {
        DiffJsonWriter out;
        for (const EntryDifference& d : diff.Differences)
            out.Add(diff, d);
        out.End(diff.OrderChanged);
        return diff.Differs() ? kExitFailed : kExitOk;
    }
    // The text output is collected in a string that is handed to flushIfLarge after every
    // difference.
    std::string out;
    for (const EntryDifference& d : diff.Differences) {
        switch (d.What) {
        case EntryDifference::Kind::Added:
            // Each text line starts with "+", "-" or "M", then the name. A modified line adds a
            // tab and whatChanged's phrases, as in "M NAME\tstored 5000 -> 6000".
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
    // A change in directory order is reported last, on a line of its own.
    if (diff.OrderChanged)
        out += "~ directory order changed\n";
    writeOut(stdout, out);
    // The exit status is 1 when the archives differ and 0 when they hold the same entries.
    return diff.Differs() ? kExitFailed : kExitOk;
}

} // namespace kd::cli
