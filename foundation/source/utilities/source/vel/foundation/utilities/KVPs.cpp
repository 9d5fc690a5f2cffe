/*
 * Stores string pairs and fills them from simple configuration text. The file and stream readers
 * first gather all their input into one string and pass it to addFromTomlString, which goes line
 * by line and stores through set, so a later key overwrites an earlier one. Section headers only
 * become key prefixes; the dictionary itself stays flat.
 */
#include <vel/foundation/utilities/KVPs.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/services/logging/Log.h>

#include <cstdio>
#include <iterator>
#include <memory>

namespace vel {

namespace {

// Names the calling thread's last system error.
std::string fileError(const std::string& path) {
    // Call this right after the failed operation, before another system call can replace the last
    // error.
    return ::vel::expandFormatToStr("Unable to open file: [{}] ! {}", path, vel::PlatformUtils::getLastErrorAsString());
}

}  // namespace

KVPs::KVPs(std::initializer_list<std::pair<std::string, std::string>> list) {
    for (const auto& [key, value] : list) pairs.insert_or_assign(key, value);
}

bool KVPs::contains(const std::string& key) const { return pairs.find(key) != pairs.end(); }

std::string KVPs::get(const std::string& key, const std::string& defaultValue) const {
    const auto it = pairs.find(key);
    return it == pairs.end() ? defaultValue : it->second;
}

bool KVPs::getBool(const std::string& key, bool defaultValue) const {
    const auto it = pairs.find(key);
    if (it == pairs.end() || it->second.empty()) {
        return defaultValue;
    }
    // The comparison is exact, so "False" and "no" count as true.
    return !(it->second == "0" || it->second == "false");
}

KVPs& KVPs::set(std::string key, std::string value) {
    pairs.insert_or_assign(std::move(key), std::move(value));
    return *this;
}

KVPs KVPs::filter(const std::function<bool(const std::string&, const std::string&)>& predicate) const {
    KVPs result;
    for (const auto& [key, value] : pairs) {
        if (predicate(key, value)) {
            result.pairs.emplace(key, value);
        }
    }
    return result;
}

KVPs& KVPs::addFromTomlString(const std::string& text) {
    std::string section;
    size_t start = 0;
    // With <= the loop also ends cleanly without a final newline: for "a=1" the end is 3, start
    // becomes 4 and the loop stops.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;

        // Trimming also removes the '\r' of Windows line ends.
        const std::string t = foundation::trim(line);
        if (t.empty()) {
            continue;
        }
        if (t.front() == '#') {
            comments.push_back(t);
            continue;
        }
        if (t.front() == '[' && t.back() == ']') {
            // The text between the first '[' and the first ']' after it.
            const size_t close = t.find(']', 1);
            // Each header replaces the prefix, so sections do not nest: after [server], the line
            // port = 80 is stored as "server.port".
            section = foundation::unquote(t.substr(1, close - 1)) + ".";
            continue;
        }
        // The first '=' splits the line, so a value may contain more of them.
        const size_t equals = t.find('=');
        if (equals == std::string::npos) {
            VEL_LOG(ERROR, "Could not parse [%s] from cfg", line.c_str());
            continue;
        }
        std::string key = section + foundation::unquote(foundation::trim(t.substr(0, equals)));
        const std::string value = foundation::trim(t.substr(equals + 1));
        // Tested before unquoting: a bare true is stored as "1", a quoted one as the text true. A
        // line with nothing after the '=' stores nothing and leaves an earlier value in place.
        if (value == "true") {
            set(std::move(key), "1");
        } else if (value == "false") {
            set(std::move(key), "0");
        } else if (!value.empty()) {
            set(std::move(key), foundation::unquote(value));
        }
    }
    return *this;
}

vel::Result<void, std::string> KVPs::addFromTomlFile(const std::string& path, KVPs& target) {
    // The 'e' in the mode closes the descriptor on exec, and the unique_ptr closes the file on
    // every return.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
    if (file == nullptr) {
        return vel::makeError(fileError(path));
    }
    std::string text;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0) {
        text.append(buffer, got);
    }
    // A folder opens but does not read; nothing of it is taken.
    if (std::ferror(file.get()) != 0) {
        return vel::makeError(fileError(path));
    }
    target.addFromTomlString(text);
    return vel::makeOk();
}

KVPs& KVPs::addFromTomlStream(std::istream& in, KVPs& target) {
    // The extra parentheses keep this from being read as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return target.addFromTomlString(text);
}

}  // namespace vel
