#pragma once

// The small system services behind the vel::PlatformUtils facade: a user's environment block,
// file access checks and the locale's codes. Stateless; reached through its holder.

#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vel {

class MacUtilsImpl {
public:
    virtual ~MacUtilsImpl() = default;

    // The process's own environment, sorted by name and free of duplicates; the name only has
    // to be non-empty.
    virtual Result<std::string, std::string> createEnvironmentBlock(const std::string& userName);
    // The user's login environment from the user database: HOME, USER, LOGNAME, SHELL and PATH,
    // serialised as createEnvironmentBlock's.
    virtual Result<std::string, std::string> getUserEnvironment(const std::string& userName);
    // The text of a status of the platform layers (an errno, or a status of the privilege
    // broker); "" for anything else.
    virtual std::string getSecurityErrorMessage(int32_t status);
    // Records the bundle folder under its Info.plist's CFBundleIdentifier in the bundle registry.
    virtual Result<void, std::string> registerBundlePath(const std::string& path);
    virtual bool isReadableFile(const std::string& path);
    virtual bool isWritableFile(const std::string& path);
    virtual bool isExecutableFile(const std::string& path);
    // The entry exists and its folder lets this user remove it (write and search, and the
    // sticky bit's ownership rule).
    virtual bool isDeletableFile(const std::string& path);
    // From the first set of LC_ALL, LC_MESSAGES, LANG: "de_AT.UTF-8@euro" gives "AT" and "de";
    // "C", "POSIX" or nothing give "".
    virtual std::string getCountryCode();
    virtual std::string getLanguageCode();
};

// Shows an alert and returns once it is dismissed. The default writes it to stderr and the log.
class IAlertPresenter {
public:
    virtual ~IAlertPresenter() = default;
    virtual void present(const std::string& message, const std::string& informative, const std::string& button) = 0;
};

namespace PlatformUtils {

void setMacUtilsImpl(const std::shared_ptr<MacUtilsImpl>& instance);

Result<std::string, std::string> createEnvironmentBlock(const std::string& userName);
Result<std::string, std::string> getUserEnvironment(const std::string& userName);
std::string getSecurityErrorMessage(int32_t status);
Result<void, std::string> registerBundlePath(const std::string& path);
bool isReadableFile(const std::string& path);
bool isWritableFile(const std::string& path);
bool isExecutableFile(const std::string& path);
bool isDeletableFile(const std::string& path);
std::string getCountryCode();
std::string getLanguageCode();

// Borrowed; null puts the default back. Install at start-up.
void setAlertPresenter(IAlertPresenter* presenter);
void showModalAlert(const std::string& message, const std::string& informative, const std::string& button);

}  // namespace PlatformUtils
}  // namespace vel
