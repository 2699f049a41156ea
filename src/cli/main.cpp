// kelvaro-cli: the window's archive commands for scripts and batch work.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <QtGlobal>

#include "cli/CliCommands.h"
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
    int failure = kExitFailed; // the status when the command cannot do its work
};

// Scripts depend on these words; keep them as they are.
constexpr CommandInfo kCommands[] = {
    {"list", 1, "list [--json] ARCHIVE", "print the entries, one tab-separated line each (or as JSON)"},
    {"export", 3, "export ARCHIVE ENTRY FILE", "write an entry's payload to FILE (an image without its header)"},
    {"import", 3, "import ARCHIVE ENTRY FILE", "write FILE, of exactly the payload's length, over an entry"},
    {"save-bmp", 3, "save-bmp ARCHIVE ENTRY FILE", "save an image entry as a 24-bit BMP file"},
    {"load-bmp", 3, "load-bmp ARCHIVE ENTRY FILE", "write a BMP file of the same pixel count into an image entry"},
    {"export-all", 2, "export-all ARCHIVE FOLDER [--force]", "write every entry into a new folder FOLDER/D"},
    {"check", 1, "check ARCHIVE", "report what is wrong in an archive, one finding a line"},
    // As diff(1) does: 1 means "they differ", so trouble must be told apart.
    {"diff", 2, "diff OLD NEW", "print each entry that differs between two archives", kExitUsage},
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
        std::string left = "  kelvaro-cli " + synopsis;
        left.resize(std::max<size_t>(left.size() + 2, 52), ' ');
        text += left + summary + "\n";
    };
    for (const CommandInfo& c : kCommands)
        line(c.synopsis, c.summary);
    line("--help | --version", "show this help or the version");
    text += "\nENTRY is an entry's name, or @N for the N-th entry as list numbers them.\n"
            "D is the archive's file name up to its first full stop; --force writes into\n"
            "an existing D. Exit status: 0 done, 1 failed, 2 wrong usage. check exits 1\n"
            "when it finds errors (warnings alone give 0); diff exits 0 when the archives\n"
            "hold the same entries, 1 when they differ and 2 when one cannot be read.\n";
    return text;
}

int usageError(const std::string& reason)
{
    std::string text = "kelvaro-cli: " + reason + "\n" + usageText();
    std::fwrite(text.data(), 1, text.size(), stderr);
    return kExitUsage;
}

int fail(const std::string& message, int status = kExitFailed)
{
    std::string line = FailureLine(message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    return status;
}

// Output that never arrived (a full disk behind a redirection, a closed
// pipe) fails a run that had succeeded, on standard output and on standard
// error alike; a run that failed already keeps its status. Where 1 is an
// answer rather than a failure (diff: "they differ"), a lost answer is a
// failure too, with the command's own `failure` status.
int finish(int status, int failure = kExitFailed)
{
    bool lost = false;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        int code = kd::IoCodeFromErrno(errno);
        fail(kd::EInOutError::MessageFor(code));
        lost = true;
    }
    if (std::fflush(stderr) != 0 || std::ferror(stderr))
        lost = true;
    const bool answered = status == kExitOk || (status == kExitFailed && failure != kExitFailed);
    return lost && answered ? failure : status;
}

// The library's own warnings are not the program's output.
void quietLibraryMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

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

int dispatch(const std::string& command, const std::vector<std::string>& a, bool force, bool json)
{
    const bool writes = command == "import" || command == "load-bmp";
    recoverArchive(a[0], writes);
    if (command == "diff")
        recoverArchive(a[1], false);

    if (command == "list")
        return List(a[0], json);
    if (command == "export")
        return Export(a[0], a[1], a[2]);
    if (command == "import")
        return Import(a[0], a[1], a[2]);
    if (command == "save-bmp")
        return SaveBmp(a[0], a[1], a[2]);
    if (command == "load-bmp")
        return LoadBmp(a[0], a[1], a[2]);
    if (command == "check")
        return Check(a[0]);
    if (command == "diff")
        return Diff(a[0], a[1]);
    return ExportAll(a[0], a[1], force);
}

} // namespace

int main(int argc, char** argv)
{
    qInstallMessageHandler(quietLibraryMessages);
    // Ctrl-C and the like end a command at its next clean point.
    kd::CatchStops();
    bool help = false;
    bool version = false;
    bool force = false;
    bool json = false;
    bool optionsEnded = false;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            if (arg == "--help" || arg == "-h")
                help = true;
            else if (arg == "--version")
                version = true;
            else if (arg == "--force")
                force = true;
            else if (arg == "--json")
                json = true;
            else
                return finish(usageError("unknown option " + arg));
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
        return finish(usageError("no command given"));

    const CommandInfo* info = nullptr;
    for (const CommandInfo& c : kCommands) {
        if (words[0] == c.name)
            info = &c;
    }
    if (!info)
        return finish(usageError("unknown command " + words[0]));
    std::vector<std::string> operands(words.begin() + 1, words.end());
    if (operands.size() != info->operands)
        return finish(usageError(std::string("wrong number of arguments for ") + info->name));
    if (force && std::string(info->name) != "export-all")
        return finish(usageError(std::string("--force does not go with ") + info->name));
    if (json && std::string(info->name) != "list")
        return finish(usageError(std::string("--json does not go with ") + info->name));

    int status;
    try {
        status = dispatch(info->name, operands, force, json);
    } catch (const kd::EStopped& e) {
        fail(e.what());
        return finish(128 + e.Signal(), 128 + e.Signal());
    } catch (const std::bad_alloc&) {
        status = fail(kd::EOutOfMemory().what(), info->failure);
    } catch (const std::exception& e) {
        status = fail(e.what(), info->failure);
    }
    return finish(status, info->failure);
}
