// The commands on every entry: export-all into a folder it makes, and
// import-all back from such a folder.
#include "cli/CliSupport.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "transfer/ExportAll.h"
#include "transfer/ImportAll.h"

namespace kd::cli {

namespace {

// Without a trailing '/', but the root stays "/" (and gives "//D" as the
// window's root pick does); on Windows a drive's root keeps its own.
std::string joinFolder(const std::string& folder, const std::string& name)
{
    return WithoutTrailingDelimiters(folder) + "/" + name;
}

// FOLDER must be there already, as the window's picker only offers existing folders.
void requireFolder(const std::string& folder)
{
    PathKind kind {};
    int code = 0;
    if (!KindOfPath(folder, true, kind, code))
        throw FileFailure(folder, EInOutError::MessageFor(code));
    if (kind != PathKind::Folder)
        throw FileFailure(folder, "Not a directory");
}

// Makes FOLDER/D, or with `force` accepts it when it is a directory already.
// An existing link is never written through: it could point anywhere.
void makeExportFolder(const std::string& path, bool force)
{
    try {
        MkDir(path);
    } catch (const EInOutError& e) {
        PathKind kind {};
        int code = 0;
        if (!KindOfPath(path, false, kind, code))
            throw FileFailure(path, e.what()); // it is not there, so the creation itself failed
        if (!force)
            throw FileFailure(path, kDirectoryExists);
        if (kind == PathKind::Link)
            throw FileFailure(path, "Not following a symbolic link");
        if (kind != PathKind::Folder)
            throw FileFailure(path, "Not a directory");
    }
}

} // namespace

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

} // namespace kd::cli
