#pragma once

// What the two image-bin test programs share: lines on their standard input and output (the
// stand-in for the IPC messages that carry offsets and releases) and the SHA-256 of an image.

#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace BinPeer {

inline std::string Sha256Hex(const void* data, size_t size) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(static_cast<const unsigned char*>(data), size, digest);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

// One line of standard input without its line end; false at the end of input.
inline bool ReadLine(std::string& line) {
    line.clear();
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
        if (c == '\n') return true;
        line += static_cast<char>(c);
    }
    return !line.empty();
}

inline void WriteLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Fills an image with bytes that depend on its number only.
inline void FillImage(uint8_t* data, size_t size, uint64_t number) {
    uint64_t state = number * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        for (size_t j = 0; j < 8 && i + j < size; ++j) data[i + j] = uint8_t(state >> (8 * j));
    }
}

}  // namespace BinPeer
