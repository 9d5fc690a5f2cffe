#pragma once
// Helpers of the crypto tests: hex, deterministic random data, temporary files and
// running the outside tools that serve as oracles.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace cryptest {

using Bytes = std::vector<uint8_t>;

inline std::string ToHex(const uint8_t* p, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

inline Bytes FromHex(const std::string& hex) {
    Bytes b;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = nib(hex[i]), lo = nib(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            --i;  // skip separators
            continue;
        }
        b.push_back(uint8_t(hi * 16 + lo));
    }
    return b;
}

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

// A temporary folder removed with the object.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/netsdk-crypt-XXXXXX";
        const char* p = mkdtemp(tmpl);
        if (p) mPath = p;
    }
    ~TempDir() {
        std::error_code ec;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ec);
    }
    std::string File(const std::string& name) const { return mPath + "/" + name; }
    bool Ok() const { return !mPath.empty(); }

private:
    std::string mPath;
};

inline void WriteFile(const std::string& path, const uint8_t* p, size_t n) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(p), std::streamsize(n));
}
inline void WriteFile(const std::string& path, const Bytes& b) { WriteFile(path, b.data(), b.size()); }
inline void WriteFile(const std::string& path, const std::string& s) {
    WriteFile(path, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

inline Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Runs a shell command and returns its standard output; ok is false on a non-zero exit.
inline std::string RunCommand(const std::string& cmd, bool* ok = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        if (ok) *ok = false;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    if (ok) *ok = rc == 0;
    return out;
}

inline bool HaveTool(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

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

#define REQUIRE_TOOL(path)                                                          \
    do {                                                                            \
        if (!cryptest::HaveTool(path)) GTEST_SKIP() << path << " is not installed"; \
    } while (0)
