/*
 * Runs a program with given arguments, writes options.input to its standard input and collects its
 * output, its errors and its exit status into a Finished. Windows and POSIX each have their own
 * runProgram, and both write input and read both outputs at the same time, so the child never
 * stops on a full pipe. Failing to make the pipes or start the child returns the Finished as it
 * was made. runChildPart runs a function in a separate process: on POSIX by forking, on Windows by
 * starting this program again with environment variables that ChildPartRegistration reads when it
 * is constructed, running the named part and exiting with its status.
 */
#include "support/Process.h"

#ifdef _WIN32
#include <windows.h>

#include <algorithm>

#include <thread>

#include "platform/WideNames.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstdio>
#include <cstdlib>

namespace kdtest {

#ifdef _WIN32

namespace {

// A name that is not UTF-8 becomes an empty string instead of a failure.
std::wstring widened(const std::string& utf8)
{
    std::wstring wide;
    if (!kd::WidenPath(utf8, wide))
        wide.clear();
    return wide;
}

// Both ends made; only the child's end is inherited.
bool makePipe(HANDLE& parentEnd, HANDLE& childEnd, bool childReads)
{
    // Both ends are made inheritable; the parent's end is then made non-inheritable so the pipe
    // ends when the child's copy closes.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, &sa, 0))
        return false;
    // childReads means the child reads (standard input) and the parent writes.
    parentEnd = childReads ? write : read;
    childEnd = childReads ? read : write;
    ::SetHandleInformation(parentEnd, HANDLE_FLAG_INHERIT, 0);
    return true;
}

void drain(HANDLE from, std::string& into)
{
    char buffer[65536];
    DWORD got = 0;
    // ReadFile fails, typically with a broken pipe, once every write end is closed; that and a
    // zero-byte read both end the loop.
    while (::ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0)
        into.append(buffer, got);
}

} // namespace

std::wstring windowsCommandLine(const std::vector<std::wstring>& words)
{
    std::wstring line;
    for (const std::wstring& word : words) {
        if (!line.empty())
            line += L' ';
        // Words without space, tab, newline, vertical tab or quote go unchanged; their backslashes
        // are taken literally.
        if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
            line += word;
            continue;
        }
        // In quotes: backslashes count only before a quote, where each one
        // is doubled and the quote escaped, and before the closing quote.
        line += L'"';
        size_t backslashes = 0;
        for (wchar_t c : word) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            // Backslashes before a quote are doubled and one more escapes the quote: two
            // backslashes and a quote become five and the quote.
            line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
            backslashes = 0;
            line += c;
        }
        // Trailing backslashes are doubled so the closing quote is not escaped: a word "a b\"
        // becomes "a b\\" in quotes.
        line.append(backslashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

Finished runProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options)
{
    Finished r;
    std::vector<std::wstring> words{widened(program)};
    for (const std::string& a : args)
        words.push_back(widened(a));
    std::wstring line = windowsCommandLine(words);

    HANDLE in[2]{};
    HANDLE out[2]{};
    HANDLE err[2]{};
    // Handles already made are not closed on this path.
    if (!makePipe(in[0], in[1], true) || !makePipe(out[0], out[1], false) || !makePipe(err[0], err[1], false))
        return r;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in[1];
    si.hStdOutput = out[1];
    si.hStdError = err[1];
    PROCESS_INFORMATION pi{};
    // The program is named as the application, so no search path is used; the line's buffer is
    // mutable because CreateProcessW may write into it; handle inheritance passes the child its
    // ends.
    const BOOL started = ::CreateProcessW(words[0].c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                          nullptr, &si, &pi);
    // The child holds its own ends now: the pipes end when it does.
    ::CloseHandle(in[1]);
    ::CloseHandle(out[1]);
    ::CloseHandle(err[1]);
    if (!started) {
        ::CloseHandle(in[0]);
        ::CloseHandle(out[0]);
        ::CloseHandle(err[0]);
        return r;
    }
    // Input goes in chunks of at most 1 MiB, as WriteFile takes a DWORD count; closing the end
    // tells the child the input is over, and a failed write (the child closed its input) stops
    // feeding.
    std::thread feeder([&] {
        DWORD put = 0;
        for (size_t at = 0; at < options.input.size(); at += put) {
            const DWORD n = DWORD(std::min<size_t>(options.input.size() - at, 1u << 20));
            if (!::WriteFile(in[0], options.input.data() + at, n, &put, nullptr))
                break;
        }
        ::CloseHandle(in[0]);
    });
    // Errors drain on their own thread while this one drains output, so neither pipe fills.
    std::thread errors([&] { drain(err[0], r.err); });
    drain(out[0], r.out);
    // Both threads use the handles, so they are joined before the handles close.
    errors.join();
    feeder.join();
    ::CloseHandle(out[0]);
    ::CloseHandle(err[0]);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    // -1 when the exit code cannot be read.
    r.status = ::GetExitCodeProcess(pi.hProcess, &code) ? int(code) : -1;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return r;
}

namespace {

// Set and read as UTF-16, so a path in the argument comes through whole.
constexpr const wchar_t* kChildVariable = L"KDTEST_CHILD_PART";
// The variable names the part to run; the argument travels in a second variable.
constexpr const wchar_t* kArgumentVariable = L"KDTEST_CHILD_ARGUMENT";

std::string ownProgram()
{
    // 32768 wide characters, the longest path Windows allows; n is the length actually written.
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    return kd::NarrowPath(std::wstring_view(path.data(), n));
}

bool variable(const wchar_t* name, std::string& value)
{
    std::wstring wide(32768, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(name, wide.data(), DWORD(wide.size()));
    // 0 means unset or empty; a count as large as the buffer means it was too small, so both count
    // as missing.
    if (n == 0 || n >= wide.size())
        return false;
    value = kd::NarrowPath(std::wstring_view(wide.data(), n));
    return true;
}

} // namespace

ChildPartRegistration::ChildPartRegistration(const char* name, ChildPart part)
{
    std::string wanted;
    // In the parent the variable is unset, so construction does nothing there.
    if (!variable(kChildVariable, wanted) || wanted != name)
        return;
    std::string argument;
    variable(kArgumentVariable, argument);
    const int status = part(argument);
    // std::_Exit skips stdio flushing and destructors, so buffered output is flushed first.
    std::fflush(nullptr);
    std::_Exit(status);
}

// The function is not used here: the child finds its part by name.
int runChildPart(const char* name, ChildPart, const std::string& argument)
{
    ::SetEnvironmentVariableW(kChildVariable, widened(name).c_str());
    ::SetEnvironmentVariableW(kArgumentVariable, widened(argument).c_str());
    // The child inherits the variables set just before; they are cleared again so later programs
    // do not see them.
    const Finished f = runProgram(ownProgram(), {});
    ::SetEnvironmentVariableW(kChildVariable, nullptr);
    ::SetEnvironmentVariableW(kArgumentVariable, nullptr);
    return f.status;
}

#else

// Fork copies the function into the child, so nothing has to be registered.
ChildPartRegistration::ChildPartRegistration(const char*, ChildPart) {}

int runChildPart(const char*, ChildPart part, const std::string& argument)
{
    // Flushed before forking so that buffered output is not written by both processes.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // _exit keeps the child from flushing stdio buffers it copied from the parent.
    if (pid == 0)
        ::_exit(part(argument));
    return waitForExit(pid);
}

// The pointers point into `args`, which must outlive argv and not change size; execv needs the
// closing null, and a null program leaves argv[0] out.
std::vector<char*> argvOf(const char* program, std::vector<std::string>& args)
{
    std::vector<char*> argv;
    if (program)
        argv.push_back(const_cast<char*>(program));
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

int waitForExit(pid_t pid)
{
    int st = 0;
    if (pid <= 0 || ::waitpid(pid, &st, 0) != pid)
        return -1;
    // Death by a signal reads as 128 plus its number, as shells report it: SIGKILL (9) gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

Finished runProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options)
{
    Finished r;
    int in[2];
    int out[2];
    int err[2];
    // O_CLOEXEC keeps the pipes out of the started program except where dup2 puts them on 0, 1 and
    // 2.
    if (::pipe2(in, O_CLOEXEC) != 0)
        return r;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return r;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            ::close(fd);
        return r;
    }
    // argvOf needs mutable strings, and argv is built before the fork so the child allocates
    // nothing.
    std::vector<std::string> words = args;
    const std::vector<char*> argv = argvOf(program.c_str(), words);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Distinct codes tell the failures apart: 126 for redirection, 125 when the inChild hook
        // refuses, 127 when execv fails.
        if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0)
            ::_exit(126);
        if (options.inChild && !options.inChild())
            ::_exit(125);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Fork failed: the parent's ends are closed and no status is set.
    if (pid < 0) {
        for (int fd : {in[1], out[0], err[0]})
            ::close(fd);
        return r;
    }
    // A program that does not read its input must not make the feeding fail.
    struct sigaction ignore {};
    struct sigaction saved {};
    // A child that closed its input then makes write() fail with EPIPE instead of killing this
    // process; the old handler comes back afterwards.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    size_t fed = 0;
    // Empty input is closed at once, so the child sees the end of its input immediately.
    if (options.input.empty()) {
        ::close(in[1]);
        in[1] = -1;
    }
    // Input, output and errors side by side, so neither side waits on a full pipe.
    while (out[0] >= 0 || err[0] >= 0) {
        // poll skips negative descriptors, so closed ends stay in the array harmlessly.
        pollfd fds[3] = {{in[1], POLLOUT, 0}, {out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (in[1] >= 0 && fds[0].revents) {
            const ssize_t n = ::write(in[1], options.input.data() + fed, options.input.size() - fed);
            if (n > 0)
                fed += size_t(n);
            // EAGAIN means the pipe is full for now; any other error, or all input written, closes
            // the input.
            if ((n < 0 && errno != EAGAIN) || fed == options.input.size()) {
                ::close(in[1]);
                in[1] = -1;
            }
        }
        for (int i : {1, 2}) {
            // A reference, so setting it to -1 ends that stream and, once both are -1, the loop.
            int& fd = i == 1 ? out[0] : err[0];
            if (fd < 0 || !fds[i].revents)
                continue;
            char buffer[65536];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 1 ? r.out : r.err).append(buffer, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fd);
                fd = -1;
            }
        }
    }
    if (in[1] >= 0)
        ::close(in[1]);
    ::sigaction(SIGPIPE, &saved, nullptr);
    // Waited for only after both outputs ended, so the child never blocks on a full pipe while
    // this process waits.
    r.status = waitForExit(pid);
    return r;
}

#endif

} // namespace kdtest
