#include "support/Process.h"

#include <sys/wait.h>

namespace kdtest {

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
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

} // namespace kdtest
