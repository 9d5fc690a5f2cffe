#include <vel/foundation/utilities/KVPs.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utilities/TextConversions.h>
#include <vel/fs/Filesystem.h>
#include <vel/services/logging/Log.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <sstream>

namespace vel {

namespace {

// Names the file and the calling thread's last system error.
std::string fileError(const char* format, const std::string& fileName) {
    return ::vel::expandFormatToStr(format, fileName, vel::PlatformUtils::getLastErrorAsString());
}

std::string openError(const std::string& fileName) { return fileError("Unable to open file: [{}] ! {}", fileName); }

// Every byte of the file; an unopenable or unreadable one (a folder) is the open error.
vel::Result<std::string, std::string> readWholeFile(const std::string& fileName) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(fileName.c_str(), "re"), &std::fclose);
    if (file == nullptr) {
        return vel::makeError(openError(fileName));
    }
    std::string text;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0) {
        text.append(buffer, got);
    }
    if (std::ferror(file.get()) != 0) {
        return vel::makeError(openError(fileName));
    }
    return vel::makeOk(std::move(text));
}

std::string readStream(std::istream& in) {
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void flatten(KVPs& target, const nlohmann::json& object, const std::string& prefix) {
    for (const auto& [name, member] : object.items()) {
        const std::string key = prefix + name;
        if (member.is_object()) {
            flatten(target, member, key + ".");
        } else if (member.is_array()) {
            std::string joined;
            bool sawObject = false;
            for (size_t i = 0; i < member.size(); ++i) {
                const nlohmann::json& element = member[i];
                if (element.is_object()) {
                    sawObject = true;
                    flatten(target, element, key + "." + std::to_string(i) + ".");
                } else {
                    joined += element.is_string() ? element.get<std::string>() : element.dump();
                    joined += ',';
                }
            }
            if (!sawObject) {
                if (!joined.empty()) {
                    joined.pop_back();
                }
                target.set(key, std::move(joined));
            }
        } else if (member.is_string()) {
            target.set(key, member.get<std::string>());
        } else {
            target.set(key, member.dump());
        }
    }
}

}  // namespace

KVPs::KVPs(std::initializer_list<std::pair<std::string, std::string>> list) {
    for (const auto& [key, value] : list) pairs.insert_or_assign(key, value);
}

KVPs::KVPs(const nlohmann::json& json) { addFromJson(json); }

bool KVPs::contains(const std::string& key) const { return pairs.find(key) != pairs.end(); }

std::string& KVPs::operator[](std::string key) { return pairs[std::move(key)]; }

std::string KVPs::get(const std::string& key, std::string_view defaultValue) const {
    const auto it = pairs.find(key);
    return it == pairs.end() ? std::string(defaultValue) : it->second;
}

bool KVPs::getBool(const std::string& key, bool defaultValue) const {
    const auto it = pairs.find(key);
    if (it == pairs.end() || it->second.empty()) {
        return defaultValue;
    }
    return !(it->second == "0" || it->second == "false");
}

KVPs& KVPs::set(std::string key, std::string value) {
    pairs.insert_or_assign(std::move(key), std::move(value));
    return *this;
}

std::string KVPs::toString(const std::string& kvJoint, const std::string& pairsJoint, bool encode) const {
    std::string result;
    std::string_view separator;
    for (const auto& [key, value] : pairs) {
        result += separator;
        if (encode) {
            result += foundation::urlEncode(key);
            result += kvJoint;
            result += foundation::urlEncode(value);
        } else {
            result += key;
            result += kvJoint;
            result += value;
        }
        separator = pairsJoint;
    }
    return result;
}

std::string KVPs::toEncodedString(const std::string& kvJoint, const std::string& pairsJoint) const {
    return toString(kvJoint, pairsJoint, true);
}

std::string KVPs::toJsonString() const {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : pairs) {
        object[key] = value;
    }
    return object.dump();
}

size_t KVPs::indexOf(std::string_view buffer, char character, size_t start, size_t stop) {
    if (!VEL_VERIFY(Fatal, stop <= buffer.size(),
                    "The parameter [stop] is outside the buffer range, stop:%d, buffer.size:%d", static_cast<int>(stop),
                    static_cast<int>(buffer.size()))) {
        stop = buffer.size();
    }
    for (size_t p = start; p < stop; ++p) {
        if (buffer[p] == character) {
            return p;
        }
    }
    return stop;
}

KVPs& KVPs::addFromString(std::string_view text, const std::string& kvJoint, const std::string& pairsJoint,
                          bool hashFlag) {
    VEL_ASSERT(Fatal, kSeparatorLength == kvJoint.length(), "Length of key value pair joint should be %d!",
               static_cast<int>(kSeparatorLength));
    VEL_ASSERT(Fatal, kSeparatorLength == pairsJoint.length(), "Length of pairs joint should be %d!",
               static_cast<int>(kSeparatorLength));
    // An empty joint searches for the terminator, as the first character of its C string.
    const char kv = kvJoint.c_str()[0];
    const char pj = pairsJoint.c_str()[0];
    if (text.empty()) {
        return *this;
    }
    const size_t n = text.size();
    size_t start = 0;
    do {
        size_t end = indexOf(text, pj, start, n);
        if (hashFlag) {
            end = indexOf(text, '#', start, end);
        }
        const size_t sep = indexOf(text, kv, start, end);
        const std::string_view key = foundation::trim(text.substr(start, sep - start));
        if (!key.empty() && key.front() != '#') {
            const std::string_view value =
                    sep < end ? foundation::trim(text.substr(sep + 1, end - sep - 1)) : std::string_view();
            set(std::string(key), std::string(value));
        }
        start = end + 1;
    } while (start < n);
    return *this;
}

KVPs& KVPs::addFromJson(const nlohmann::json& jsonContent) {
    if (jsonContent.is_discarded()) {
        const std::string message = ::vel::expandFormatToStr("Invalid JSON: [{}]", jsonContent.dump());
        VEL_ASSERT(Fatal, !(jsonContent.is_discarded()), "{}", message);
        VEL_LOG(ERROR, "{}", message);
        return *this;
    }
    if (!jsonContent.is_object()) {
        VEL_LOG(ERROR, "Invalid JSON: [{}]", jsonContent.dump());
        return *this;
    }
    flatten(*this, jsonContent, "");
    return *this;
}

KVPs& KVPs::addFromJsonString(const std::string& text) {
    return addFromJson(nlohmann::json::parse(text, nullptr, false, false));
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
    for (const std::string& line : foundation::split(text, '\n')) {
        const std::string t = foundation::trim(line);
        if (t.empty()) {
            continue;
        }
        if (t.front() == '#') {
            comments.push_back(t);
            continue;
        }
        if (t.front() == '[' && t.back() == ']') {
            section = foundation::unquote(foundation::between(t, "[", "]")) + ".";
            continue;
        }
        const std::vector<std::string> parts = foundation::split(t, '=', 1);
        if (parts.size() != 2) {
            VEL_LOG(ERROR, "Could not parse [%s] from cfg", line.c_str());
            continue;
        }
        std::string key = section + foundation::unquote(foundation::trim(parts[0]));
        const std::string value = foundation::trim(parts[1]);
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

vel::Result<void, std::string> KVPs::addFromFile(const std::string& fileName, KVPs& target,
                                                 const std::string& kvJoint) {
    auto text = readWholeFile(fileName);
    if (text.isError()) {
        return vel::makeError(text.unwrapErrorUnchecked());
    }
    target.addFromString(text.peekUnchecked(), kvJoint, "\n", false);
    return vel::makeOk();
}

void KVPs::addFromStream(std::istream& in, KVPs& target, const std::string& kvJoint) {
    target.addFromString(readStream(in), kvJoint, "\n", false);
}

vel::Result<void, std::string> KVPs::addFromTomlFile(const std::string& fileName, KVPs& target) {
    auto text = readWholeFile(fileName);
    if (text.isError()) {
        return vel::makeError(text.unwrapErrorUnchecked());
    }
    target.addFromTomlString(text.peekUnchecked());
    return vel::makeOk();
}

KVPs& KVPs::addFromTomlStream(std::istream& in, KVPs& target) { return target.addFromTomlString(readStream(in)); }

vel::Result<void, std::string> KVPs::addFromJsonFile(const std::string& fileName, KVPs& target) {
    auto text = readWholeFile(fileName);
    if (text.isError()) {
        return vel::makeError(text.unwrapErrorUnchecked());
    }
    target.addFromJsonString(text.peekUnchecked());
    return vel::makeOk();
}

vel::Result<void, std::string> KVPs::saveToFile(const std::string& fileName, const KVPs& source,
                                                const std::string& kvJoint) {
    if (fileName.empty()) {
        return vel::makeError(std::string("fileName must not be empty"));
    }
    const size_t slash = fileName.rfind('/');
    if (slash != std::string::npos) {
        // Not looked at: a folder that could not be made fails the open below.
        (void)fs::createDirectories(std::filesystem::path(fileName.substr(0, slash + 1)));
    }
    std::ostringstream text;
    writeToStream(text, source, kvJoint);
    // A failed write, flush or rename leaves the old file whole.
    auto written = foundation::file::writeFile(fileName, text.str());
    if (written.isError()) {
        const foundation::file::WriteFileError error = written.unwrapErrorUnchecked();
        vel::PlatformUtils::setLastError(error.errorCode);
        return vel::makeError(error.type == foundation::file::WriteFileError::OpenFailed
                                      ? openError(fileName)
                                      : fileError("Unable to write file: [{}] ! {}", fileName));
    }
    return vel::makeOk();
}

void KVPs::writeToStream(std::ostream& out, const KVPs& source, const std::string& kvJoint) {
    out << source.toString(kvJoint, "\n", false) << '\n';
    for (const std::string& comment : source.comments) {
        out << comment << '\n';
    }
}

}  // namespace vel
