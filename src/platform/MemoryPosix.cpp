/*
 * Reports how many bytes the process may still take on Linux: the least of MemAvailable from
 * /proc/meminfo, the room left under the cgroup's memory.max, and the soft address-space limit. It
 * also asks the kernel for huge pages over the aligned middle of a large block.
 */
#include "platform/Memory.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace kd {

uint64_t AvailableMemory()
{
    uint64_t avail = UINT64_MAX;
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    std::string unit;
    while (meminfo >> key >> kb) {
        std::getline(meminfo, unit);
        if (key == "MemAvailable:") {
            avail = kb * 1024;
            break;
        }
    }
    // A cgroup limit counts too where one is set.
    std::ifstream cg("/sys/fs/cgroup/memory.max");
    std::string limit;
    if (cg >> limit && limit != "max") {
        uint64_t max = std::stoull(limit);
        std::ifstream cur("/sys/fs/cgroup/memory.current");
        uint64_t used = 0;
        cur >> used;
        if (max > used && max - used < avail)
            avail = max - used;
    }
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < avail)
        avail = rl.rlim_cur;
    return avail;
}

void PreferHugePages(const void* data, uint64_t n)
{
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    if (n < 2 * kHuge)
        return;
    // The range shrinks inward to whole 2 MiB pages. For example, data at 0x1001000 with n = 8 MiB
    // gives begin 0x1200000 and end 0x1800000, so 6 MiB are advised.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + n) & ~(kHuge - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace kd
