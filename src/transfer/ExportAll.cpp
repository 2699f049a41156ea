#include "transfer/ExportAll.h"

#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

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

namespace {

// A second thread that copies raw entries' bytes into their prepared files
// and commits them while the calling thread goes on with the next entries:
// the copies are nearly all of Export All's time, and where there are two
// processors two of them run at once. Everything that decides a file's
// name, can end the run or asks the user stays on the calling thread, in
// entry order; only the copy and the commit of a file move here. One file
// waits while another is copied, so the thread never waits for the next.
class SideWriter {
public:
    struct Work {
        size_t index = 0;
        std::string name;
        SafeTarget target;
        int from = -1;
        uint64_t position = 0;
        uint64_t count = 0;
    };
    struct Outcome {
        size_t index = 0;
        std::string name;
        std::exception_ptr error; // none: the file was written
    };

    SideWriter()
    {
#ifndef _WIN32
        // Stops are the calling thread's to see: the thread starts with
        // every signal blocked, so a signal still interrupts only the
        // thread whose calls expect it.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        thread_ = std::thread([this] { run(); });
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
#else
        thread_ = std::thread([this] { run(); });
#endif
    }

    // Files given and not taken back are finished first, each whole.
    ~SideWriter()
    {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    SideWriter(const SideWriter&) = delete;
    SideWriter& operator=(const SideWriter&) = delete;

    // One file is being copied and another waits: the caller copies its own.
    bool Full()
    {
        std::lock_guard lock(mutex_);
        return names_.size() >= 2;
    }

    // Whether a file not yet finished has this name, in any letter case
    // (one file where names are not told apart by case).
    bool Writing(const std::string& upperName)
    {
        std::lock_guard lock(mutex_);
        return std::find(names_.begin(), names_.end(), upperName) != names_.end();
    }

    void Give(Work work, std::string upperName)
    {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
            names_.push_back(std::move(upperName));
        }
        changed_.notify_all();
    }

    // The outcomes of the files finished so far; with `wait`, of every file
    // given.
    std::vector<Outcome> Take(bool wait)
    {
        std::unique_lock lock(mutex_);
        if (wait)
            changed_.wait(lock, [this] { return names_.empty(); });
        return std::exchange(done_, {});
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            Work work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            Outcome outcome{work.index, std::move(work.name), nullptr};
            try {
                work.target.CopyFrom(work.from, work.position, work.count);
                work.target.Commit();
            } catch (...) {
                outcome.error = std::current_exception();
            }
            // A failed file's copy goes before the outcome is told.
            work.target = SafeTarget();
            lock.lock();
            names_.pop_front();
            done_.push_back(std::move(outcome));
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Work> queue_;        // given, not yet begun
    std::deque<std::string> names_; // of the files not yet finished, in the order given
    std::vector<Outcome> done_;     // finished, not yet taken
    bool quit_ = false;
    std::thread thread_;
};

} // namespace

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

    // Failures by entry: a file finished beside the next one is told in its
    // own place.
    std::vector<std::pair<size_t, ExportAllFailure>> failures;
    // One entry's writing: what ends the run is thrown on, any other failure
    // remembered. `work` says whether the file is written now (or was given
    // to the second thread).
    auto attempt = [&](size_t index, const std::string& name, bool image, auto&& work) {
        auto fail = [&](const std::string& message) {
            failures.push_back({index, {name, FullStopRule(message)}});
        };
        try {
            if (work())
                ++result.Written;
        } catch (const EFCreateError& e) {
            // A name the file system refuses is an unsafe name. Otherwise, as
            // with a single Save BMP, a bitmap file that cannot be created
            // ends the whole run; a raw file is only remembered.
            if (std::string_view refused = RefusedNameReason(e); !refused.empty()) {
                fail(std::string(refused));
                return;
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
                hooks.outOfMemory(entries[index]);
            fail(e.what());
        } catch (const Exception& e) {
            fail(e.what());
        }
    };

    // Declared after the archive and the folder: it finishes before they close.
    std::optional<SideWriter> side;
    const bool twoAtOnce = std::thread::hardware_concurrency() > 1;
    auto settleSide = [&](bool wait) {
        if (!side)
            return;
        for (SideWriter::Outcome& done : side->Take(wait)) {
            attempt(done.index, done.name, false, [&] {
                if (done.error)
                    std::rethrow_exception(done.error);
                return true;
            });
        }
    };

    for (size_t i = 0; i < entries.size(); ++i) {
        settleSide(false);
        // A caught stop ends the run between two files, each of them whole.
        if (StopSignal() != 0)
            settleSide(true);
        ThrowIfStopped("Stopped after " + std::to_string(result.Written) + " of " + std::to_string(entries.size()) +
                       " files were written to " + folder);
        const TMasEntry entry = entries[i];
        const bool image = IsImageEntry(entry.Name);
        // A picture is written with no other file in flight: while its
        // progress shows, every entry before it is written, and a bitmap
        // that cannot be created ends the run with none after it begun.
        if (image)
            settleSide(true);
        if (hooks.progress)
            hooks.progress(static_cast<uint32_t>(i), entry);
        if (hooks.stopRequested && hooks.stopRequested()) {
            settleSide(true);
            result.Stopped = true;
            break;
        }

        std::string name = Cp1252ToUtf8(entry.Name);
        if (std::string_view refusal = ExportNameRefusal(name, maxName); !refusal.empty()) {
            failures.push_back({i, {name, FullStopRule(std::string(refusal))}});
            continue;
        }
        std::string target = folder + "/" + name;
        // A second entry of the name waits for the first, as one after the
        // other they would.
        std::string upperName = UpperCase(name);
        if (side && side->Writing(upperName))
            settleSide(true);

        attempt(i, name, image, [&] {
            uint64_t position = CheckedDataPosition(directorySize, entry);
            if (image) {
                SaveRawImageAsBitmap(archive, position, entry.StoredSize, target, options);
                return true;
            }
            SafeTarget out = PreparePayloadTarget(archive, position, entry.StoredSize, target, options);
            if (twoAtOnce && !side)
                side.emplace();
            if (side && !side->Full()) {
                side->Give({i, name, std::move(out), archive.Handle(), position, entry.StoredSize},
                           std::move(upperName));
                return false;
            }
            out.CopyFrom(archive.Handle(), position, entry.StoredSize);
            out.Commit();
            return true;
        });
    }
    settleSide(true);
    side.reset();
    std::stable_sort(failures.begin(), failures.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    result.Failures.reserve(failures.size());
    for (auto& failure : failures)
        result.Failures.push_back(std::move(failure.second));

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
