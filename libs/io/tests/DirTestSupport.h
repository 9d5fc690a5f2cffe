// Path forms, modes, quoting and unprivileged runs for the directory and file tests
// (folders, files and commands come from the shared test kit).
#pragma once

#include <quarn/stdc/StringConvert.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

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
