// libFuzzer target for the readers of adb's output (device list, forward
// list): a crash, a sanitizer report or a broken invariant is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "adb_output_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!kova_adb_output_invariants_hold(std::string(reinterpret_cast<const char*>(data), size))) std::abort();
    return 0;
}
