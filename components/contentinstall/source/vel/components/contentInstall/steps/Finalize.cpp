/*
 * Launches the game's touch-up installer through sudo under the desktop user's account and turns
 * failures into errors that say which dependency went wrong. The run function settles the
 * executable's path, the arguments and the user in turn, and each of them can end the step before
 * anything is launched. When the launch reports a nonzero code, the tail of the installer's log is
 * read and handed to makeTouchupError, whose parser picks out the dependency, paths and exit code.
 * For some dependencies the parser then adds a note, such as which process holds a file.
 */
#include <vel/components/contentInstall/steps/Finalize.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/platform/MacUtilsImpl.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/logging/Log.h>

#include <fmt/args.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace vel::components::contentInstall {

namespace {

using vel::domain::model::content::ModifyType;
using vel::domain::model::download::ModifyContentFlowStep;

// The most that is read from the end of the log, and the amount tried when the file reports a size
// of zero.
constexpr size_t kLogTailBytes = 4096;
constexpr const char kSudo[] = "/usr/bin/sudo";

// The fallback is also the answer when no configuration object exists.
template <class T>
T setting(const char* key, const T& fallback) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<T>(key, fallback, false) : fallback;
}

// The log's text split where ECMAScript's '.' stops: at LF and at CR. end is the index of the
// terminator (or the log's size), so log[end] tells which one ended the segment.
struct Segment {
    // A view into the log, so the log must outlive the segment.
    std::string_view text;
    size_t end;
};

// There is always at least one segment, an empty one for an empty log. CR and LF each end a
// segment, so "a\r\nb" gives "a" with end 1, "" with end 2 and "b" with end 4, the log's size.
std::vector<Segment> segments(const std::string& log) {
    std::vector<Segment> out;
    size_t start = 0;
    for (;;) {
        const size_t end = log.find_first_of("\n\r", start);
        if (end == std::string::npos) {
            out.push_back({std::string_view(log).substr(start), log.size()});
            return out;
        }
        out.push_back({std::string_view(log).substr(start, end - start), end});
        start = end + 1;
    }
}

// The patterns are all "<literal>(.*)<tail>" with a greedy group that cannot leave its line, so
// each is matched by hand, line by line: the same answers as std::regex without its recursion,
// which a 4096-byte line runs deep into the stack.

// "<prefix>(.*)<suffix>": the group runs from the first prefix to the last suffix of the line.
std::optional<std::string> matchUntilLast(std::string_view line, std::string_view prefix, std::string_view suffix) {
    // The suffix is looked for only after the prefix, so the two cannot overlap. For the command
    // pattern, the line Command: "a" "b" gives a" "b, with the inner quotes kept.
    const size_t at = line.find(prefix);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = line.substr(at + prefix.size());
    const size_t last = rest.rfind(suffix);
    if (last == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, last));
}

// "Process exited with exit code (.*)." — the group leaves one character for the final dot.
std::vector<std::string> exitCodeMatches(const std::string& log) {
    static constexpr std::string_view kPrefix = "Process exited with exit code ";
    std::vector<std::string> out;
    for (const Segment& segment : segments(log)) {
        const size_t at = segment.text.find(kPrefix);
        if (at == std::string_view::npos) continue;
        const std::string_view rest = segment.text.substr(at + kPrefix.size());
        // The pattern needs one more character after the group, so a line that stops at the prefix
        // is no match. "Process exited with exit code 1603." gives "1603"; the last character goes
        // whatever it is.
        if (rest.empty()) continue;
        out.emplace_back(rest.substr(0, rest.size() - 1));
    }
    return out;
}

// "Command: \"(.*)\"", every match.
std::vector<std::string> commandMatches(const std::string& log) {
    std::vector<std::string> out;
    for (const Segment& segment : segments(log)) {
        if (auto group = matchUntilLast(segment.text, "Command: \"", "\"")) out.push_back(std::move(*group));
    }
    return out;
}

// "Failed to copy (.*) to (.*).", the first match.
std::optional<std::pair<std::string, std::string>> copyMatch(const std::string& log) {
    static constexpr std::string_view kPrefix = "Failed to copy ";
    static constexpr std::string_view kTo = " to ";
    for (const Segment& segment : segments(log)) {
        const size_t at = segment.text.find(kPrefix);
        if (at == std::string_view::npos) continue;
        const std::string_view rest = segment.text.substr(at + kPrefix.size());
        // At least five characters are needed, " to " and one for the dot; with fewer, the
        // unsigned subtraction below would wrap around.
        if (rest.size() < kTo.size() + 1) continue;
        // The last " to " that still leaves a character for the dot.
        const size_t to = rest.rfind(kTo, rest.size() - kTo.size() - 1);
        if (to == std::string_view::npos) continue;
        // The greedy first group takes as much as it can: "a to b to c." splits into "a to b" and
        // "c".
        const std::string_view second = rest.substr(to + kTo.size());
        return std::make_pair(std::string(rest.substr(0, to)), std::string(second.substr(0, second.size() - 1)));
    }
    return std::nullopt;
}

// "Error installing (.*) runtime", the first match.
std::optional<std::string> runtimeMatch(const std::string& log) {
    // "Error installing x64 VC runtime" gives "x64 VC", one of the names getTouchupDependencyKind
    // knows.
    for (const Segment& segment : segments(log)) {
        if (auto group = matchUntilLast(segment.text, "Error installing ", " runtime")) return group;
    }
    return std::nullopt;
}

// "ERROR: Unable to launch process!  (Error code: (.*))", group 2 of the first match.
std::optional<std::string> launchCodeMatch(const std::string& log) {
    static constexpr std::string_view kPrefix = "ERROR: Unable to launch process!  Error code: ";
    for (const Segment& segment : segments(log)) {
        const size_t at = segment.text.find(kPrefix);
        if (at != std::string_view::npos) return std::string(segment.text.substr(at + kPrefix.size()));
    }
    return std::nullopt;
}

// "Failed to install (.*)\n", the first match: the line must end with LF, not CR.
std::optional<std::string> installFailedMatch(const std::string& log) {
    static constexpr std::string_view kPrefix = "Failed to install ";
    for (const Segment& segment : segments(log)) {
        // A last line without a terminator has end equal to the log's size and does not count. A
        // CR LF line does not count either, because its segment ends at the CR;
        // getLastLinesFromLog removes CRs, so its output is not affected.
        if (segment.end >= log.size() || log[segment.end] != '\n') continue;
        const size_t at = segment.text.find(kPrefix);
        if (at != std::string_view::npos) return std::string(segment.text.substr(at + kPrefix.size()));
    }
    return std::nullopt;
}

// Base 10 after optional blanks and a sign, up to the first non-digit.
int32_t toExitCode(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin) {
        VEL_LOG(DEBUG, "Invalid exit code, no numeric value");
        return 0;
    }
    // strtoll stops at its own limits on overflow and the clamp narrows the rest, so "4294967295"
    // becomes 2147483647 and does not wrap to -1.
    return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// Writes only extraInfo and reads the type, dependency and paths, so those must be filled in
// before the call. Kinds without a case leave extraInfo alone.
void diagnose(TouchupError& error) {
    switch (getTouchupDependencyKind(error.dependency)) {
    case TouchupDependencyKind::CleanupProgram:
        if (error.type == TouchupErrorType::dependency_failed) {
            error.extraInfo = checkFileLock(error.dependencyPath);
            // An empty answer means there was nothing to report about the source, and only then is
            // the destination looked at.
            if (error.extraInfo.empty()) error.extraInfo = checkFileLock(error.dependencyDstPath);
        }
        break;
    case TouchupDependencyKind::EasyAntiCheat:
        error.extraInfo = checkFileLock("C:\\Program Files (x86)\\EasyAntiCheat\\EasyAntiCheat.exe");
        break;
    case TouchupDependencyKind::EasyAntiCheatEos:
        error.extraInfo = checkFileLock("C:\\Program Files (x86)\\EasyAntiCheat_EOS\\EasyAntiCheat_EOS.exe");
        break;
    case TouchupDependencyKind::X86Vc:
    case TouchupDependencyKind::X64Vc: {
        static constexpr std::string_view kVcFolder = "__Installer\\vc\\";
        static constexpr std::string_view kRedist = "\\redist";
        const size_t at = error.dependencyPath.find(kVcFolder);
        // Keeps the part below the vc folder without its "\redist" pieces:
        // "__Installer\vc\vc2015\redist\setup.exe" gives "vc2015\setup.exe". A path that lacks the
        // folder adds no information.
        if (at == std::string::npos) break;
        std::string rest = error.dependencyPath.substr(at + kVcFolder.size());
        for (size_t found = rest.find(kRedist); found != std::string::npos; found = rest.find(kRedist, found))
            rest.erase(found, kRedist.size());
        error.extraInfo = std::move(rest);
        break;
    }
    default: break;
    }
}

void recordWarning(ModifyContentMonitor& monitor, const ModifyContentFlowError& warning) {
    VEL_LOG(WARN, "Install warning, error: [{}]", toString(warning));
    monitor.recordWarning(warning);
}

// The default uid is 0, which is root's, so uid means something only when found is true.
struct UserAccount {
    bool found = false;
    uid_t uid = 0;
};

UserAccount lookUpUser(const std::string& name) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // An unknown name returns 0 with a null result, while a failed lookup returns an error number;
    // both come back as not found. The strings in entry point into buffer, so only the uid is
    // handed out.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return {true, entry.pw_uid};
}

// The executable below the install folder: a regular file reached without leaving it.
Result<std::string, std::string> executablePath(const finalize::Params& params) {
    std::string file = params.touchupExecutable.filePath;
    // The manifest may use backslashes and a leading separator: "\__Installer\Touchup.exe" is
    // brought to "__Installer/Touchup.exe" before it is joined to the folder.
    std::replace(file.begin(), file.end(), '\\', '/');
    file = fs::normalizePathNoTrailingSeparator(file);
    while (!file.empty() && file.front() == '/') file.erase(0, 1);
    std::string path = fs::normalizePathNoTrailingSeparator(params.installFolder + params.installerPath + "/" + file);
    const size_t name = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    // The extension is dropped, so "Touchup.exe" is looked for as "Touchup". Only a dot in the
    // last component counts; one in a folder name such as "Game.app" stays.
    if (const size_t dot = path.rfind('.'); dot != std::string::npos && dot >= name) path.erase(dot);

    const std::string folder = fs::normalizePathNoTrailingSeparator(params.installFolder);
    // A shared prefix is not enough: for "/Games/One" the path "/Games/OneTwo/setup" has to fail,
    // hence the test for a separator right after the folder. Each failure returns the path as its
    // error, for the caller's log line.
    if (folder.empty() || path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 ||
        (folder != "/" && path[folder.size()] != '/'))
        return makeError(path);
    auto inside = fs::resolveInside(folder, std::string_view(path).substr(folder.size() + 1));
    if (inside.isError()) return makeError(path);
    struct stat status {};
    // lstat describes a link itself and not its target, so a link as the last component is not a
    // regular file and is turned down.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return makeError(path);
    return makeOk(path);
}

}  // namespace

// An exact, case-sensitive lookup of the name taken from the log. A name outside the table is
// Unknown and gets no diagnosis.
TouchupDependencyKind getTouchupDependencyKind(const std::string& dependency) {
    static const std::unordered_map<std::string, TouchupDependencyKind> kinds = {
            {"DirectX", TouchupDependencyKind::DirectX},
            {"x86 VC", TouchupDependencyKind::X86Vc},
            {"x64 VC", TouchupDependencyKind::X64Vc},
            {"cleanup program", TouchupDependencyKind::CleanupProgram},
            {"EasyAntiCheat_Setup.exe", TouchupDependencyKind::EasyAntiCheat},
            {"EasyAntiCheat_EOS_Setup.exe", TouchupDependencyKind::EasyAntiCheatEos},
            {"DotNet", TouchupDependencyKind::DotNet},
            {"GDF", TouchupDependencyKind::Gdf},
            {"QuarnAntiCheat.Installer.Tool.exe", TouchupDependencyKind::QuarnAntiCheat},
    };
    const auto found = kinds.find(dependency);
    return found != kinds.end() ? found->second : TouchupDependencyKind::Unknown;
}

// The log text is both stored and parsed, so touchupError describes whatever installLogs holds.
// With an empty log its type is none.
ModifyContentFlowError makeTouchupError(const std::string& message, const std::string& extraContext,
                                        FinalizeErrorCode errorCode, int64_t externalCode,
                                        const std::string& installLogs) {
    ModifyContentFlowError error;
    error.category = InstallFlowErrorCategory::Finalize;
    error.errorCode = static_cast<uint32_t>(errorCode);
    error.message = message;
    error.extraContext = extraContext;
    error.externalCode = externalCode;
    error.step = ModifyContentFlowStep::RunTouchup;
    error.installLogs = installLogs;
    error.touchupError = finalize::generateTouchupError(installLogs);
    if constexpr (vel::isConfigurableBuild) {
        // Zero means the setting is off. It is applied after the parsing, so the configured type,
        // code and path replace what the log said.
        if (const auto code = setting<int32_t>("qa.fakeDependencyErrorCode", 0); code != 0) {
            error.touchupError.type = TouchupErrorType::dependency_install_error;
            error.touchupError.code = code;
            error.touchupError.dependencyPath = setting<std::string>("qa.fakeDependencyPath", std::string());
        }
    }
    return error;
}

// An empty result means the file exists and no process was found running or locking it; otherwise
// the text says what was found.
std::string checkFileLock(const std::string& path) {
    if (path.empty()) return "File path is empty.";
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        if (foundation::process::isProcessRunning(fs::Path(path))) return fmt::format("Process is running. [{}]", path);
        if (const auto locking = foundation::process::getLockingProcess(path))
            return fmt::format("[{}] is locked by [{}].", path, locking->name);
        return {};
    }
    // The folder keeps its final slash, "/a/b.exe" giving "/a/", and its own existence decides
    // whether the file or the folder is reported as the missing one.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    if (!folder.empty() && ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return fmt::format("File [{}] does not exist.", path);
    return fmt::format("Folder [{}] does not exist.", folder);
}

namespace finalize {

int getDependencyErrorCode(const std::string& log) {
    const auto matches = exitCodeMatches(log);
    if (matches.empty()) return 0;
    // A log can hold several processes and the last one counts: "exit code 0." followed by "exit
    // code 1603." gives 1603. Zero also stands for no match.
    return toExitCode(matches.back());
}

// The most specific finding wins, in the order of the tests: a runtime that failed, a failed
// install, a failed copy, then a log that breaks off while copying. If none fits, the type keeps
// its default and only dependencyPath may be filled in.
TouchupError generateTouchupError(const std::string& log) {
    TouchupError error;
    if (log.empty()) {
        error.type = TouchupErrorType::none;
        return error;
    }
    const auto commands = commandMatches(log);
    const auto copy = copyMatch(log);
    // The last command is the one nearest the failure. The source of a failed copy serves as the
    // path only when no command was logged.
    if (!commands.empty()) {
        error.dependencyPath = commands.back();
    } else if (copy) {
        error.dependencyPath = copy->first;
    }
    if (auto runtime = runtimeMatch(log)) {
        error.dependency = std::move(*runtime);
        // No process ran in this case, so the code comes from the launch error line and not from
        // an exit code line.
        if (log.find("The executable appears to be missing!") != std::string::npos) {
            error.type = TouchupErrorType::executable_not_found;
            if (auto code = launchCodeMatch(log)) error.code = toExitCode(*code);
            return error;
        }
        error.type = TouchupErrorType::dependency_install_error;
        error.code = getDependencyErrorCode(log);
        diagnose(error);
        return error;
    }
    if (auto failed = installFailedMatch(log)) {
        error.type = TouchupErrorType::dependency_failed;
        error.dependency = std::move(*failed);
        if (copy) error.dependencyDstPath = copy->second;
        error.code = getDependencyErrorCode(log);
        diagnose(error);
        return error;
    }
    if (copy) {
        error.type = TouchupErrorType::copy_failed;
        error.dependency = copy->first;
        error.dependencyDstPath = copy->second;
        return error;
    }
    static constexpr std::string_view kCopying = "Copying files\n";
    // The log ends right after copying began, so no file can be named. The size test comes first
    // because the subtraction would wrap on a shorter log. This relies on getLastLinesFromLog
    // ending its last line with LF.
    if (log.size() >= kCopying.size() && log.compare(log.size() - kCopying.size(), kCopying.size(), kCopying) == 0)
        error.type = TouchupErrorType::copy_failed;
    return error;
}

std::string getLastLinesFromLog(const std::string& path, uint8_t count, std::optional<uid_t> owner) {
    VEL_LOG(INFO, "Getting last {} lines from log=[{}]", count, path);
    // Not followed: a link planted in the log's place leads nowhere.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) VEL_LOG(WARN, "Install log [{}] is a link, not read", path);
        return {};
    }
    struct stat status {};
    // The checks use the opened descriptor, so they hold for the very file that is read even if
    // the path changes meanwhile. O_NONBLOCK lets the open of a FIFO return at once, and it is
    // then rejected here.
    const bool isFile = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (!isFile || (owner && status.st_uid != *owner)) {
        if (owner) VEL_LOG(WARN, "Install log [{}] is not a regular file of the installer's user, not read", path);
        ::close(fd);
        return {};
    }
    const size_t size = status.st_size > 0 ? static_cast<size_t>(status.st_size) : kLogTailBytes;
    // A log of 10000 bytes is read from offset 5904. The read can therefore begin in the middle of
    // a line, and the oldest line returned may be a fragment.
    const size_t wanted = std::min(size, kLogTailBytes);
    std::string bytes(wanted, '\0');
    size_t got = 0;
    const off_t from = static_cast<off_t>(size - wanted);
    while (got < wanted) {
        const ssize_t read = ::pread(fd, bytes.data() + got, wanted - got, from + static_cast<off_t>(got));
        if (read < 0 && errno == EINTR) continue;
        // End of file or an error ends the loop, and what was read so far is still used.
        if (read <= 0) break;
        got += static_cast<size_t>(read);
    }
    ::close(fd);
    bytes.resize(got);
    // In a UTF-16 log this leaves ASCII text as plain characters, which the searches can then
    // match.
    bytes.erase(std::remove(bytes.begin(), bytes.end(), '\0'), bytes.end());

    std::vector<std::string> taken;
    size_t end = bytes.size();
    // Walks backwards, with end just past the line being looked at. Empty lines and lines that
    // start with '*' are passed over without counting: "a\n\n*x\nb\n" with a count of 2 gives
    // "a\nb\n".
    while (taken.size() < count) {
        // When the text starts with a newline, end reaches 0; end - 1 would then wrap and the
        // search would start again from the back.
        const size_t newline = end == 0 ? std::string::npos : bytes.rfind('\n', end - 1);
        const size_t begin = newline == std::string::npos ? 0 : newline + 1;
        std::string line = bytes.substr(begin, end - begin);
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        if (!line.empty() && line.front() != '*') taken.push_back(std::move(line));
        if (newline == std::string::npos) break;
        end = newline;
    }
    std::string result;
    // The lines were gathered newest first and are put back in file order.
    for (auto line = taken.rbegin(); line != taken.rend(); ++line) result += *line + "\n";
    return result;
}

Results run(const Params& params, ModifyContentMonitor& monitor) {
    monitor.setProgress({ModifyContentFlowStep::RunTouchup, 0, 100});

    auto executable = executablePath(params);
    if (executable.isError()) {
        VEL_LOG(ERROR, "Touch-up executable [{}] is not a file inside [{}]", executable.peekErrorUnchecked(),
                params.installFolder);
        return makeError(makeTouchupError("touch-up executable outside install folder", std::string(),
                                          FinalizeErrorCode::InstallerExecutionError, 0, std::string()));
    }
    const std::string path = executable.unwrapUnchecked();

    const auto& touchup = params.touchupExecutable;
    // The general parameters are the fallback whenever the template for an update or repair is
    // empty. A language change uses the repair template.
    std::string templateText = touchup.parameters;
    if (params.modifyType == ModifyType::Update && !touchup.updateParameters.empty()) {
        templateText = touchup.updateParameters;
    } else if ((params.modifyType == ModifyType::Repair || params.modifyType == ModifyType::ChangeLanguage) &&
               !touchup.repairParameters.empty()) {
        templateText = touchup.repairParameters;
    }
    std::string arguments;
    try {
        // The template is only known at run time, so an unknown placeholder or a stray brace
        // throws and becomes an error here. The values go in before the text is split into words.
        arguments = fmt::format(fmt::runtime(templateText), fmt::arg("locale", params.locale),
                                fmt::arg("installLocation", params.installFolder));
    } catch (const fmt::format_error& error) {
        return makeError(makeTouchupError("Invalid installer arguments", error.what(),
                                          FinalizeErrorCode::InstallerExecutionError, 0, std::string()));
    }
    // Added after formatting, so braces in it are plain text, and before splitting, so it can
    // contribute several words.
    if (!params.touchupArgument.empty()) arguments += " " + params.touchupArgument;
    auto words = foundation::process::splitShellWords(arguments);
    if (words.isError()) {
        return makeError(makeTouchupError("Invalid installer arguments", words.peekErrorUnchecked(),
                                          FinalizeErrorCode::InstallerExecutionError, 0, std::string()));
    }
    // Searched in the complete argument text, touchupArgument included; it decides at the end
    // whether the bundle is registered.
    const bool isDlcInstall = arguments.find("pdlcinstall") != std::string::npos;

    std::string user = params.userName;
    if (user.empty()) {
        const auto desktopApp = setting<std::string>("app.DesktopAppExecutableName", std::string());
        if (!desktopApp.empty()) {
            // A failed lookup leaves the user empty, which the check below turns into an error.
            auto owner = foundation::process::getUserNameForExecutable(desktopApp);
            if (owner.isOk()) user = owner.unwrapUnchecked();
        }
    }
    // Never as root: the installer is the game's program.
    const UserAccount account = user.empty() ? UserAccount{} : lookUpUser(user);
    // The uid is compared as well as the name, because another account name can also map to uid 0.
    if (user.empty() || user == "root" || (account.found && account.uid == 0)) {
        if (!user.empty()) VEL_LOG(ERROR, "The touch-up installer is not run as [{}]", user);
        return makeError(makeTouchupError("Could not retrieve user name", std::string(),
                                          FinalizeErrorCode::InvalidInstallerHandle, 0, std::string()));
    }

    // Only the outcome matters here. A failure is recorded as a warning and the launch still goes
    // ahead.
    if (auto environment = PlatformUtils::getUserEnvironment(user); environment.isError()) {
        recordWarning(monitor, makeTouchupError("get user environment", environment.peekErrorUnchecked(),
                                                FinalizeErrorCode::InstallerExecutionError, 0, std::string()));
    }

    // With -n sudo fails instead of waiting for a password nobody could type. What follows the
    // path belongs to the installer and is passed as separate words.
    std::vector<std::string> command = {"-n", "-u", user, path};
    for (auto& word : words.unwrapUnchecked()) command.push_back(std::move(word));
    auto launched = foundation::process::launchCommand(kSudo, command);
    if (launched.isError()) {
        const foundation::process::LaunchError error = launched.unwrapErrorUnchecked();
        std::string installLogs;
        int64_t exitCode = 0;
        // The log is read only when the launch reported a nonzero code; otherwise installLogs
        // stays empty and the error carries no dependency details.
        if (error.code && *error.code != 0) {
            exitCode = *error.code;
            const std::string logPath =
                    fs::joinPath(fs::joinPath(PlatformUtils::getAmbrelDataPath(), "Logs"), "InstallLog.txt");
            std::optional<uid_t> owner;
            if (account.found) owner = account.uid;
            // The log's path gets a line of its own ahead of the text, so it cannot run into the
            // first log line that the parser examines.
            installLogs = "\n" + logPath + "\n" + getLastLinesFromLog(logPath, 10, owner);
        }
        VEL_LOG(ERROR, "Unable to start [{}] as user=[{}], error: [{}]", path, user, error.message);
        return makeError(makeTouchupError("Failed to launch installer process", error.message,
                                          FinalizeErrorCode::InstallerExecutionError, exitCode, installLogs));
    }

    if (!isDlcInstall) registerBundleFolder(params.installFolder);
    return makeOk();
}

// A failure is logged and not returned, so it does not undo the success of the step.
void registerBundleFolder(const std::string& installFolder) {
    if (auto registered = PlatformUtils::registerBundlePath(installFolder); registered.isError())
        VEL_LOG(ERROR, "Bundle register error. {}", registered.peekErrorUnchecked());
}

}  // namespace finalize
}  // namespace vel::components::contentInstall
