// One libFuzzer program per target: KELVARO_FUZZ_TARGET names the entry point.
#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return kdfuzz::KELVARO_FUZZ_TARGET(data, size);
}
