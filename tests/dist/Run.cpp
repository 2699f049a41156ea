/*
 * Runs a program with its standard output and standard error joined into one pipe, reads that pipe
 * until end of file or a deadline, then reaps the child. With seconds 0 it waits for end of file
 * however long that takes; past the deadline the child is killed and marked timedOut. onPath uses
 * run to ask the shell whether a name resolves.
 */
#include "dist/Run.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "support/Process.h"

namespace kdtest {

Result run(const std::vector<std::string>& args, int seconds)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    std::vector<std::string> words = args;
    const std::vector<char*> argv = argvOf(nullptr, words);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    Result r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buf[4096];
    for (;;) {
        // -1 makes poll wait without limit when no deadline was given.
        int wait = -1;
        if (seconds > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ::kill(pid, SIGKILL);
                r.timedOut = true;
                break;
            }
            wait = int(left.count());
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        if (::poll(&p, 1, wait) == 0)
            continue;
        const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        // End of file comes only once every holder of the write end has closed it, so the parent
        // must close its own copy first.
        if (n <= 0)
            break;
        r.output.append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    r.status = waitForExit(pid);
    return r;
}

bool onPath(const std::string& program)
{
    // The program goes in as $0, so no quoting of it is needed; status 0 means the shell found it.
    return run({"sh", "-c", "command -v \"$0\"", program}).status == 0;
}

} // namespace kdtest
