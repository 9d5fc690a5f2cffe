#pragma once

// Masks the sensitive parts of a log line or a telemetry text with kRedactionMask. The log writer
// runs obfuscateTokens on every line; the telemetry manager runs maskUserProfilePaths,
// obfuscateTokens, maskTempFolderPaths and maskGuiDomainIds on every string parameter. A step
// that fails masks the whole text; a failed pattern step is also logged and reported to telemetry
// ("tkn.obfsct.erro") without the text. All functions are re-entrant; the patterns are compiled
// once per process.

#include <string>
#include <string_view>
#include <vector>

namespace vel::foundation {

inline constexpr const char kRedactionMask[] = "####";

// The folder that holds the users' folders, what replaces it with a user's folder name, and the
// character that ends the name.
struct ProfilePathMask {
    std::string pathPrefix;    // "/home/"
    std::string maskedPrefix;  // "/home/####"
    std::string separator;     // "/"
    bool operator==(const ProfilePathMask&) const = default;
};

// One mask from the parent of the user's profile folder; none without a profile folder (logged
// at DEBUG) or when the parent is "/" (it would mask the first component of every absolute path).
std::vector<ProfilePathMask> buildFormattedUserProfileMasks();
std::vector<ProfilePathMask> buildFormattedUserProfileMasks(std::string_view profilePath);

// The user name after the first prefix in line (ASCII case ignored): the shorter non-empty of the
// texts up to the separator and up to a space, else the rest of the line.
std::string nameAfterPrefix(std::string_view line, std::string_view prefix, std::string_view separator);
// Every user name after the mask's prefix in the line, wherever it occurs in any case.
std::string applyProfileMask(std::string_view line, const ProfilePathMask& mask);
std::string applyProfileMasks(std::string_view text, const std::vector<ProfilePathMask>& masks);

// Line by line (a final '\n' is not kept) through the current user's masks, then every occurrence
// of the machine's serial number in any case.
std::string maskUserProfilePaths(std::string_view text);
std::string maskUserProfilePaths(std::string_view text, const std::vector<ProfilePathMask>& masks,
                                 std::string_view serialNumber);

// Both secrets (when not empty, exact case), then obfuscateTokenPatterns.
std::string obfuscateTokens(std::string_view text, std::string_view secret1, std::string_view secret2);
// JSON-Web-Token-like texts ("eyJ..."), bearer tokens (the scheme in any case) and the value of an
// AUTH_PASSWORD parameter.
std::string obfuscateTokenPatterns(std::string_view text);
// "/var/folders/<...>/T" and "gui/<uid>".
std::string maskTempFolderPaths(std::string_view text);
std::string maskGuiDomainIds(std::string_view text);

// Logs the failure and sends "tkn.obfsct.erro" with operation, exception and msg. A failure met
// while this report itself is logged sends nothing more.
void sendObfuscateTokensErrorTelemetry(std::string_view message, std::string_view operation,
                                       std::string_view exceptionText);

namespace detail {
// Called with the step's name ("secret1", "secret2", "token", "bearer", "authPassword",
// "tmpFilePath", "uid") before the step runs; a test makes a step fail by throwing from it.
using RedactionStepHook = void (*)(std::string_view step);
void setRedactionStepHookForTesting(RedactionStepHook hook);
}  // namespace detail

}  // namespace vel::foundation
