/*
 * Checks an export folder against an archive before anything is imported. The constructor opens
 * the archive with sharing allowed, records its identity, and opens one folder handle: the picked
 * folder itself, or the export sub-folder inside it. Check then opens each entry's file by name
 * through that handle and gives it a fate: Changed, Unchanged, Refused, Missing or Skipped. After
 * that pass, it refuses entries that share one file and changed entries whose archive bytes
 * overlap another entry's, then lists the folder's files that belong to no entry. The results live
 * in states_ and check_, and the compare buffers are reused across entries.
 */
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

// Throws ImportFolderError when no export folder name can be formed or the folder cannot be
// opened.
ImportAll::ImportAll(const std::string& archivePath, uint32_t directorySize, const TMasEntryTable& entries,
                     const std::string& picked, bool readOnly)
    : archivePath_(archivePath), directorySize_(directorySize), entries_(entries)
{
    // Both modes let others keep the archive open.
    if (readOnly)
        archive_.ResetReadOnly(archivePath, ShareMode::DenyNone);
    else
        archive_.Reset(archivePath, ShareMode::DenyNone);
    // Lets checkEntry refuse a folder file that is the archive itself.
    archiveIdentity_ = FactsOf(archive_.Handle()).Identity;

    const std::string sub = ExportFolderName(archivePath);
    if (!IsPlainFileName(sub))
        throw ImportFolderError(archivePath, "Cannot name the export folder: " + ExtractFileName(archivePath) +
                                                 " has no name before a full stop");
    // Trailing delimiters are dropped so ExtractFileName yields the last component; for example,
    // "/data/x/" gives the name "x".
    const std::string folder = WithoutTrailingDelimiters(picked);
    std::string name = ExtractFileName(folder);
    if (name == "." || name == ".." || name.empty()) {
        // The folder's own name, for "." and the like.
        if (std::string real = ResolvedPath(folder.empty() ? "." : folder); !real.empty())
            name = ExtractFileName(real);
    }
    // Turns a folder open failure into the error thrown, with a message chosen by its kind.
    auto folderFailure = [](const std::string& path, const FolderOpenError& error) {
        switch (error.What) {
        case FolderOpenError::Link: return ImportFolderError(path, kNotFollowingLink);
        case FolderOpenError::NotAFolder: return ImportFolderError(path, "Not a directory");
        default: return ImportFolderError(path, EInOutError::MessageFor(error.Code));
        }
    };
    FolderOpenError error;
    // When the picked folder already carries the export name, it is read directly and no
    // sub-folder is looked for.
    if (name == sub) {
        folderFd_ = OpenFolderForReading(folder, false, error);
        if (folderFd_ < 0)
            throw folderFailure(folder, error);
        folder_ = folder;
        return;
    }
    FileHandle parent(OpenFolderForReading(folder, true, error));
    if (parent.get() < 0)
        throw folderFailure(folder, error);
    // The root gets no doubled delimiter: "/" with sub "a" gives "/a".
    folder_ = (folder == "/" ? "" : folder) + "/" + sub;
    folderFd_ = OpenSubFolder(parent.get(), sub, error);
    if (folderFd_ < 0) {
        // A missing sub-folder gets a message of its own, naming the folder that was picked.
        if (error.What == FolderOpenError::Missing)
            throw ImportFolderError(folder, "There is no folder " + sub + " in it, and it is not one itself: " +
                                                "Import All reads the folder Export All made for " +
                                                ExtractFileName(archivePath));
        throw folderFailure(folder_, error);
    }
}

// Releases the folder handle only if the constructor got one.
ImportAll::~ImportAll()
{
    if (folderFd_ >= 0)
        sys::close(folderFd_);
}

// Reads the archive from `position` in blocks of at most kBlock and compares them with `data`. A
// short read returns false, unless zeroPastEnd is set; then the missing bytes count as zeros. For
// example, with n = 10 and 6 bytes left, the last 4 must be zero. A read error becomes
// ArchiveReadFailure, which ends Check.
bool ImportAll::archiveEquals(uint64_t position, const unsigned char* data, uint64_t n, bool zeroPastEnd)
{
    // The buffer is kept between calls, so one allocation serves every entry.
    ensureSize(archiveBlock_, std::min(n, kBlock));
    for (uint64_t done = 0; done < n;) {
        const uint64_t step = std::min(n - done, kBlock);
        uint64_t got;
        try {
            got = ReadUpToAt(archive_.Handle(), archiveBlock_.data(), step, position + done);
        } catch (const EInOutError& e) {
            throw ArchiveReadFailure(e.ErrorCode());
        }
        if (got < step) {
            if (!zeroPastEnd)
                return false;
            std::memset(archiveBlock_.data() + got, 0, size_t(step - got));
        }
        if (std::memcmp(archiveBlock_.data(), data + done, size_t(step)) != 0)
            return false;
        done += step;
    }
    return true;
}

// Compares the file from offset 0 with the archive from `position`, block by block. A file shorter
// than `count` throws EInOutError(100), which Check records as the entry's reason.
bool ImportAll::compareRaw(int fd, uint64_t position, uint64_t count)
{
    ensureSize(fileBlock_, std::min(count, kBlock));
    for (uint64_t done = 0; done < count;) {
        const uint64_t step = std::min(count - done, kBlock);
        // A file that shrank meanwhile is short.
        if (ReadUpToAt(fd, fileBlock_.data(), step, done) != step)
            throw EInOutError(100);
        if (!archiveEquals(position + done, fileBlock_.data(), step, false))
            return false;
        done += step;
    }
    return true;
}

// Takes ownership of `fd` and passes it on to TBitmapFile. A bitmap whose dimensions differ from
// the entry's header must still give exactly the entry's stored size. Pixels equal to the
// archive's (zero-padded past the entry's end) make the entry Unchanged. Otherwise a size mismatch
// refuses it, and a matching size marks it Changed.
void ImportAll::checkImage(int fd, const std::string& path, uint64_t position, const TMasEntry& entry,
                           EntryState& state, std::string& reason)
{
    FileHandle file(fd);
    if (entry.StoredSize < kRawImageHeaderSize) {
        state.fate = Fate::Refused;
        reason = kTooSmallToBeAnImage;
        return;
    }
    unsigned char header[kRawImageHeaderSize] = {};
    bool headerRead;
    try {
        // A header cut short leaves headerRead false, so sameShape is false.
        headerRead = ReadUpToAt(archive_.Handle(), header, sizeof header, position) == sizeof header;
    } catch (const EInOutError& e) {
        throw ArchiveReadFailure(e.ErrorCode());
    }
    const RawImageDimensions held = DecodeRawImageHeader(header);

    TBitmapFile bitmap(file.release(), path);
    const uint32_t width = bitmap.Width();
    const uint32_t height = bitmap.Height();
    // The allocation failure goes on as a plain Exception carrying the image message.
    try {
        CheckRawImageDimensions(width, height);
    } catch (const EOutOfMemory&) {
        throw Exception(AllocationFailureMessage("loading the image"));
    }
    const uint64_t n = RawPixelBytes(width, height);
    // For example, a 4x2 bitmap against a 4x2 header matches, and so does a 0x5 bitmap against a
    // 3x0 header, since neither has pixel bytes.
    const bool sameShape = headerRead && ((width == held.Width && height == held.Height) ||
                                          (n == 0 && RawPixelBytes(held.Width, held.Height) == 0));
    const uint64_t size = PayloadSizeFor(width, height);
    // Load BMP's rule, on the headers alone, unless the pixels may be the
    // entry's own (then a damaged entry still takes back its own export).
    if (!sameShape && size != entry.StoredSize) {
        state.fate = Fate::Refused;
        reason = oneLine(SizeDifferentMessage(entry.StoredSize, size));
        return;
    }
    try {
        ensureSize(scratch_, n);
    } catch (const EOutOfMemory&) {
        throw Exception(AllocationFailureMessage("loading the image"));
    }
    // Decoded whole, so that a file that cannot be read is refused now.
    if (n != 0)
        bitmap.ReadBgrRows(scratch_.data());
    // Zero padding lets an entry cut short in the archive still match its own earlier export.
    if (sameShape && archiveEquals(position + kRawImageHeaderSize, scratch_.data(), n, true)) {
        state.fate = Fate::Unchanged;
        return;
    }
    // Reached when the shapes match but the pixels differ; a damaged size is refused here.
    if (size != entry.StoredSize) {
        state.fate = Fate::Refused;
        reason = oneLine(SizeDifferentMessage(entry.StoredSize, size));
        return;
    }
    state.fate = Fate::Changed;
}

// Opens the file by name through the folder handle; `path` serves only the bitmap reader and
// messages.
void ImportAll::checkEntry(const TMasEntry& entry, const std::string& name, EntryState& state, std::string& reason)
{
    const std::string path = folder_ + "/" + name;
    FolderOpenError error;
    FileHandle file(OpenInFolder(folderFd_, name, error));
    if (file.get() < 0) {
        switch (error.What) {
        // A missing file is noted without a reason, and running out of handles ends Check.
        case FolderOpenError::Missing: state.fate = Fate::Missing; return;
        case FolderOpenError::NameTooLong: state.fate = Fate::Skipped; reason = kNameTooLong; return;
        case FolderOpenError::NameRefused: state.fate = Fate::Skipped; reason = kNameRefused; return;
        case FolderOpenError::NoHandles: throw EInOutError(4); // no further file could be read either
        default: break;
        }
        // There is a file that cannot be used: it belongs to this entry all the same.
        if (IdentityInFolder(folderFd_, name, state.file))
            state.hasFile = true;
        state.fate = Fate::Refused;
        reason = error.What == FolderOpenError::Link ? kNotFollowingLink : EInOutError::MessageFor(error.Code);
        return;
    }
    const FileFacts facts = FactsOf(file.get());
    state.hasFile = true;
    state.file = facts.Identity;
    // Refused stands until a later step shows otherwise.
    state.fate = Fate::Refused;
    if (state.file == archiveIdentity_) {
        reason = "This is the archive itself";
        return;
    }
    if (!facts.Regular) {
        reason = "Not a regular file";
        return;
    }
    // Others may read it meanwhile, but not write it.
    HoldShared(file.get());
    const uint64_t position = CheckedDataPosition(directorySize_, entry);
    // checkImage takes over the handle.
    if (IsImageEntry(entry.Name)) {
        checkImage(file.release(), path, position, entry, state, reason);
        return;
    }
    // A size mismatch refuses a raw entry before any byte is read.
    if (facts.Size != entry.StoredSize) {
        reason = sizeMessage(facts.Size, entry.StoredSize);
        return;
    }
    state.fate = compareRaw(file.get(), position, entry.StoredSize) ? Fate::Unchanged : Fate::Changed;
}

// Resets all earlier results, so Check can run again. The returned reference is check_, which
// changes on the next call.
const ImportAllCheck& ImportAll::Check(const ImportAllHooks& hooks)
{
    check_ = ImportAllCheck();
    states_.assign(entries_.size(), EntryState());
    const uint64_t maxName = MaxFileNameBytes(folder_);
    std::vector<std::string> reasons(entries_.size());
    // The first entry that each file was found for.
    std::unordered_map<Identity, uint32_t, IdentityHash> owners;
    std::vector<std::pair<uint32_t, uint32_t>> sharing; // an entry, and the first with its file

    for (uint32_t i = 0; i < entries_.size(); ++i) {
        // Only reading happens here, so a stop leaves nothing half-written.
        ThrowIfStopped("Stopped: nothing was written");
        const TMasEntry entry = entries_[i];
        if (hooks.checking)
            hooks.checking(i, entry);
        const std::string name = Cp1252ToUtf8(entry.Name);
        EntryState& state = states_[i];
        // Uses Export All's rule, so a name it would not write is skipped here too.
        if (std::string_view refusal = ExportNameRefusal(name, maxName); !refusal.empty()) {
            state.fate = Fate::Skipped;
            reasons[i] = refusal;
            continue;
        }
        // ArchiveReadFailure is caught first so it ends Check instead of becoming one entry's
        // reason.
        try {
            checkEntry(entry, name, state, reasons[i]);
        } catch (const ArchiveReadFailure&) {
            throw;
        } catch (const EInOutError& e) {
            // With no file handles left, no later entry could be checked either.
            if (e.ErrorCode() == 4)
                throw;
            state.fate = Fate::Refused;
            reasons[i] = e.what();
        } catch (const EOutOfMemory&) {
            state.fate = Fate::Refused;
            reasons[i] = AllocationFailureMessage(IsImageEntry(entry.Name) ? "loading the image" : "importing the file");
        } catch (const Exception& e) {
            state.fate = Fate::Refused;
            reasons[i] = e.what();
        } catch (const std::bad_alloc&) {
            state.fate = Fate::Refused;
            reasons[i] = EOutOfMemory().what();
        }
        // The first entry for each file owns it; each later one is paired with that owner.
        if (state.hasFile) {
            auto [at, first] = owners.try_emplace(state.file, i);
            if (!first)
                sharing.emplace_back(i, at->second);
        }
    }

    // Entries that share one file (equal names, or names the file system
    // takes for the same file): Export All's file holds only one of them, so
    // none goes in, unless the file already is what each of them holds.
    std::unordered_map<uint32_t, std::vector<uint32_t>> groups;
    // For example, if entries 2, 5 and 9 share a file, sharing holds (5,2) and (9,2), and the
    // group becomes {2,5,9}.
    for (auto [entry, first] : sharing)
        groups[first].push_back(entry);
    for (auto& [first, others] : groups) {
        others.insert(others.begin(), first);
        // Sharing is harmless when the file already equals each entry.
        const bool allUnchanged = std::all_of(others.begin(), others.end(),
                                              [&](uint32_t i) { return states_[i].fate == Fate::Unchanged; });
        if (allUnchanged)
            continue;
        for (uint32_t i : others) {
            // In the example, entry 2 names 5, while 5 and 9 name 2; the message numbers entries
            // from 1.
            const uint32_t partner = i == first ? others[1] : first;
            states_[i].fate = Fate::Refused;
            reasons[i] = "Its file is also the file of " + Cp1252ToUtf8(entries_.NameAt(partner)) +
                         " (entry " + std::to_string(uint64_t(partner) + 1) +
                         "), and Export All wrote only one of them: not imported";
        }
    }
    // Runs after the sharing check, so entries already refused there no longer count as changing.
    refuseOverlaps(reasons);

    // Changed entries are kept as indices and unchanged ones only counted. A Skipped note gets an
    // empty path, since no file was opened for it.
    for (uint32_t i = 0; i < entries_.size(); ++i) {
        const EntryState& s = states_[i];
        auto note = [&] {
            const std::string name = Cp1252ToUtf8(entries_.NameAt(i));
            return ImportAllNote{i, name, s.fate == Fate::Skipped ? std::string() : folder_ + "/" + name, reasons[i]};
        };
        switch (s.fate) {
        case Fate::Changed: check_.Changed.push_back(i); break;
        case Fate::Unchanged: ++check_.Unchanged; break;
        case Fate::Refused: check_.Refused.push_back(note()); break;
        case Fate::Missing: check_.Missing.push_back(note()); break;
        case Fate::Skipped: check_.Skipped.push_back(note()); break;
        }
    }
    listStrangers();
    return check_;
}

// Runs only if some entry is still Changed. It sorts the non-empty entries' byte ranges by start
// and refuses each changed entry whose range meets another's.
void ImportAll::refuseOverlaps(std::vector<std::string>& reasons)
{
    // A changed entry whose bytes are also another entry's would change that
    // one too: it is refused. Only when something is to change are the
    // payloads put in order.
    if (std::none_of(states_.begin(), states_.end(), [](const EntryState& s) { return s.fate == Fate::Changed; }))
        return;
    struct Range {
        uint64_t start, end;
        uint32_t entry;
    };
    // Empty entries occupy no bytes and can overlap nothing.
    std::vector<Range> ranges;
    for (uint32_t i = 0; i < entries_.size(); ++i) {
        const TMasEntry e = entries_[i];
        if (e.StoredSize != 0)
            ranges.push_back({DataPosition(directorySize_, e), DataPosition(directorySize_, e) + e.StoredSize, i});
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
    // The two largest ends among the ranges so far, with their entries.
    struct Top {
        uint64_t end = 0;
        uint32_t entry = UINT32_MAX;
    };
    // prefix[k] holds the two largest ends among the first k sorted ranges. Keeping two lets a
    // range set its own end aside.
    std::vector<std::pair<Top, Top>> prefix(ranges.size() + 1);
    for (size_t k = 0; k < ranges.size(); ++k) {
        auto [a, b] = prefix[k];
        const Top t{ranges[k].end, ranges[k].entry};
        if (t.end > a.end) {
            b = a;
            a = t;
        } else if (t.end > b.end) {
            b = t;
        }
        prefix[k + 1] = {a, b};
    }
    // `before` counts the ranges starting before r.end, r itself included. Every one starting at
    // or after r.start ends past it, so the largest other end decides. For example, with A=[0,10)
    // and B=[5,8), B's largest other end is A's 10 > 5, and A's is B's 8 > 0: both overlap.
    for (const Range& r : ranges) {
        if (states_[r.entry].fate != Fate::Changed)
            continue;
        // The ranges that start before this one ends; one of them other than
        // itself reaching past its start shares bytes with it.
        const size_t before = size_t(std::lower_bound(ranges.begin(), ranges.end(), r.end,
                                                      [](const Range& x, uint64_t end) { return x.start < end; }) -
                                     ranges.begin());
        const auto& [a, b] = prefix[before];
        const Top& other = a.entry == r.entry ? b : a;
        // UINT32_MAX means no range other than r starts before r.end.
        if (other.entry == UINT32_MAX || other.end <= r.start)
            continue;
        states_[r.entry].fate = Fate::Refused;
        reasons[r.entry] = "Its bytes in the archive are also those of " +
                           Cp1252ToUtf8(entries_.NameAt(other.entry)) + " (entry " +
                           std::to_string(uint64_t(other.entry) + 1) + "), which would change with it: not imported";
    }
}

// Collects the folder's names that are no entry's file, sorted by name. It matches by full
// identity and by listed index.
void ImportAll::listStrangers()
{
    std::unordered_set<Identity, IdentityHash> known;
    std::unordered_set<uint64_t> knownInodes;
    for (const EntryState& s : states_) {
        if (s.hasFile) {
            known.insert(s.file);
            knownInodes.insert(s.file.Index);
        }
    }
    for (FolderEntry& e : ListFolder(folderFd_)) {
        // A file whose listed index is known and that cannot be asked is
        // taken for known; else the file itself settles it (some file
        // systems list other numbers than the file's own).
        if (knownInodes.count(e.ListedIndex)) {
            if (!e.HasIdentity || known.count(e.Identity))
                continue;
        } else if (e.HasIdentity && known.count(e.Identity)) {
            continue;
        }
        check_.NotInArchive.push_back(std::move(e.Name));
    }
    std::sort(check_.NotInArchive.begin(), check_.NotInArchive.end());
}

} // namespace kd
