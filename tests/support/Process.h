#pragma once
// Starting the programs under test in a child process.
#include <sys/types.h>

#include <string>
#include <vector>

namespace kdtest {

// The argument vector exec wants: `program` (unless null), then `args`,
// then the closing null. `args` must outlive it.
std::vector<char*> argvOf(const char* program, std::vector<std::string>& args);

// Waits for a child: its exit status, 128 + the signal that ended it, or -1
// when there is no such child.
int waitForExit(pid_t pid);

} // namespace kdtest
