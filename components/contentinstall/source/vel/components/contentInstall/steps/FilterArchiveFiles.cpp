/*
 * Gives the downloader one entry per archive file and settles which locale gets installed. Run
 * first builds the entries with the same defaults, then either returns early (all languages
 * wanted, or no locales in the manifest) or takes a locale from getLanguage and has markFiles
 * apply the manifest's patterns. Each entry refers to its archive file by index, which is how the
 * marking code finds the name to match. The patterns are compiled before the first entry is
 * marked, so a malformed one ends the step with an error instead of a half-marked list.
 */
#include <vel/components/contentInstall/steps/FilterArchiveFiles.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <climits>
#include <optional>
#include <regex>
#include <string_view>
#include <utility>

namespace vel::components::contentInstall {

namespace FilterArchiveFiles {

namespace {

using vel::domain::model::download::ModifyContentFlowStep;
using vel::foundation::endsWith;
using vel::foundation::replaceAll;
using vel::foundation::startsWith;
using vel::foundation::toLower;
using vel::services::downloader::DownloadArchiveFile;

// False as well when there is no configuration object yet.
bool downloadAllLanguages() {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr && config->get<bool>("app.downloadAllLanguages", false, false);
}

// The standard library's matcher recurses about once per character: an archive entry's name of up
// to 64 KiB would run the flow's thread out of stack. A name longer than any path the system can
// create is never installed, so it matches no expression.
constexpr size_t kLongestMatchedName = PATH_MAX;

// A locale shorter than two characters is returned whole, since substr clips the length: "en_US"
// gives "en", "" gives "".
std::string languageOf(std::string_view locale) { return toLower(locale.substr(0, 2)); }

// The whole name matches ".*\.quarnPatch.*": it holds ".quarnPatch" and, since ECMAScript's '.'
// stops there, no line end.
bool isPatchPackage(const std::string& name) {
    return name.find(".quarnPatch") != std::string::npos && name.find_first_of("\n\r") == std::string::npos;
}

// One manifest pattern, made once per run.
class Pattern {
public:
    // Backslashes become '/', one leading '/' goes.
    explicit Pattern(std::string text) {
        // Slashes are converted first, so a leading backslash is dropped too: "\Support\a.txt"
        // ends up as "support/a.txt". Names from the archive get no such treatment in matches,
        // they are only compared without regard to case.
        text = replaceAll(text, "\\", "/");
        if (!text.empty() && text.front() == '/') text.erase(0, 1);
        // Without a star the text is a literal and mExpression stays empty, which is how matches
        // tells the two kinds apart.
        if (text.find('*') == std::string::npos) {
            mText = toLower(text);
            return;
        }
        // Dots are literal, stars any run; what else the manifest wrote keeps its meaning.
        const std::string expression = replaceAll(replaceAll(text, ".", "\\."), "*", ".*");
        mExpression.emplace(expression, std::regex::ECMAScript | std::regex::icase);
    }

    // An expression has to cover the whole name. A literal has to equal it, unless it ends in '/',
    // in which case it takes in everything below that folder: "support/" matches
    // "Support/en/readme.txt".
    bool matches(const std::string& name) const {
        if (mExpression) return name.size() <= kLongestMatchedName && std::regex_match(name, *mExpression);
        const std::string lowered = toLower(name);
        if (endsWith(mText, "/") && startsWith(lowered, mText)) return true;
        return lowered == mText;
    }

private:
    // The lowercased literal; left empty when mExpression is set.
    std::string mText;
    std::optional<std::regex> mExpression;
};

using Patterns = std::vector<Pattern>;

// Throws std::regex_error for a pattern that does not compile.
Patterns compile(const std::vector<std::string>& texts) {
    Patterns patterns;
    patterns.reserve(texts.size());
    for (const std::string& text : texts) patterns.emplace_back(text);
    return patterns;
}

// The first match ends the search.
bool anyMatches(const Patterns& patterns, const std::string& name) {
    for (const Pattern& pattern : patterns) {
        if (pattern.matches(name)) return true;
    }
    return false;
}

// Leaves the other flags as they are. Used both by markFiles and for a manifest without locales.
void markPatchPackage(DownloadArchiveFile& file, const std::string& name) {
    if (!isPatchPackage(name)) return;
    file.required = false;
    file.ignored = true;
}

// The chosen locale's own patterns mark nothing, so they are not made at all.
vel::Result<void, ModifyContentFlowError> markFiles(const Params& params, std::vector<DownloadArchiveFile>& files) {
    Patterns deletes;
    Patterns ignores;
    Patterns noDifferential;
    try {
        deletes = compile(params.manifest.deleteFiles);
        // Only an update reads these two.
        if (params.isUpdate) {
            ignores = compile(params.manifest.ignoreFiles);
            noDifferential = compile(params.manifest.excludeFromDifferential);
        }
    } catch (const std::regex_error&) {
        return makeError(prepareError(PrepareErrorCode::ManifestParseFailure,
                                      "There was a regular expression that failed to parse within the manifest"));
    }
    for (DownloadArchiveFile& file : files) {
        // Unchecked access: the entries must have been built from this same archive, as Run does.
        const std::string& name = params.archive.entries[file.index].fileName;
        markPatchPackage(file, name);
        if (params.isUpdate) {
            // The marks add up, so one file can match several lists. An ignored file loses only
            // its candidacy here and stays required unless another rule clears that.
            if (anyMatches(ignores, name)) file.downloadCandidate = false;
            // excludedFromPatching sets these files apart from those whose allowPatch is false
            // because differential updates are off for the whole run.
            if (anyMatches(noDifferential, name)) {
                file.allowPatch = false;
                file.excludedFromPatching = true;
            }
        }
        // Applies to first installs as well as updates.
        if (anyMatches(deletes, name)) {
            file.required = false;
            file.skipVerification = true;
        }
    }
    return makeOk();
}

}  // namespace

// The iterator points into the caller's map, which must outlive it. With {en_US, fr_FR}, "fr_CA"
// gives fr_FR and "de_DE" gives en_US.
LocaleMap::const_iterator getLanguage(const std::string& locale, const LocaleMap& locales) {
    if (auto found = locales.find(locale); found != locales.end()) return found;
    if (locale == "zh_TW" || locale == "zh_HK") {
        VEL_LOG(WARN, "Applying hk/tw group transform");
        // The two stand in for each other before the two-letter comparison below, which sees only
        // "zh" and could settle on zh_CN.
        for (const char* group : {"zh_TW", "zh_HK"}) {
            if (auto found = locales.find(group); found != locales.end()) return found;
        }
    }
    const std::string language = languageOf(locale);
    // With several locales of one language, the first in the map's order wins.
    for (auto it = locales.begin(); it != locales.end(); ++it) {
        if (languageOf(it->first) == language) {
            VEL_LOG(WARN, "Fallback locale used, installing {} over {}", it->first, locale);
            return it;
        }
    }
    for (auto it = locales.begin(); it != locales.end(); ++it) {
        if (languageOf(it->first) == "en") {
            VEL_LOG(ERROR, "Language look up failure, defaulting to english over {}", locale);
            return it;
        }
    }
    return locales.end();
}

Results Run(const Params& params, ModifyContentMonitor& monitor) {
    monitor.setProgress({ModifyContentFlowStep::FilterArchiveFiles, 0, 1});
    Filtered result;
    result.files.reserve(params.archive.entries.size());
    for (size_t i = 0; i < params.archive.entries.size(); ++i) {
        DownloadArchiveFile file;
        file.index = i;
        file.allowPatch = params.enableDifferentialUpdate;
        file.required = true;
        file.downloadCandidate = true;
        result.files.push_back(file);
    }
    // Returns before any marking: each entry stays required, patch packages included, and the
    // locale asked for is reported without a look at the manifest.
    if (downloadAllLanguages()) {
        result.language = params.locale;
        return makeOk(std::move(result));
    }

    const LocaleMap& locales = params.manifest.localeFilters;
    if (locales.empty()) {
        VEL_LOG(WARN, "Manifest languages empty, downloading all files");
        // The manifest's delete, ignore and differential patterns are not applied on this path.
        for (DownloadArchiveFile& file : result.files)
            markPatchPackage(file, params.archive.entries[file.index].fileName);
        monitor.setProgress({ModifyContentFlowStep::FilterArchiveFiles, 1, 1});
        result.language = params.locale;
        return makeOk(std::move(result));
    }

    const auto chosen = getLanguage(params.locale, locales);
    if (chosen == locales.end()) {
        return makeError(prepareError(
                PrepareErrorCode::ManifestApplyError,
                fmt::format("Could not find the locale or any fallback: [{}] in the manifest", params.locale)));
    }
    auto marked = markFiles(params, result.files);
    if (marked.isError()) return makeError(marked.unwrapErrorUnchecked());
    monitor.setProgress({ModifyContentFlowStep::FilterArchiveFiles, 1, 1});
    // The manifest's key, which can differ from params.locale after a fallback.
    result.language = chosen->first;
    return makeOk(std::move(result));
}

}  // namespace FilterArchiveFiles

}  // namespace vel::components::contentInstall
