// The inputs kept for the fuzzers in fuzz/corpus/<name>/: seeds and every
// input that once made a fuzzer fail. Tests replay them through the fuzz
// targets with the ordinary compiler, so that a fault found once stays found.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zel::test {

struct StoredInput {
    std::string name;
    std::vector<uint8_t> bytes;
};

inline std::vector<StoredInput> StoredInputs(const std::string& fuzzer) {
    std::vector<StoredInput> inputs;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(ZEL_FUZZ_CORPUS_DIR) + "/" + fuzzer, error)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        inputs.push_back({entry.path().filename().string(),
                          std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>())});
    }
    std::sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return inputs;
}

// Runs every stored input of the fuzzer through its target. A fault aborts
// the test program, as it aborts the fuzzer; the trace names the input.
template <typename Target>
void ReplayStoredInputs(const std::string& fuzzer, Target target) {
    std::vector<StoredInput> inputs = StoredInputs(fuzzer);
    ASSERT_FALSE(inputs.empty()) << "no inputs in " << ZEL_FUZZ_CORPUS_DIR << "/" << fuzzer;
    for (const StoredInput& input : inputs) {
        SCOPED_TRACE(input.name);
        std::fprintf(stderr, "replaying %s/%s\n", fuzzer.c_str(), input.name.c_str());
        EXPECT_EQ(target(input.bytes.data(), input.bytes.size()), 0);
    }
}

}  // namespace zel::test
