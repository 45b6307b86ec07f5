// The libFuzzer entry of one fuzzer program; ZEL_FUZZ_TARGET names the
// target function it runs.
#include "fuzz/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zel::fuzz::ZEL_FUZZ_TARGET(data, size);
}
