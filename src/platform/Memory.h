#pragma once
// One owning buffer for "one whole payload in one piece". The size is checked
// against what the machine can really give before anything is allocated: on
// Linux an oversized allocation tends to succeed and the process is killed
// later, so a hostile header would end the program instead of the command.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/Exceptions.h"

namespace kd {

// Bytes the process may still take: available memory, capped by its address-space limit.
uint64_t AvailableMemory();

// Throws EOutOfMemory unless n bytes can be had.
void CheckAllocation(uint64_t n);

// Asks for 2 MiB pages for a large block not yet touched: far fewer page
// faults when it is first filled.
void PreferHugePages(const void* data, uint64_t n);

class TBuffer {
public:
    TBuffer() = default;
    // Zero-filled; 0 bytes gives no block and no failure. Throws EOutOfMemory.
    static TBuffer Allocate(uint64_t n);
    // The same without the zeroes, for a block that a read fills completely.
    static TBuffer AllocateForRead(uint64_t n);

    unsigned char* data() { return data_.get(); }
    const unsigned char* data() const { return data_.get(); }
    uint64_t size() const { return size_; }

private:
    static TBuffer make(uint64_t n, bool zeroed);
    struct Free {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char, Free> data_;
    uint64_t size_ = 0;
};

} // namespace kd
