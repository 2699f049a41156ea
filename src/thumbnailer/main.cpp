// kelvaro-thumbnailer: what a file manager runs to show a MAS archive by its
// first picture. It runs on every archive of a folder that is opened,
// downloads included, so it takes no lock, reads little, and gives up after
// a fixed time; it leaves a whole PNG or nothing.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "image/Thumbnail.h"
#include "platform/Exceptions.h"
#include "thumbnailer/ThumbnailFile.h"

namespace {

constexpr const char* kProgram = "kelvaro-thumbnailer";
constexpr const char* kVersion = "kelvaro-thumbnailer 0.51";
// A picture at the pixel cap takes well under a second from a disk; what
// takes longer is a file that reads slowly, and the file manager is waiting.
constexpr unsigned kMaxSeconds = 10;

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void usage(std::FILE* to)
{
    std::fprintf(to,
                 "usage: %s -s SIZE INPUT OUTPUT\n"
                 "       %s --help | --version\n"
                 "Writes OUTPUT, a PNG of at most SIZE x SIZE pixels (1 to %u), showing the first\n"
                 "picture of the MAS archive INPUT (a path or a file:// URI) that can be shown.\n"
                 "Exit status: 0 done, 1 no thumbnail (nothing is written), 2 wrong usage.\n",
                 kProgram, kProgram, kd::kThumbnailMaxSize);
}

int wrongUsage(const std::string& what)
{
    std::fprintf(stderr, "%s: %s\n", kProgram, what.c_str());
    usage(stderr);
    return kExitUsage;
}

// Only what is safe in a handler: the temporary file goes, the process ends.
// A stop that comes once the thumbnail is in place lets the run end as done.
void onEndingSignal(int signal)
{
    if (kd::RemovePendingThumbnail())
        ::_exit(kExitDone);
    if (signal == SIGALRM) {
        static const char kTooLong[] = "kelvaro-thumbnailer: gave up: the archive took too long to read\n";
        ssize_t ignored = ::write(2, kTooLong, sizeof kTooLong - 1);
        (void)ignored;
        ::_exit(kExitFailed);
    }
    ::_exit(128 + signal);
}

void installHandlers()
{
    struct sigaction action {};
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGALRM, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, s);
    for (int s : {SIGALRM, SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &action, nullptr);
}

bool parseSize(const std::string& text, uint32_t& size)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value < 1 || value > kd::kThumbnailMaxSize)
        return false;
    size = uint32_t(value);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    installHandlers();
    ::alarm(kMaxSeconds);

    std::string sizeText;
    bool haveSize = false;
    std::string operands[2];
    int count = 0;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!optionsEnd && arg == "--") {
            optionsEnd = true;
        } else if (!optionsEnd && (arg == "--help" || arg == "-h")) {
            usage(stdout);
            return kExitDone;
        } else if (!optionsEnd && arg == "--version") {
            std::printf("%s\n", kVersion);
            return kExitDone;
        } else if (!optionsEnd && (arg == "-s" || arg == "--size")) {
            if (i + 1 >= argc)
                return wrongUsage(arg + " needs a SIZE");
            sizeText = argv[++i];
            haveSize = true;
        } else if (!optionsEnd && arg.size() > 1 && arg[0] == '-') {
            return wrongUsage("unknown option " + arg);
        } else if (count < 2) {
            operands[count++] = arg;
        } else {
            return wrongUsage("too many operands");
        }
    }
    uint32_t size = 0;
    if (!haveSize)
        return wrongUsage("-s SIZE is missing");
    if (!parseSize(sizeText, size))
        return wrongUsage("SIZE must be a whole number from 1 to " + std::to_string(kd::kThumbnailMaxSize) +
                          ", not " + sizeText);
    if (count < 2)
        return wrongUsage("INPUT and OUTPUT are needed");

    std::string input = operands[0];
    try {
        input = kd::LocalPathOf(operands[0]);
        kd::WriteArchiveThumbnail(input, operands[1], size);
        return kExitDone;
    } catch (const kd::EFCreateError& e) {
        // "Cannot create file OUTPUT", and why where the system said.
        std::string text = e.what();
        if (e.SystemError() != 0)
            text += std::string(": ") + std::strerror(e.SystemError());
        std::fprintf(stderr, "%s: %s\n", kProgram, kd::FullStopRule(text).c_str());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: %s: Out of memory.\n", kProgram, input.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, input.c_str(), kd::FullStopRule(e.what()).c_str());
    }
    return kExitFailed;
}
