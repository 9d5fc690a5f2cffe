#include <vel/fs/ResolveInside.h>

#include <vel/fs/PathStrings.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace vel::fs {

namespace {

// As the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

void split(std::string_view path, std::deque<std::string>& out, bool front) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        const size_t slash = path.find('/', at);
        const size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > at) {
            parts.emplace_back(path.substr(at, end - at));
        }
        at = end + 1;
    }
    if (front) {
        out.insert(out.begin(), parts.begin(), parts.end());
    } else {
        out.insert(out.end(), parts.begin(), parts.end());
    }
}

std::string joined(const std::string& base, const std::vector<std::string>& parts) {
    std::string text = base;
    for (const std::string& part : parts) {
        if (text.empty() || text.back() != '/') {
            text += '/';
        }
        text += part;
    }
    return text;
}

// The components of an absolute, normalised target below root, or false when it lies elsewhere.
bool below(const std::string& root, const std::string& target, std::string& rest) {
    if (target == root) {
        rest.clear();
        return true;
    }
    const std::string prefix = root == "/" ? root : root + "/";
    if (target.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    rest = target.substr(prefix.size());
    return true;
}

std::string printable(std::string_view path) {
    std::string text;
    for (char c : path) {
        if (c == '\0') {
            text += "\\0";
        } else {
            text += c;
        }
    }
    return text;
}

}  // namespace

Result<std::string, std::string> resolveInside(std::string_view root, std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        return makeError(fmt::format("path [{}] holds a NUL", printable(path)));
    }
    if (!path.empty() && path.front() == '/') {
        return makeError(fmt::format("path [{}] is absolute", path));
    }

    // Lexically first: "a/../../b" leaves the root whatever is on the disk.
    std::deque<std::string> pending;
    split(path, pending, false);
    std::vector<std::string> lexical;
    for (const std::string& part : pending) {
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            if (lexical.empty()) {
                return makeError(fmt::format("path [{}] leaves the folder [{}]", path, root));
            }
            lexical.pop_back();
            continue;
        }
        lexical.push_back(part);
    }
    const std::string result = normalizePathNoTrailingSeparator(joined(std::string(root), lexical));

    // Then the links on the way, as the kernel would follow them from the real root. Where the
    // root cannot be resolved nothing below it can be reached either.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(std::string(root).c_str(), nullptr), &std::free);
    if (!real) {
        return makeOk(result);
    }
    const std::string realRoot = real.get();
    pending.assign(lexical.begin(), lexical.end());
    std::vector<std::string> done;  // below realRoot, free of links
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            if (done.empty()) {
                return makeError(fmt::format("path [{}] leads out of the folder [{}] through a link", path, root));
            }
            done.pop_back();
            continue;
        }
        done.push_back(part);
        const std::string candidate = joined(realRoot, done);
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) {
            // Missing (or not examinable): nothing further down exists to lead anywhere, and
            // the caller's own operation meets the same refusal.
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            continue;
        }
        if (++links > kMaxLinks) {
            return makeError(fmt::format("path [{}] has too many links", path));
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) {
            return makeError(fmt::format("path [{}] has a link that cannot be read", path));
        }
        target.resize(static_cast<size_t>(n));
        done.pop_back();
        if (!target.empty() && target.front() == '/') {
            std::string rest;
            if (!below(realRoot, normalizePathNoTrailingSeparator(target), rest)) {
                return makeError(fmt::format("path [{}] leads out of the folder [{}] through a link", path, root));
            }
            done.clear();
            split(rest, pending, true);
        } else {
            split(target, pending, true);
        }
    }
    return makeOk(result);
}

}  // namespace vel::fs
