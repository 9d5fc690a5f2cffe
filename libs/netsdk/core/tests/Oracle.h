#pragma once
// Runs an outside program (python3, date) as a test oracle: the input goes
// to its standard input through a temporary file, its standard output comes
// back as lines.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace netsdk::test {

inline std::string writeTemp(const std::string& content) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/netsdk_oracle_XXXXXX";
    std::vector<char> name(path.begin(), path.end());
    name.push_back(0);
    const int fd = mkstemp(name.data());
    if (fd < 0) return {};
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    return name.data();
}

// Output lines of `command < input`; ok is false when the command failed.
inline std::vector<std::string> runOracle(const std::string& command, const std::string& input, bool& ok) {
    const std::string inputPath = writeTemp(input);
    std::vector<std::string> lines;
    ok = false;
    if (inputPath.empty()) return lines;
    FILE* pipe = popen((command + " < '" + inputPath + "' 2>/dev/null").c_str(), "r");
    if (pipe != nullptr) {
        std::string text;
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
        ok = pclose(pipe) == 0;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
    }
    std::remove(inputPath.c_str());
    return lines;
}

// Runs a python3 script given as text.
inline std::vector<std::string> runPython(const std::string& script, const std::string& input, bool& ok) {
    const std::string scriptPath = writeTemp(script);
    auto lines = runOracle("python3 '" + scriptPath + "'", input, ok);
    std::remove(scriptPath.c_str());
    return lines;
}

// Lower-case hex text of bytes, as python's bytes.fromhex reads it.
inline std::string hexText(const void* data, std::size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<const unsigned char*>(data)[i];
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

inline bool havePython() { return std::system("python3 -c 1 >/dev/null 2>&1") == 0; }

}  // namespace netsdk::test
