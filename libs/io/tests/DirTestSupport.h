// Scratch folders, files and shell tools for the directory and file tests.
#pragma once

#include <quarn/stdc/StringConvert.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace IoDirTest {

// A UTF-8 path in the wider forms (empty when it does not convert).
inline std::u16string U16(const std::string& s) {
    std::u16string out(s.size() + 1, u'\0');
    int n = Quarn::StdC::Strlcpy(out.data(), s.c_str(), out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

inline std::u32string U32(const std::string& s) {
    std::u32string out(s.size() + 1, U'\0');
    int n = Quarn::StdC::Strlcpy(out.data(), s.c_str(), out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// Permission bits of a path itself (links not followed), 0 when it is missing.
inline mode_t ModeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A fresh folder under the temporary folder (or base), removed with everything in it.
class ScratchDir {
public:
    explicit ScratchDir(const char* base = nullptr) {
        std::string root = base ? base : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
        std::string tmpl = root + "/quarn-io-XXXXXX";
        if (mkdtemp(tmpl.data())) mPath = tmpl;
    }
    ~ScratchDir() {
        if (mPath.empty()) return;
        std::error_code ec;
        // Make everything removable again first (tests take rights away).
        for (auto it = std::filesystem::recursive_directory_iterator(mPath, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (!it->is_symlink()) chmod(it->path().c_str(), 0700);
        chmod(mPath.c_str(), 0700);
        std::filesystem::remove_all(mPath, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return mPath; }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

inline void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool PathExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Quotes a text for /bin/sh.
inline std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Runs a shell command; its standard output, and its exit status in status.
inline std::string Shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (status) *status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int rc = pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

inline bool HaveTool(const char* name) {
    int status = 0;
    Shell(std::string("command -v ") + name + " >/dev/null 2>&1", &status);
    return status == 0;
}

// Runs f in a child process as the unprivileged user 65534 (only possible as root); the child's
// result is f's. Returns -1 when this cannot be arranged.
template <typename F>
int RunUnprivileged(F f) {
    if (geteuid() != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
        _exit(f() ? 1 : 0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    int code = WEXITSTATUS(status);
    return code == 99 ? -1 : code;
}

}  // namespace IoDirTest
