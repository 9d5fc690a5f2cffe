/*
 * Turns manifest data into plain forms: the launchers into one line of text, and an install
 * manifest file into a list of its entries.
 */
#include <vel/domain/model/content/ContentManifest.h>

#include <vel/fs/FileStream.h>
#include <vel/fs/Filesystem.h>

#include <fmt/format.h>

namespace vel::domain::model::content {

std::string getLauncherSummary(const ContentManifest& manifest) {
    if (manifest.launchers.empty()) return "No Launchers";
    std::string summary;
    for (const Launcher& launcher : manifest.launchers) {
        summary += fmt::format("[{}]{}", launcher.exePath.toString(), launcher.cmdArgs);
    }
    return summary;
}

// An open or read error ends the call with the error text, so a partial list is not returned.
vel::Result<std::vector<std::string>, std::string> readInstallManifestFiles(const std::string& path) {
    const auto failed = [](int32_t error) {
        return makeError(fmt::format("Failed to read install manifest: error[{}]", error));
    };
    auto stream = fs::openFile(path, fs::Access::Read, fs::CreateDisposition::OpenExisting, fs::Sharing::Read);
    if (stream.isError()) return failed(stream.unwrapErrorUnchecked());
    auto lines = stream.peekUnchecked()->readLines();
    if (lines.isError()) return failed(lines.unwrapErrorUnchecked());
    std::vector<std::string> files;
    for (std::string& line : lines.peekUnchecked()) {
        // The length test keeps a line that is one lone quote, whose first and last character are
        // the same. Stripping comes before the empty test, so a line of just two quotes is
        // dropped.
        if (line.size() > 1 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
        if (!line.empty()) files.push_back(std::move(line));
    }
    return makeOk(std::move(files));
}

}  // namespace vel::domain::model::content
