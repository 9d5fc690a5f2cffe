#include <vel/foundation/redaction/Redaction.h>

#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <stdexcept>
#include <unordered_set>

namespace vel::foundation {

namespace {

std::atomic<detail::RedactionStepHook> gStepHook{nullptr};

void enterStep(std::string_view step) {
    if (const detail::RedactionStepHook hook = gStepHook.load(std::memory_order_acquire)) hook(step);
}

// RE2 runs in linear time without recursion, so megabyte lines are safe; bytes are Latin-1, so
// any text matches, valid UTF-8 or not. Classes spell out the C library's isspace set.
struct Pattern {
    Pattern(const char* expression, const char* replacement, const char* operationName)
        : re(expression, options()), rewrite(replacement), operation(operationName) {}
    static RE2::Options options() {
        RE2::Options o;
        o.set_encoding(RE2::Options::EncodingLatin1);
        o.set_log_errors(false);
        return o;
    }
    RE2 re;
    const char* rewrite;
    const char* operation;
};

struct Patterns {
    Pattern token{R"(eyJ[\w.-]+)", "####", "token"};
    // The scheme keeps the case it was written in.
    Pattern bearer{R"((?i:(bearer)) [\w.-]+)", R"(\1 ####)", "bearer"};
    Pattern password{R"((?i:(AUTH_PASSWORD=))[^&\t\n\v\f\r #\]]+)", R"(\1####)", "authPassword"};
    Pattern tmpFolder{R"(/var/folders/[^\t\n\v\f\r ]+/T)", "/var/folders/####/T", "tmpFilePath"};
    Pattern guiDomain{R"(gui/\d+)", "gui/####", "uid"};
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

std::string applyPattern(std::string text, const Pattern& pattern) {
    try {
        enterStep(pattern.operation);
        // A pattern that did not compile would pass the text through unmasked.
        if (!pattern.re.ok()) throw std::runtime_error("pattern unavailable: " + pattern.re.error());
        RE2::GlobalReplace(&text, pattern.re, pattern.rewrite);
        return text;
    } catch (const std::exception& e) {
        // The text goes as a whole: a partial result may still hold what the step was to mask.
        sendObfuscateTokensErrorTelemetry(kRedactionMask, pattern.operation, e.what());
        return kRedactionMask;
    }
}

std::string maskSecret(std::string text, std::string_view secret, std::string_view step) {
    if (secret.empty()) return text;
    try {
        enterStep(step);
        return replaceAll(text, secret, kRedactionMask);
    } catch (const std::exception&) {
        return kRedactionMask;
    }
}

thread_local bool tReporting = false;

// The user name at position start of the folded line (see nameAfterPrefix).
std::string_view nameAt(std::string_view line, std::string_view folded, size_t start, std::string_view separator) {
    const auto upTo = [&](std::string_view close) -> std::string_view {
        if (close.empty()) return {};
        const size_t end = folded.find(close, start);
        return end == std::string_view::npos ? std::string_view() : line.substr(start, end - start);
    };
    const std::string foldedSeparator = toLower(separator);
    const std::string_view a = upTo(foldedSeparator);
    const std::string_view b = upTo(" ");
    if (!a.empty() && !b.empty()) return a.size() <= b.size() ? a : b;
    if (!a.empty()) return a;
    if (!b.empty()) return b;
    return line.substr(start);
}

}  // namespace

std::vector<ProfilePathMask> buildFormattedUserProfileMasks(std::string_view profilePath) {
    const std::string parent = vel::fs::parentPath(profilePath);
    if (parent.empty()) {
        VEL_LOG(DEBUG, "Empty user profile, skipping obfuscating.");
        return {};
    }
    if (parent == "/") return {};
    return {ProfilePathMask{parent, vel::fs::joinPath(parent, kRedactionMask), "/"}};
}

std::vector<ProfilePathMask> buildFormattedUserProfileMasks() {
    return buildFormattedUserProfileMasks(vel::PlatformUtils::getUserProfilePath());
}

std::string nameAfterPrefix(std::string_view line, std::string_view prefix, std::string_view separator) {
    const std::string folded = toLower(line);
    const size_t at = folded.find(toLower(prefix));
    if (at == std::string::npos) return {};
    return std::string(nameAt(line, folded, at + prefix.size(), separator));
}

std::string applyProfileMask(std::string_view line, const ProfilePathMask& mask) {
    if (mask.pathPrefix.empty()) return std::string(line);
    const std::string folded = toLower(line);
    const std::string prefix = toLower(mask.pathPrefix);
    // Every name, not only the first: a later user's folder in the same line would leak it.
    std::unordered_set<std::string> names;
    std::vector<size_t> lengths;
    for (size_t at = folded.find(prefix); at != std::string::npos; at = folded.find(prefix, at + prefix.size())) {
        const std::string_view name = nameAt(line, folded, at + prefix.size(), mask.separator);
        if (name.empty() || name == kRedactionMask) continue;
        if (names.insert(toLower(name)).second) lengths.push_back(name.size());
    }
    if (names.empty()) return std::string(line);
    // One pass that replaces prefix + any name, the longest first, as repeated replacing would:
    // "bobby" goes whole before "bob" is looked for.
    std::sort(lengths.begin(), lengths.end(), std::greater<>());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    const std::string_view view(folded);
    std::string result;
    result.reserve(line.size());
    size_t copied = 0;
    for (size_t at = view.find(prefix); at != std::string::npos; at = view.find(prefix, at)) {
        const size_t start = at + prefix.size();
        size_t matched = 0;
        for (const size_t length : lengths) {
            if (start + length <= view.size() && names.count(std::string(view.substr(start, length))) != 0) {
                matched = length;
                break;
            }
        }
        if (matched == 0) {
            ++at;
            continue;
        }
        result.append(line.substr(copied, at - copied));
        result += mask.maskedPrefix;
        copied = at = start + matched;
    }
    result.append(line.substr(copied));
    return result;
}

std::string applyProfileMasks(std::string_view text, const std::vector<ProfilePathMask>& masks) {
    std::string result(text);
    for (const ProfilePathMask& mask : masks) result = applyProfileMask(result, mask);
    return result;
}

std::string maskUserProfilePaths(std::string_view text, const std::vector<ProfilePathMask>& masks,
                                 std::string_view serialNumber) {
    std::string result;
    result.reserve(text.size());
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        if (start != 0) result += '\n';
        result += applyProfileMasks(text.substr(start, end - start), masks);
        start = end + 1;
    }
    if (!serialNumber.empty()) result = replaceAllIgnoreCase(result, serialNumber, kRedactionMask);
    return result;
}

std::string maskUserProfilePaths(std::string_view text) {
    return maskUserProfilePaths(text, buildFormattedUserProfileMasks(), vel::PlatformUtils::getMachineSerialNumber());
}

std::string obfuscateTokens(std::string_view text, std::string_view secret1, std::string_view secret2) {
    std::string result = maskSecret(std::string(text), secret1, "secret1");
    result = maskSecret(std::move(result), secret2, "secret2");
    return obfuscateTokenPatterns(result);
}

std::string obfuscateTokenPatterns(std::string_view text) {
    const Patterns& p = patterns();
    std::string result = applyPattern(std::string(text), p.token);
    result = applyPattern(std::move(result), p.bearer);
    return applyPattern(std::move(result), p.password);
}

std::string maskTempFolderPaths(std::string_view text) { return applyPattern(std::string(text), patterns().tmpFolder); }

std::string maskGuiDomainIds(std::string_view text) { return applyPattern(std::string(text), patterns().guiDomain); }

void sendObfuscateTokensErrorTelemetry(std::string_view message, std::string_view operation,
                                       std::string_view exceptionText) {
    // The log line below passes through redaction again; failing there too must not report anew.
    if (tReporting) return;
    tReporting = true;
    try {
        VEL_LOG(ERROR, "Failed to obfuscate tokens due to exception, Message: {}", message);
        if (ITelemetry* telemetry = utils::Singleton<ITelemetry>::getMutableUnchecked()) {
            TelemetryEvent event("tkn.obfsct.erro");
            event.setParam("operation", std::string(operation));
            event.setParam("exception", std::string(exceptionText));
            event.setParam("msg", std::string(message));
            telemetry->logTelemetryEvent(event);
        }
    } catch (...) {
        tReporting = false;
        throw;
    }
    tReporting = false;
}

namespace detail {
void setRedactionStepHookForTesting(RedactionStepHook hook) { gStepHook.store(hook, std::memory_order_release); }
}  // namespace detail

}  // namespace vel::foundation
