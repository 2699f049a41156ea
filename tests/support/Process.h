#pragma once
// Starting the programs under test in a child process.
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace kdtest {

// What a finished program did.
struct Finished {
    // Its exit status; on POSIX 128 + the signal that ended it; -1 when it
    // could not be started or waited for.
    int status = -1;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string input; // standard input holds these bytes, then ends
#ifndef _WIN32
    // Runs in the child before the program replaces it (a lower limit,
    // another user); false ends the child with status 125.
    std::function<bool()> inChild;
#endif
};

// Runs `program` with `args` (the program's name comes first by itself),
// feeds `input` to its standard input, and collects what it writes on
// standard output and error until it ends. fork and exec on POSIX;
// CreateProcessW with pipes on Windows, the words quoted as the C runtime
// splits them again.
Finished runProgram(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options = {});

// A part of a test that runs in a process of its own, so that it may end
// that process anywhere (the fault seam's stops): forked on POSIX. Windows
// cannot fork, so there the test program starts itself again with the
// part's name in its environment, and the part's registration (one
// KDTEST_CHILD_PART at namespace scope) runs it before main and exits.
// `argument` is all the part is given; returns its exit status.
using ChildPart = int (*)(const std::string& argument);
int runChildPart(const char* name, ChildPart part, const std::string& argument);

struct ChildPartRegistration {
    ChildPartRegistration(const char* name, ChildPart part);
};
#define KDTEST_CHILD_PART(name, part) \
    const ::kdtest::ChildPartRegistration kdtestChildPart_##part{name, part}

#ifdef _WIN32
// One command line of words that CommandLineToArgvW and the C runtime
// split back into exactly these words.
std::wstring windowsCommandLine(const std::vector<std::wstring>& words);
#else
// The argument vector exec wants: `program` (unless null), then `args`,
// then the closing null. `args` must outlive it.
std::vector<char*> argvOf(const char* program, std::vector<std::string>& args);

// Waits for a child: its exit status, 128 + the signal that ended it, or -1
// when there is no such child.
int waitForExit(pid_t pid);
#endif

} // namespace kdtest
