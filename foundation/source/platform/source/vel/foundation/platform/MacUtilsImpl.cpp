#include <vel/foundation/platform/MacUtilsImpl.h>

#include <vel/foundation/platform/Environment.h>
#include <vel/foundation/platform/ImplHolder.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/platform/LaunchServices.h>
#include <vel/platform/plist/Plist.h>
#include <vel/platform/privilege/Broker.h>
#include <vel/services/logging/Log.h>

#include <quarn/io/DirectoryOperations.h>
#include <quarn/io/PathString.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vel {

namespace {

// "lang_COUNTRY.charset@modifier" of the message locale.
std::pair<std::string, std::string> localeCodes() {
    const char* name = nullptr;
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != 0) {
            name = value;
            break;
        }
    }
    if (name == nullptr) return {};
    std::string text(name);
    text = text.substr(0, text.find_first_of(".@"));
    if (text == "C" || text == "POSIX") return {};
    const size_t underscore = text.find('_');
    if (underscore == std::string::npos) return {text, ""};
    return {text.substr(0, underscore), text.substr(underscore + 1)};
}

class StderrAlertPresenter : public IAlertPresenter {
public:
    void present(const std::string& message, const std::string& informative, const std::string& button) override {
        VEL_LOG(WARN, "Alert: {} ({})", message, informative);
        std::fprintf(stderr, "%s\n%s\n[%s]\n", message.c_str(), informative.c_str(), button.c_str());
    }
};

std::atomic<IAlertPresenter*> gAlertPresenter{nullptr};

}  // namespace

Result<std::string, std::string> MacUtilsImpl::createEnvironmentBlock(const std::string& userName) {
    if (userName.empty()) return makeError(std::string("invalid user name"));
    char* block = foundation::getEnvironmentBlock();
    if (block == nullptr) {
        return makeError(
                expandFormatToStr("create environment block, error: [{}]", PlatformUtils::getLastErrorAsString()));
    }
    foundation::EnvironmentMap map;
    const bool parsed = foundation::parseEnvironment(block, map);
    foundation::freeEnvironmentBlock(block);
    if (!parsed) return makeError(std::string("parse environment failed"));
    std::string out;
    if (!foundation::serializeEnvironment(map, out)) return makeError(std::string("serialize environment failed"));
    return makeOk(std::move(out));
}

Result<std::string, std::string> MacUtilsImpl::getUserEnvironment(const std::string& userName) {
    if (userName.empty()) return makeError(std::string("invalid user name"));
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    const int error = ::getpwnam_r(userName.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error != 0 || found == nullptr) {
        return makeError(
                expandFormatToStr("create environment block, error: [{}]",
                                  error != 0 ? PlatformUtils::getErrorAsString(error) : std::string("no such user")));
    }
    foundation::EnvironmentMap map;
    map["HOME"] = entry.pw_dir != nullptr ? entry.pw_dir : "";
    map["USER"] = userName;
    map["LOGNAME"] = userName;
    map["SHELL"] = entry.pw_shell != nullptr && *entry.pw_shell != 0 ? entry.pw_shell : "/bin/sh";
    map["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    std::string out;
    if (!foundation::serializeEnvironment(map, out)) return makeError(std::string("serialize environment failed"));
    return makeOk(std::move(out));
}

std::string MacUtilsImpl::getSecurityErrorMessage(int32_t status) {
    if (const char* text = platform::privilege::statusText(status)) return text;
    return status > 0 ? PlatformUtils::getErrorAsString(status) : std::string();
}

Result<void, std::string> MacUtilsImpl::registerBundlePath(const std::string& path) {
    // The normaliser of the file-system paths (which stand on this module), without the '/'.
    Quarn::IO::Path::PathBuffer8 buffer(path.data(), path.data() + path.size());
    Quarn::IO::Path::StripTrailingSeparator(Quarn::IO::Path::Normalize(buffer));
    const std::string normal(buffer.begin(), buffer.end());
    if (normal.empty()) return makeError(std::string("Empty path"));
    if (!Quarn::IO::Directory::Exists(normal.c_str()))
        return makeError(expandFormatToStr("Bundle path does not exists [{}]", normal));
    std::ifstream info(normal + "/Contents/Info.plist", std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(info)), std::istreambuf_iterator<char>());
    const auto plist = platform::plist::parse(bytes);
    const auto* dictionary = plist ? plist->get<platform::plist::Dictionary>() : nullptr;
    const std::string* identifier = nullptr;
    if (dictionary != nullptr) {
        if (auto entry = dictionary->find("CFBundleIdentifier"); entry != dictionary->end())
            identifier = entry->second.get<std::string>();
    }
    const int status = platform::registerBundle(normal, identifier != nullptr ? *identifier : std::string());
    if (status != 0)
        return makeError(
                expandFormatToStr("Could not register bundle path [{}]. {}", normal, getSecurityErrorMessage(status)));
    return makeOk();
}

bool MacUtilsImpl::isReadableFile(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }
bool MacUtilsImpl::isWritableFile(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }
bool MacUtilsImpl::isExecutableFile(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

bool MacUtilsImpl::isDeletableFile(const std::string& path) {
    struct stat entry {};
    if (path.empty() || ::lstat(path.c_str(), &entry) != 0) return false;
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    struct stat parent {};
    if (::stat(folder.c_str(), &parent) != 0 || ::access(folder.c_str(), W_OK | X_OK) != 0) return false;
    const uid_t me = ::geteuid();
    if ((parent.st_mode & S_ISVTX) != 0 && me != 0 && entry.st_uid != me && parent.st_uid != me) return false;
    return true;
}

std::string MacUtilsImpl::getCountryCode() { return localeCodes().second; }
std::string MacUtilsImpl::getLanguageCode() { return localeCodes().first; }

namespace PlatformUtils {

namespace {
std::shared_ptr<MacUtilsImpl> current() { return foundation::implHolder<MacUtilsImpl>().get(); }
// Made during static initialisation, like the other holders.
[[maybe_unused]] const bool kHolderReady = (foundation::implHolder<MacUtilsImpl>(), true);
}  // namespace

void setMacUtilsImpl(const std::shared_ptr<MacUtilsImpl>& instance) {
    foundation::implHolder<MacUtilsImpl>().set(instance);
}

Result<std::string, std::string> createEnvironmentBlock(const std::string& userName) {
    return current()->createEnvironmentBlock(userName);
}
Result<std::string, std::string> getUserEnvironment(const std::string& userName) {
    return current()->getUserEnvironment(userName);
}
std::string getSecurityErrorMessage(int32_t status) { return current()->getSecurityErrorMessage(status); }
Result<void, std::string> registerBundlePath(const std::string& path) { return current()->registerBundlePath(path); }
bool isReadableFile(const std::string& path) { return current()->isReadableFile(path); }
bool isWritableFile(const std::string& path) { return current()->isWritableFile(path); }
bool isExecutableFile(const std::string& path) { return current()->isExecutableFile(path); }
bool isDeletableFile(const std::string& path) { return current()->isDeletableFile(path); }
std::string getCountryCode() { return current()->getCountryCode(); }
std::string getLanguageCode() { return current()->getLanguageCode(); }

void setAlertPresenter(IAlertPresenter* presenter) { gAlertPresenter.store(presenter); }

void showModalAlert(const std::string& message, const std::string& informative, const std::string& button) {
    static StderrAlertPresenter fallback;
    IAlertPresenter* presenter = gAlertPresenter.load();
    (presenter != nullptr ? *presenter : fallback).present(message, informative, button);
}

}  // namespace PlatformUtils
}  // namespace vel
