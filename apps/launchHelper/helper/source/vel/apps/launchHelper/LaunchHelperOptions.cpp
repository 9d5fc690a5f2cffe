#include <vel/apps/launchHelper/LaunchHelperOptions.h>

#include <vel/apps/appConfig/AppConfigUtil.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/services/settings/Mode.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace vel::apps {

namespace {

using vel::config::ConfigScope;

constexpr const char kRedacted[] = "<redacted>";
// Options whose whole value is a credential.
constexpr std::array<std::string_view, 2> kSecretOptions{"authCode", "cookieIniValues"};
// Settings of a request's query that carry credentials.
constexpr std::array<std::string_view, 3> kSecretSettings{"authCode", "platformToken", "AUTH_PASSWORD"};

void setFlag(vel::config::ConfigSystem& config, const char* key) { config.set<bool>(key, true, ConfigScope::App); }

// The one parameter the helper takes: a request, a URL ("<scheme>:...", the scheme by RFC 3986).
bool isRequestUrl(std::string_view parameter) {
    const size_t colon = parameter.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(parameter[0])) return false;
    for (const char c : parameter.substr(1, colon - 1)) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// The option's name without its dashes and value, or empty when the argument is no option.
std::string_view optionName(std::string_view argument) {
    if (argument.size() < 2 || argument[0] != '-') return {};
    argument.remove_prefix(argument[1] == '-' ? 2 : 1);
    return argument.substr(0, argument.find('='));
}

bool isSecretOption(std::string_view name) {
    for (std::string_view secret : kSecretOptions)
        if (name == secret) return true;
    return false;
}

// Every "<setting>=<value>" after '?' or '&' whose setting is a credential gets its value
// replaced, up to the next '&' or '#'.
std::string redactSettings(std::string_view text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t separator = text.find_first_of("?&", at);
        if (separator == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, separator + 1 - at));
        const size_t start = separator + 1;
        size_t end = text.find_first_of("&#", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view setting = text.substr(start, end - start);
        const size_t equals = setting.find('=');
        bool secret = false;
        if (equals != std::string_view::npos)
            for (std::string_view key : kSecretSettings)
                secret = secret || vel::foundation::equalsIgnoreCase(setting.substr(0, equals), key);
        if (secret) {
            out.append(setting.substr(0, equals + 1));
            out.append(kRedacted);
        } else {
            out.append(setting);
        }
        at = end;
    }
    return out;
}

}  // namespace

std::vector<vel::foundation::FlagOption> launchHelperFlagOptions() {
    return {{{"runbgsasexe"}},    {{"noclient"}},   {{"restartBgs"}}, {{"userAccepted"}},
            {{"clearUserCache"}}, {{"ktcuNoSkip"}}, {{"recovery"}},   {{"silent"}},
            {{"silentOs"}},       {{"minimized"}},  {{"ITD"}}};
}

std::vector<vel::foundation::ValueOption> launchHelperValueOptions() {
    return {
            {{"authCode"}, "The authorization code for logging in automatically.", "5068"},
            {{"cookieIniValues"}, "Force rememberMe by creating Cookie.ini", " "},
            {{"launchHelperArgument"}, "Launch Helper Parameter", " "},
            {{"mode"}, "Application mode (e.g. tamber)", "mode"},
            {{"SetupConfig"}, "ITD Setup Parameter", " "},
            {{"contentIds"}, "ITD contentIds Parameter", " "},
            {{"contentLocation"}, "ITD contentLocation Parameter", " "},
            {{"gameSdkPort"}, "Game SDK Port", "3216"},
            {{"PemxPort"}, "Game SDK Port - Ambrel SDK port", "3216"},
            {{"ls"}, "The launch source for the application.", "ls"},
    };
}

void launchHelperCommandLineOptions(std::vector<vel::foundation::FlagOption>& flags,
                                    std::vector<vel::foundation::ValueOption>& values) {
    flags = launchHelperFlagOptions();
    values = launchHelperValueOptions();
    AppConfigUtil::addCommonCommandLineOptions(flags, values);
}

const usage::ProgramUsage& launchHelperUsage() {
    static const usage::ProgramUsage kUsage{
            "QuarnLaunchHelper",
            "[options] [request URL]",
            "The launch helper: starts the background service when none runs, checks for a client update, shows the\n"
            "splash and starts the desktop client; -noclient only starts (or with -restartBgs restarts) the service.\n"
            "It shows windows and needs a display, but for -noclient.",
            {{"runbgsasexe", "", "start the background service as a plain program, not as the system's service"},
             {"noclient", "", "do not run the main flow: only start or restart the background service"},
             {"restartBgs", "", "restart the background service instead of only starting it"},
             {"userAccepted", "", "count as the user's consent to download a client update"},
             {"clearUserCache", "", "clear the per-user browser cache at start-up"},
             {"ktcuNoSkip", "", "do not skip the client-update check"},
             {"recovery", "", "run the recovery flow instead of the main flow"},
             {"silent", "", "silent start"},
             {"silentOs", "", "silent start asked for by the operating system"},
             {"minimized", "", "the same as --silent"},
             {"ITD", "", "an install-through-disk launch (with --SetupConfig, --contentIds, --contentLocation)"},
             {"authCode", "code", "the authorization code for logging in automatically"},
             {"cookieIniValues", "values", "developer machines only: force rememberMe by creating Cookie.ini"},
             {"launchHelperArgument", "url", "a launch request (a URL) handed to the helper"},
             {"mode", "mode", "application mode (e.g. tamber)"},
             {"SetupConfig", "value", "ITD setup parameter"},
             {"contentIds", "ids", "ITD content ids"},
             {"contentLocation", "folder", "ITD content location"},
             {"gameSdkPort", "port", "the game SDK's port"},
             {"PemxPort", "port", "the game SDK's port (Ambrel SDK), when --gameSdkPort is not given"},
             {"ls", "source", "the launch source"},
             {"enableMultipleInstances", "", "developer machines only: run beside other instances under a profile"},
             {"Ambrel_MultipleInstances", "", "the same as --enableMultipleInstances"},
             {"profile", "name", "the user profile for multi instances"}},
            "A request URL (<scheme>:...) is the one parameter it takes, as --launchHelperArgument.\n"
            "Only one launch helper runs per user: a second start brings the first to the front.",
            1,
            isRequestUrl};
    return kUsage;
}

void registerLaunchHelperCommandLineOptions(vel::foundation::CommandLineParser& parser) {
    std::vector<vel::foundation::FlagOption> flags;
    std::vector<vel::foundation::ValueOption> values;
    launchHelperCommandLineOptions(flags, values);
    parser.parseCommandLineOptions(flags, values);
}

void applyLaunchHelperCommandLineOptions(const vel::foundation::CommandLineParser& parser,
                                         vel::config::ConfigSystem& config) {
    if (vel::gDeveloperMode.load() && config.get<bool>("app.multipleInstances", false)) {
        setFlag(config, "app.runBgsAsExe");
        setFlag(config, "qa.disableGameUpdates");
    }
    std::string value;
    if (parser.tryGetCommandOptionValue("ls", value)) {
        config.set<std::string>("cmd.launchSource", value, ConfigScope::App);
    }
    if (parser.tryGetCommandOptionValue("mode", value) && vel::foundation::equalsIgnoreCase(value, "tamber")) {
        vel::services::settings::setTamberMode();
    }
    if (parser.isCommandOptionSet("runbgsasexe")) setFlag(config, "app.runBgsAsExe");
    if (parser.isCommandOptionSet("noclient")) setFlag(config, "app.noclient");
    if (parser.isCommandOptionSet("silentOs")) {
        setFlag(config, "app.silentStartOs.inProgress");
    } else if (parser.isCommandOptionSet("silent") || parser.isCommandOptionSet("minimized")) {
        setFlag(config, "app.silentStart.inProgress");
    }
    // A given "gameSdkPort" wins, even when its value is 0.
    int64_t port = 0;
    if (parser.isCommandOptionSet("gameSdkPort")) {
        port = parser.getCommandLineArgAsInteger("gameSdkPort");
    } else if (parser.isCommandOptionSet("PemxPort")) {
        port = parser.getCommandLineArgAsInteger("PemxPort");
    } else {
        return;
    }
    if (port == 0) return;
    config.set<int64_t>("app.gameSdkPort", port, ConfigScope::App);
}

std::string redactedCommandLine(int argc, char** argv) {
    std::string line;
    bool nextIsSecret = false;
    for (int i = 0; i < argc; ++i) {
        const std::string_view argument = argv[i] != nullptr ? argv[i] : "";
        if (argument.empty()) continue;
        std::string shown;
        if (nextIsSecret) {
            shown = kRedacted;
            nextIsSecret = false;
        } else if (i > 0 && isSecretOption(optionName(argument))) {
            const size_t equals = argument.find('=');
            if (equals == std::string_view::npos) {
                shown = std::string(argument);
                nextIsSecret = true;  // the value is the next argument
            } else {
                shown = std::string(argument.substr(0, equals + 1)) + kRedacted;
            }
        } else {
            shown = redactSettings(argument);
        }
        if (!line.empty()) line += ' ';
        line += shown;
    }
    return line;
}

}  // namespace vel::apps
