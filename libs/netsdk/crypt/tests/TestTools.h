#pragma once
// Helpers of the crypto tests beside the shared kit (hex, temporary folders, files and the
// outside tools that serve as oracles come from there): deterministic random data and output
// parsing.

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace cryptest {

using Bytes = std::vector<uint8_t>;

using Quarn::Test::FromHex;
using Quarn::Test::kPython;
using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::TempDir;
using Quarn::Test::ToHex;
using Quarn::Test::WriteFile;

inline std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
    return s;
}

inline Bytes RandomBytes(std::mt19937_64& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

inline std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// First whitespace-separated word of the output.
inline std::string FirstWord(const std::string& s) {
    const size_t end = s.find_first_of(" \t\n");
    return s.substr(0, end);
}

inline std::string TestDataDir() { return NETSDK_TESTDATA_DIR; }

}  // namespace cryptest
