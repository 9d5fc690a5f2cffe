#pragma once

// A game's content manifest: its version, launchers and locales, its touch-up installer, where its
// install manifest lies, its uninstaller, and the patterns that steer which archive files are
// downloaded and patched.

#include <vel/domain/model/content/ContentInstallInfo.h>
#include <vel/foundation/file/VersionInfo.h>
#include <vel/foundation/result/Result.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace vel::domain::model::content {

// The program run after the files are in place; paths relative to the installer folder.
struct TouchupExecutable {
    std::string filePath;
    std::string parameters;
    std::string updateParameters;
    std::string repairParameters;

    bool operator==(const TouchupExecutable&) const = default;
};

// Path patterns of one locale.
struct LocaleFilter {
    std::vector<std::string> excludes;
    std::vector<std::string> includes;

    bool operator==(const LocaleFilter&) const = default;
};

using LocaleFilterMap = std::unordered_map<std::string, LocaleFilter>;

struct ContentManifest {
    foundation::file::VersionInfo version;
    bool useGameVersionFromManifest = false;
    std::vector<Launcher> launchers;
    std::string supportedLocales;  // one text, as the install record keeps it
    TouchupExecutable touchupExecutable;
    std::string installManifestPath;
    LocalUninstallProperties uninstallProperties;
    bool enableDifferentialUpdate = true;
    LocaleFilterMap localeFilters;
    std::vector<std::string> deleteFiles;
    std::vector<std::string> ignoreFiles;
    std::vector<std::string> excludeFromDifferential;
    // Set by whoever read the manifest, from getLauncherSummary.
    std::string launcherSummary;

    bool operator==(const ContentManifest&) const = default;
};

// Every launcher as "[<exe path>]<arguments>", with nothing between; "No Launchers" for none.
std::string getLauncherSummary(const ContentManifest& manifest);

// The lines of an install manifest: split at CR and LF, one pair of enclosing double quotes taken
// off each line longer than one character, empty lines dropped. "Failed to read install manifest:
// error[<errno>]" when the file cannot be opened or read.
vel::Result<std::vector<std::string>, std::string> readInstallManifestFiles(const std::string& path);

}  // namespace vel::domain::model::content
