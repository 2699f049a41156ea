#include "platform/Memory.h"

#include <windows.h>

#include <algorithm>

namespace kd {

uint64_t AvailableMemory()
{
    // Windows commits what it grants, so a failed allocation is reported
    // at once; this only keeps hopeless requests from paging the machine.
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status))
        return UINT64_MAX;
    return std::min<uint64_t>(status.ullAvailPhys + status.ullAvailPageFile, status.ullAvailVirtual);
}

void PreferHugePages(const void*, uint64_t)
{
    // Large pages need a privilege users do not have: nothing to ask for.
}

} // namespace kd
