#pragma once
// Running installed programs and the system's tools from the packaging tests.
#include <string>
#include <vector>

namespace kdtest {

struct Result {
    int status = -1;     // exit status, 128 + signal, -1 when it could not run
    std::string output;  // standard output and standard error together
    bool timedOut = false;
};

// Runs a program found on PATH (or by its path) and collects what it
// prints. One still running after `seconds` is killed and marked timedOut.
Result run(const std::vector<std::string>& args, int seconds = 0);

bool onPath(const std::string& program);

} // namespace kdtest
