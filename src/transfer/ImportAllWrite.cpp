// Import All's second half: writing each changed entry through the journal,
// checking that it went in, and the texts that tell the result.
#include "transfer/ImportAll.h"
#include "transfer/ImportAllParts.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "image/RawImage.h"
#include "platform/Bitmap.h"
#include "platform/Exceptions.h"
#include "platform/Journal.h"
#include "platform/Memory.h"
#include "platform/Paths.h"
#include "platform/Stop.h"
#include "platform/SysCalls.h"
#include "platform/Text.h"
#include "transfer/ExportAll.h"
#include "transfer/PayloadCopy.h"
namespace kd {

using namespace importall;

// Opens the entry's file again by name through the folder handle, makes sure it is the same file
// Check saw, and writes it into the entry's place. An image's BMP becomes a raw header followed by
// BGR rows; any other file is copied as it is. `concerned` names the file first, then the archive
// once the archive is about to be touched, so a failure note points at the right one.
void ImportAll::writeEntry(uint32_t index, std::string& concerned)
{
    const TMasEntry entry = entries_[index];
    const std::string name = Cp1252ToUtf8(entry.Name);
    const std::string path = folder_ + "/" + name;
    concerned = path;
    FolderOpenError error;
    FileHandle file(OpenInFolder(folderFd_, name, error));
    if (file.get() < 0)
        throw EInOutError(error.Code);
    const FileFacts facts = FactsOf(file.get());
    // Without this, a file swapped in after the check would be written unchecked.
    if (facts.Identity != states_[index].file)
        throw Exception("The file was replaced after it was checked");
    const uint64_t position = CheckedDataPosition(directorySize_, entry);

    if (IsImageEntry(entry.Name)) {
        TBitmapFile bitmap(file.release(), path);
        const uint32_t width = bitmap.Width();
        const uint32_t height = bitmap.Height();
        CheckRawImageDimensions(width, height);
        const uint64_t size = PayloadSizeFor(width, height);
        // The entry is rewritten in place, so the new payload must be exactly its stored size.
        if (size != entry.StoredSize)
            throw Exception(oneLine(SizeDifferentMessage(entry.StoredSize, size)));
        const uint64_t n = RawPixelBytes(width, height);
        ensureSize(scratch_, n);
        if (n != 0)
            bitmap.ReadBgrRows(scratch_.data());
        // Width then height, each as 4 little-endian bytes: a width of 640 gives 80 02 00 00. Any
        // further header bytes stay 0.
        unsigned char header[kRawImageHeaderSize] = {};
        for (int i = 0; i < 4; ++i) {
            header[i] = static_cast<unsigned char>(width >> (8 * i));
            header[4 + i] = static_cast<unsigned char>(height >> (8 * i));
        }
        concerned = archivePath_;
        try {
            WriteJournaled(archive_, archivePath_, entry.Name, position, {{header, sizeof header}, {scratch_.data(), n}});
        } catch (...) {
            // On a failed write, the entry counts as written only if there is no journal left and
            // both pieces read back as written.
            committed_ = wentIn(position, header, sizeof header) &&
                         wentIn(position + sizeof header, scratch_.data(), n);
            throw;
        }
        return;
    }

    HoldShared(file.get());
    if (facts.Size != entry.StoredSize)
        throw Exception(sizeMessage(facts.Size, entry.StoredSize));
    ensureSize(scratch_, entry.StoredSize);
    // All of it is read before the archive is touched.
    if (ReadUpToAt(file.get(), scratch_.data(), entry.StoredSize, 0) != entry.StoredSize)
        throw EInOutError(100);
    concerned = archivePath_;
    try {
        WriteJournaled(archive_, archivePath_, entry.Name, position, {{scratch_.data(), entry.StoredSize}});
    } catch (...) {
        committed_ = wentIn(position, scratch_.data(), entry.StoredSize);
        throw;
    }
}

// A failure while looking at the archive or the journal counts as not gone in.
bool ImportAll::wentIn(uint64_t position, const unsigned char* data, uint64_t n)
{
    // A failure after the commit (flushing the folder once the journal is
    // gone) leaves the new bytes in; with a journal left, the next opener
    // puts the old ones back.
    try {
        return !HasJournal(archivePath_) && archiveEquals(position, data, n, false);
    } catch (const Exception&) {
        return false;
    }
}

// Writes `check_.Changed` in its order and stops at the first failure or caught stop. Before Check
// has run, that list is empty and nothing is written.
ImportAllWrite ImportAll::Write(const ImportAllHooks& hooks)
{
    ImportAllWrite result;
    const std::vector<uint32_t>& changed = check_.Changed;
    for (size_t k = 0; k < changed.size(); ++k) {
        const uint32_t index = changed[k];
        if (hooks.writing)
            hooks.writing(k, changed.size(), entries_[index]);
        std::string concerned;
        // Reset for each entry, so a value left over from an earlier entry cannot count this one
        // as written.
        committed_ = false;
        auto stopHere = [&](const std::string& reason) {
            const std::string name = Cp1252ToUtf8(entries_.NameAt(index));
            result.Failure = ImportAllNote{index, name, concerned, reason};
            if (committed_)
                result.Written.push_back(index);
            // With 5 changed and a failure at k = 2: if that entry went in anyway, Written is the
            // first three and NotWritten the last two; otherwise the entry at k = 2 is also in
            // NotWritten.
            result.NotWritten.assign(changed.begin() + std::ptrdiff_t(k + (committed_ ? 1 : 0)), changed.end());
        };
        try {
            writeEntry(index, concerned);
            result.Written.push_back(index);
            continue;
        } catch (const EStopped& e) {
            result.StopSignal = e.Signal();
            stopHere(e.what());
        } catch (const EOutOfMemory&) {
            // The out-of-memory text says whether an image was being loaded or a file imported.
            stopHere(AllocationFailureMessage(IsImageEntry(entries_[index].Name) ? "loading the image"
                                                                               : "importing the file"));
        } catch (const Exception& e) {
            stopHere(e.what());
        } catch (const std::bad_alloc&) {
            stopHere(EOutOfMemory().what());
        }
        // Reached only after a catch: the run ends at the first entry that fails.
        break;
    }
    return result;
}

// Puts a comma before every digit that has a multiple of three digits after it. For 3401 the
// digits are "3401": at i = 1, 4 − 1 = 3, giving "3,401"; 1000000 gives "1,000,000".
std::string GroupedNumber(uint64_t n)
{
    const std::string digits = std::to_string(n);
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0)
            grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

// The opening differs for a dry run, a check with no write ("nothing written; 12 to change"), and
// a write ("12 changed"); the counts that follow are shared.
std::string ImportAllSummary(const ImportAllCheck& check, const ImportAllWrite* write, bool dryRun)
{
    std::string text = "Import All";
    if (dryRun)
        text += ", dry run: " + GroupedNumber(check.Changed.size()) + " to change, ";
    else if (!write)
        text += ": nothing written; " + GroupedNumber(check.Changed.size()) + " to change, ";
    else
        text += ": " + GroupedNumber(write->Written.size()) + " changed, ";
    text += GroupedNumber(check.Unchanged) + " unchanged, " + GroupedNumber(check.Refused.size()) + " refused, " +
            GroupedNumber(check.Missing.size()) + " missing";
    if (!check.Skipped.empty())
        text += ", " + GroupedNumber(check.Skipped.size()) + " skipped";
    if (!check.NotInArchive.empty())
        text += ", " + GroupedNumber(check.NotInArchive.size()) + " not in the archive";
    if (write && !write->NotWritten.empty())
        text += "; stopped, " + GroupedNumber(write->NotWritten.size()) + " not written";
    return text;
}

std::string ImportAllDetails(const ImportAllCheck& check, const ImportAllWrite* write, const TMasEntryTable& entries)
{
    std::string text;
    auto section = [&](const std::string& heading, const auto& items, const auto& line) {
        if (items.empty())
            return;
        if (!text.empty())
            text += "\n";
        text += heading + "\n";
        for (const auto& item : items)
            text += "    " + line(item) + "\n";
    };
    auto withReason = [](const ImportAllNote& n) { return n.Name + ": " + FullStopRule(n.Reason); };
    auto nameOf = [&](uint32_t i) { return Cp1252ToUtf8(entries.NameAt(i)); };
    if (write && write->Failure) {
        std::vector<ImportAllNote> failure{*write->Failure};
        // A nonzero StopSignal means a caught stop, not a failure.
        section(write->StopSignal ? "Stopped at:" : "Failed:", failure, withReason);
    }
    section("Refused:", check.Refused, withReason);
    section("Missing (left as they are):", check.Missing, [](const ImportAllNote& n) { return n.Name; });
    section("Skipped (names Export All writes no file for):", check.Skipped, withReason);
    section("Not in the archive:", check.NotInArchive, [](const std::string& s) { return s; });
    if (write && write->Failure) {
        section("Written:", write->Written, nameOf);
        section("Not written:", write->NotWritten, nameOf);
    }
    return text;
}

} // namespace kd
