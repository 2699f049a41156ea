#include "platform/Memory.h"

#include <cstdint>
#include <cstdlib>

namespace kd {

void CheckAllocation(uint64_t n)
{
    // Small requests are left to the allocator, which reports its own
    // failures; asking the system what is free costs more than they do.
    constexpr uint64_t kCheckFrom = 64ull << 20;
    if (n > SIZE_MAX / 2 || (n >= kCheckFrom && n > AvailableMemory()))
        throw EOutOfMemory();
}

TBuffer TBuffer::Allocate(uint64_t n)
{
    return make(n, true);
}

TBuffer TBuffer::AllocateForRead(uint64_t n)
{
    return make(n, false);
}

TBuffer TBuffer::make(uint64_t n, bool zeroed)
{
    TBuffer b;
    if (n == 0)
        return b;
    CheckAllocation(n);
    void* p = zeroed ? std::calloc(1, static_cast<size_t>(n)) : std::malloc(static_cast<size_t>(n));
    if (!p)
        throw EOutOfMemory();
    b.data_.reset(static_cast<unsigned char*>(p));
    b.size_ = n;
    // A large block comes fresh from the system and is not touched yet.
    PreferHugePages(p, n);
    return b;
}

} // namespace kd
