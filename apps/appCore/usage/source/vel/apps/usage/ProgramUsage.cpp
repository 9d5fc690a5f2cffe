/*
 * Formats a program's usage text and settles, before the program acts, whether its command line
 * lets it go on. The check walks argv once, sorts each argument into parameter or option, and
 * looks an option's name up among the value options, then the flags, then the help names. The
 * usage text is built only when that walk ends in help or a refusal. Nothing is kept between
 * calls, and the argument views point into argv rather than copying it.
 */
#include <vel/apps/usage/ProgramUsage.h>

#include <algorithm>
#include <iostream>
#include <utility>

namespace vel::apps::usage {
namespace {

// One or two leading dashes go, as the parser strips them.
std::string_view stripDashes(std::string_view argument) {
    // The size test keeps a bare "--" from becoming an empty name: it falls through and yields
    // "-". The last line needs a non-empty argument, which the caller ensures by passing only
    // those of two or more characters.
    if (argument.size() >= 3 && argument.substr(0, 2) == "--") return argument.substr(2);
    return argument.substr(1);
}

template <class Option>
bool declared(const std::vector<Option>& options, std::string_view name) {
    return std::any_of(options.begin(), options.end(), [name](const Option& option) {
        // The null test must come first, since comparing a string_view with a null pointer would
        // read through it.
        return std::any_of(option.names.begin(), option.names.end(),
                           [name](const char* alias) { return alias != nullptr && name == alias; });
    });
}

}  // namespace

std::string usageText(const ProgramUsage& usage) {
    std::string text = "usage: " + std::string(usage.program);
    if (!usage.synopsis.empty()) text += " " + std::string(usage.synopsis);
    text += "\n";
    if (!usage.summary.empty()) text += std::string(usage.summary) + "\n";
    std::vector<std::pair<std::string, std::string_view>> lines;
    for (const OptionHelp& option : usage.options) {
        std::string head = "  --" + std::string(option.name);
        if (!option.valueHint.empty()) head += " <" + std::string(option.valueHint) + ">";
        lines.emplace_back(std::move(head), option.help);
    }
    lines.emplace_back("  --help", "prints this text and does nothing else");
    // Width is the longest head, so the subtraction below cannot wrap. With "  --port <n>" (12) as
    // the longest, "  --help" (8) gets 12 - 8 + 2 = 6 spaces.
    size_t width = 0;
    for (const auto& line : lines) width = std::max(width, line.first.size());
    text += "Options (one or two dashes; a value after '=' or as the next argument):\n";
    for (const auto& [head, help] : lines)
        text += head + std::string(width - head.size() + 2, ' ') + std::string(help) + "\n";
    if (!usage.notes.empty()) text += std::string(usage.notes) + "\n";
    return text;
}

bool isHelpName(std::string_view name) { return name == "help" || name == "h"; }

std::optional<int> checkCommandLine(int argc, const char* const* argv, const ProgramUsage& usage,
                                    const std::vector<vel::foundation::FlagOption>& flags,
                                    const std::vector<vel::foundation::ValueOption>& values, std::ostream& out,
                                    std::ostream& err) {
    size_t parameters = 0;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        const std::string_view argument(argv[i]);
        // An empty argument and a lone "-" count as parameters.
        if (argument.size() < 2 || argument[0] != '-') {
            ++parameters;
            if (parameters <= usage.parameters && (usage.takesParameter == nullptr || usage.takesParameter(argument)))
                continue;
            err << usage.program << ": unexpected argument [" << argument << "]\n" << usageText(usage) << std::flush;
            return kExitUsage;
        }
        const std::string_view stripped = stripDashes(argument);
        const size_t equals = stripped.find('=');
        // Without '=', equals is npos and substr keeps the whole text; "port=80" gives "port".
        const std::string_view name = stripped.substr(0, equals);
        if (declared(values, name)) {
            // The next argument is the value whatever it looks like.
            if (equals == std::string_view::npos) ++i;
            continue;
        }
        if (declared(flags, name)) continue;
        // "--help=x" is no help request and ends as an unknown option.
        if (isHelpName(name) && equals == std::string_view::npos) {
            out << usageText(usage) << std::flush;
            return kExitHelp;
        }
        err << usage.program << ": unknown option [" << argument << "]\n" << usageText(usage) << std::flush;
        return kExitUsage;
    }
    // Also reached when a value option comes last, as the skip then moves i past argc.
    return std::nullopt;
}

std::optional<int> checkCommandLine(int argc, const char* const* argv, const ProgramUsage& usage,
                                    const std::vector<vel::foundation::FlagOption>& flags,
                                    const std::vector<vel::foundation::ValueOption>& values) {
    return checkCommandLine(argc, argv, usage, flags, values, std::cout, std::cerr);
}

}  // namespace vel::apps::usage
