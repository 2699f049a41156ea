// kelvaro-cli: the window's archive commands for scripts and batch work.
#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli/CliCommands.h"
#include "cli/CliSystem.h"
#include "platform/Exceptions.h"
#include "platform/Journal.h"
#include "platform/Stop.h"
#include "platform/Text.h"

namespace {

using namespace kd::cli;

struct CommandInfo {
    const char* name;
    size_t operands;
    const char* synopsis;
    const char* summary;
    const char* options = ""; // the options it takes besides --help and --version, each followed by a space
    // The status when the command cannot do its work. check and diff answer
    // with 1 ("errors found", "they differ"), so for them trouble is 2, as
    // diff(1) has it.
    int failure = kExitFailed;
};

// Scripts depend on these words; keep them as they are.
constexpr CommandInfo kCommands[] = {
    {"list", 1, "list [--json] [--no-lock] ARCHIVE", "print the entries, one tab-separated line each (or as JSON)",
     "--json --no-lock "},
    {"export", 3, "export ARCHIVE ENTRY FILE", "write an entry's payload to FILE (an image without its header)"},
    {"import", 3, "import ARCHIVE ENTRY FILE", "write FILE, of exactly the payload's length, over an entry"},
    {"save-bmp", 3, "save-bmp ARCHIVE ENTRY FILE", "save an image entry as a 24-bit BMP file"},
    {"load-bmp", 3, "load-bmp ARCHIVE ENTRY FILE", "write a BMP file of the same pixel count into an image entry"},
    {"export-all", 2, "export-all ARCHIVE FOLDER [--force] [--quiet | --progress]",
     "write every entry into a new folder FOLDER/D", "--force --quiet --progress "},
    {"import-all", 2, "import-all ARCHIVE FOLDER [--dry-run] [--partial] [--quiet | --progress]",
     "put the files of an Export All folder back into their entries", "--dry-run --partial --quiet --progress "},
    {"check", 1, "check [--json] ARCHIVE", "report what is wrong in an archive, one finding a line", "--json ",
     kExitUsage},
    {"diff", 2, "diff [--json] OLD NEW", "print each entry that differs between two archives", "--json ", kExitUsage},
};

constexpr const char* kVersion = "kelvaro-cli 0.51";

std::string usageText()
{
    std::string text;
    for (const CommandInfo& c : kCommands)
        text += std::string(text.empty() ? "usage: " : "       ") + "kelvaro-cli " + c.synopsis + "\n";
    text += "       kelvaro-cli --help | --version\n";
    return text;
}

std::string helpText()
{
    std::string text = std::string(kVersion) + ": work on MAS archives from the command line.\n\n";
    auto line = [&text](const std::string& synopsis, const char* summary) {
        // A synopsis too long for the column has its summary on the next line.
        std::string left = "  kelvaro-cli " + synopsis;
        if (left.size() > 50)
            left += "\n";
        left.resize(left.back() == '\n' ? left.size() + 52 : 52, ' ');
        text += left + summary + "\n";
    };
    for (const CommandInfo& c : kCommands)
        line(c.synopsis, c.summary);
    line("--help | --version", "show this help or the version");
    text += "\nENTRY is an entry's name, or @N for the N-th entry as list numbers them.\n"
            "FILE - is standard output for export and save-bmp.\n"
            "D is the archive's file name up to its first full stop; --force writes into\n"
            "an existing D. export-all shows its progress on a terminal, or anywhere with\n"
            "--progress; --quiet shows nothing but failures. --json gives one JSON document.\n"
            "list --no-lock takes no lock, for programs that only glance at an archive.\n"
            "import-all reads FOLDER itself when it is named D, else FOLDER/D; it checks\n"
            "every file first and writes nothing when one is refused, unless --partial;\n"
            "--dry-run prints the entries that would change and writes nothing.\n"
            "\nExit status, for every command:\n"
            "  0    done (check: no errors; diff: the archives hold the same entries)\n"
            "  1    the command's work failed (check: errors found; diff: they differ;\n"
            "       import-all: a file was refused or a write failed)\n"
            "  2    wrong usage; for check and diff also trouble: an archive that cannot\n"
            "       be read, output that cannot be written\n"
            "  141  the reader of the output went away (a closed pipe)\n"
            "  128+N stopped by signal N\n";
    return text;
}

int usageError(const std::string& reason)
{
    std::string text = "kelvaro-cli: " + reason + "\n" + usageText();
    std::fwrite(text.data(), 1, text.size(), stderr);
    return kExitUsage;
}

// Set once a failure of standard output has been told, so it is told once.
bool outputFailureTold = false;

int fail(const std::string& line, int status)
{
    std::fwrite(line.data(), 1, line.size(), stderr);
    return status;
}

// Output that never arrived (a full disk behind a redirection) fails a run
// that had succeeded, on standard output and on standard error alike; a run
// that failed already keeps its status. Where 1 is an answer rather than a
// failure (check: errors found, diff: they differ), a lost answer is trouble,
// the command's own `failure` status. A reader that went away ends the run
// quietly with 141, as SIGPIPE would have.
int finish(int status, int failure = kExitFailed)
{
    bool lost = false;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        if (ReaderWentAway(errno))
            return kExitClosedPipe;
        if (!outputFailureTold)
            fail(FailureLine("standard output", kd::EInOutError::MessageFor(kd::IoCodeFromErrno(errno))), failure);
        lost = true;
    }
    if (std::fflush(stderr) != 0 || std::ferror(stderr)) {
        if (ReaderWentAway(errno))
            return kExitClosedPipe;
        lost = true;
    }
    const bool answered = status == kExitOk || (status == kExitFailed && failure != kExitFailed);
    return lost && answered ? failure : status;
}

struct Options {
    bool force = false;
    bool json = false;
    bool quiet = false;
    bool progress = false;
    bool noLock = false;
    bool dryRun = false;
    bool partial = false;
};

// Every archive a command opens first has an interrupted change undone.
// One that waits for a user who may write it is not read by a command that
// only reads: its bytes may be half old, half new. The writers go on to
// their own open, which then fails on the archive's permissions.
void recoverArchive(const std::string& archive, bool writes)
{
    const kd::Recovery r = kd::RecoverInterruptedChange(archive);
    const std::string entry = EscapeControls(kd::Cp1252ToUtf8(r.EntryName));
    if (r.What == kd::Recovery::State::Undone) {
        std::string line = FailureLine(kd::UndoneMessage(EscapeControls(archive), entry));
        std::fwrite(line.data(), 1, line.size(), stderr);
    } else if (r.What == kd::Recovery::State::Waiting && !writes) {
        throw kd::Exception(kd::WaitingMessage(EscapeControls(archive), entry));
    }
}

int dispatch(const std::string& command, const std::vector<std::string>& a, const Options& o)
{
    // A glance (completion) takes no lock and changes nothing: an archive
    // with a journal beside it is skipped there instead.
    if (!o.noLock) {
        recoverArchive(a[0], command == "import" || command == "load-bmp" || (command == "import-all" && !o.dryRun));
        if (command == "diff")
            recoverArchive(a[1], false);
    }
    if (command == "list")
        return List(a[0], o.json, !o.noLock);
    if (command == "export")
        return Export(a[0], a[1], a[2]);
    if (command == "import")
        return Import(a[0], a[1], a[2]);
    if (command == "save-bmp")
        return SaveBmp(a[0], a[1], a[2]);
    if (command == "load-bmp")
        return LoadBmp(a[0], a[1], a[2]);
    if (command == "check")
        return Check(a[0], o.json);
    if (command == "diff")
        return Diff(a[0], a[1], o.json);
    const Report report = o.quiet ? Report::Quiet : o.progress ? Report::Progress : Report::Auto;
    if (command == "import-all")
        return ImportAll(a[0], a[1], o.dryRun, o.partial, report);
    return ExportAll(a[0], a[1], o.force, report);
}

// The command's work, each failure told on standard error.
int run(const CommandInfo& info, const std::vector<std::string>& operands, const Options& options)
{
    try {
        return dispatch(info.name, operands, options);
    } catch (const kd::EStopped& e) {
        fail(FailureLine(e.what()), 128 + e.Signal());
        return 128 + e.Signal();
    } catch (const OutputClosed&) {
        return kExitClosedPipe;
    } catch (const OutputFailed& e) {
        outputFailureTold = true;
        return fail(FailureLine("standard output", e.what()), info.failure);
    } catch (const FileFailure& e) {
        return fail(FailureLine(e.Path, e.what()), info.failure);
    } catch (const std::bad_alloc&) {
        return fail(FailureLine(kd::EOutOfMemory().what()), info.failure);
    } catch (const std::exception& e) {
        return fail(FailureLine(e.what()), info.failure);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Ctrl-C and the like end a command at its next clean point.
    kd::CatchStops();
    PrepareStandardStreams();
    bool help = false;
    bool version = false;
    Options options;
    std::vector<std::string> given; // the options as typed, to refuse those the command does not take
    bool optionsEnded = false;
    std::vector<std::string> words;
    for (const std::string& arg : CommandLineWords(argc, argv)) {
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            if (arg == "--help" || arg == "-h")
                help = true;
            else if (arg == "--version")
                version = true;
            else if (arg == "--force")
                options.force = true;
            else if (arg == "--json")
                options.json = true;
            else if (arg == "--quiet" || arg == "-q")
                options.quiet = true;
            else if (arg == "--progress")
                options.progress = true;
            else if (arg == "--no-lock")
                options.noLock = true;
            else if (arg == "--dry-run")
                options.dryRun = true;
            else if (arg == "--partial")
                options.partial = true;
            else
                return finish(usageError("unknown option " + arg), kExitUsage);
            if (arg != "--help" && arg != "-h" && arg != "--version")
                given.push_back(arg == "-q" ? "--quiet" : arg);
        } else {
            words.push_back(arg);
        }
    }

    if (help) {
        std::fputs(helpText().c_str(), stdout);
        return finish(kExitOk);
    }
    if (version) {
        std::printf("%s\n", kVersion);
        return finish(kExitOk);
    }
    if (words.empty())
        return finish(usageError("no command given"), kExitUsage);

    const CommandInfo* info = nullptr;
    for (const CommandInfo& c : kCommands) {
        if (words[0] == c.name)
            info = &c;
    }
    if (!info)
        return finish(usageError("unknown command " + words[0]), kExitUsage);
    std::vector<std::string> operands(words.begin() + 1, words.end());
    if (operands.size() != info->operands)
        return finish(usageError(std::string("wrong number of arguments for ") + info->name), kExitUsage);
    for (const std::string& option : given) {
        if (std::string(info->options).find(option + " ") == std::string::npos)
            return finish(usageError(option + " does not go with " + info->name), kExitUsage);
    }
    if (options.quiet && options.progress)
        return finish(usageError("--quiet and --progress exclude each other"), kExitUsage);

    return finish(run(*info, operands, options), info->failure);
}
