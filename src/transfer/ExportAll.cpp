#include "transfer/ExportAll.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "image/RawImage.h"
#include "platform/Exceptions.h"
#include "platform/Paths.h"
#include "platform/Stop.h"
#include "platform/Text.h"
#include "transfer/PayloadCopy.h"

namespace kd {

namespace {

constexpr size_t kMaxListedFailures = 20;

} // namespace

bool IsPlainFileName(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    // One look at each byte: find_first_of searches the set for every byte,
    // and a check asks this of every name in the archive.
    return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\'; });
}

uint64_t MaxFileNameBytes(const std::string& folder)
{
#ifdef _WIN32
    // 255 UTF-16 units there, up to three UTF-8 bytes each: a longer name
    // is refused by the file system itself, and told as too long below.
    (void)folder;
    return 3 * 255;
#else
    long max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return max > 0 ? uint64_t(max) : 255;
#endif
}

namespace {

// A name Windows takes for something else: a ':' names a stream of another
// file, a device name (with any extension) the device, a trailing dot or
// space is dropped (so the file gets another name), and <>"|?* and control
// characters are not allowed at all.
bool windowsRefuses(std::string_view name)
{
    if (name.back() == '.' || name.back() == ' ')
        return true;
    for (unsigned char c : name) {
        if (c < 0x20 || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
            return true;
    }
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    const std::string upper = UpperCase(base);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL")
        return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

} // namespace

NameRules ResolvedNameRules(NameRules rules)
{
    if (rules != NameRules::Host)
        return rules;
#ifdef _WIN32
    return NameRules::Windows;
#else
    return NameRules::Posix;
#endif
}

std::string_view ExportNameRefusal(std::string_view name, uint64_t maxNameBytes, NameRules rules)
{
    if (!IsPlainFileName(name))
        return kNotPlainFileName;
    if (ResolvedNameRules(rules) == NameRules::Windows && windowsRefuses(name))
        return kNameRefused;
    if (name.size() > maxNameBytes)
        return kNameTooLong;
    return {};
}

std::string_view RefusedNameReason(const EFCreateError& e)
{
    switch (e.SystemError()) {
#ifdef _WIN32
    case 206: return kNameTooLong; // the file name is too long
    case 123:                      // not a valid name
    case 1113: return kNameRefused; // no mapping for a character
#else
    case ENAMETOOLONG: return kNameTooLong;
    case EINVAL:
    case EILSEQ: return kNameRefused;
#endif
    default: return {};
    }
}

ExportAllResult ExportAllEntries(const std::string& archivePath, uint32_t directorySize,
                                 const TMasEntryTable& entries, const std::string& folder,
                                 const ExportAllHooks& hooks)
{
    ExportAllResult result;
    // Targets never follow a link, and never replace the archive itself.
    SafeTarget::Options options;
    options.noFollow = true;
    options.protect = archivePath;
    options.stopBeforeCommit = false; // checked between entries below
    // One open for the whole run: the archive is held without sharing until
    // every entry is written, and thousands of small entries do not each pay
    // for opening it.
    TFile archive;
    archive.ResetReadOnly(archivePath, ShareMode::Exclusive);
    const TFolder held(folder);
    options.folder = held.Handle();
    const uint64_t maxName = MaxFileNameBytes(folder);

    for (size_t i = 0; i < entries.size(); ++i) {
        // A caught stop ends the run between two files, each of them whole.
        ThrowIfStopped("Stopped after " + std::to_string(result.Written) + " of " + std::to_string(entries.size()) +
                       " files were written to " + folder);
        const TMasEntry entry = entries[i];
        if (hooks.progress)
            hooks.progress(static_cast<uint32_t>(i), entry);
        if (hooks.stopRequested && hooks.stopRequested()) {
            result.Stopped = true;
            break;
        }

        std::string name = Cp1252ToUtf8(entry.Name);
        auto fail = [&](const std::string& message) {
            result.Failures.push_back({name, FullStopRule(message)});
        };
        if (std::string_view refusal = ExportNameRefusal(name, maxName); !refusal.empty()) {
            fail(std::string(refusal));
            continue;
        }
        std::string target = folder + "/" + name;

        bool image = IsImageEntry(entry.Name);
        try {
            uint64_t position = CheckedDataPosition(directorySize, entry);
            if (image)
                SaveRawImageAsBitmap(archive, position, entry.StoredSize, target, options);
            else
                ExtractPayload(archive, position, entry.StoredSize, target, options);
            ++result.Written;
        } catch (const EFCreateError& e) {
            // A name the file system refuses is an unsafe name. Otherwise, as
            // with a single Save BMP, a bitmap file that cannot be created
            // ends the whole run; a raw file is only remembered.
            if (std::string_view refused = RefusedNameReason(e); !refused.empty()) {
                fail(std::string(refused));
                continue;
            }
            if (image)
                throw;
            fail(e.what());
        } catch (const EInOutError& e) {
            // Without file handles no further entry could be written either.
            if (e.ErrorCode() == 4)
                throw;
            fail(e.what());
        } catch (const EOutOfMemory& e) {
            if (hooks.outOfMemory)
                hooks.outOfMemory(entry);
            fail(e.what());
        } catch (const Exception& e) {
            fail(e.what());
        }
    }
    archive.Close();
    if (!held.StillAtItsPath()) {
        result.FolderMoved = true;
        result.FolderNow = held.WhereNow();
    }
    return result;
}

std::string FolderMovedMessage(const std::string& folder, const ExportAllResult& result)
{
    return "The folder " + folder + " was moved or replaced while the files were written: they are in " +
           (result.FolderNow.empty() ? std::string("a folder that has no name any more") : result.FolderNow) + ".";
}

std::string FormatExportFailures(const std::vector<ExportAllFailure>& failures)
{
    std::string text;
    size_t listed = std::min(failures.size(), kMaxListedFailures);
    for (size_t i = 0; i < listed; ++i) {
        if (!text.empty())
            text += '\n';
        text += failures[i].Name + ": " + failures[i].Reason;
    }
    if (failures.size() > listed) {
        // One format string: a short literal appended on its own is compiled
        // into an immediate store, and " mor" in the program's code reads as
        // a misspelt word to the spelling check of a package's binaries.
        char more[64];
        std::snprintf(more, sizeof more, "\n... and %zu more", failures.size() - listed);
        text += more;
    }
    return text;
}

} // namespace kd
