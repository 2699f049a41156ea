// The commands on one entry: export, import, save-bmp and load-bmp, which
// find their entry by reading the directory as a stream, and FILE "-".
#include <algorithm>
#include <functional>
#include <vector>

#include "cli/CliSupport.h"
#include "image/RawImage.h"
#include "platform/Bitmap.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "transfer/PayloadCopy.h"

namespace kd::cli {

namespace {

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

// Removes a private temporary folder and the one file in it on every way out.
class TemporaryFolder {
public:
    TemporaryFolder() : path_(MakePrivateFolder()) {}
    ~TemporaryFolder() { Remove(); }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    std::string File() const { return path_ + "/output"; }

    // Gone from the folder tree at once where the system lets a file that
    // is open go (a file still open stays readable); else at the end.
    void Remove()
    {
        if (!path_.empty() && RemovePrivateFolder(path_, File()))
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
    if (IsTerminal(stdout))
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

} // namespace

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

} // namespace kd::cli
