// The first look at a command line: help, unknown options and what the program goes on with,
// beside the parser every program then uses, which must see the same options as known.

#include <vel/apps/usage/ProgramUsage.h>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vel::apps::usage::checkCommandLine;
using vel::apps::usage::ProgramUsage;

// The last value lets two parameters through, so {"one", "two", "three"} fails at "three"; with no
// takesParameter set, any word will do. The alias is not listed here although "-alias" is expected
// to pass: the known options come from the lists given to the check, not from this text.
const ProgramUsage kUsage{"prog",         "[--flag] [--value <v>]",
                          "Does things.", {{"flag", "", "a flag"}, {"value", "v", "a value"}},
                          "Notes.",       2};

// An empty exit means the program goes on; 0 stands for help printed, 2 for a refused argument.
struct Checked {
    std::optional<int> exit;
    std::string out;
    std::string err;
};

// The argv entries point into the caller's strings, which must outlive the call. The flag and
// value lists have to stay equal to those in unrecognisedByParser, or the two would be compared on
// different options.
Checked check(const std::vector<std::string>& arguments, const ProgramUsage& usage = kUsage) {
    std::vector<const char*> argv{"prog"};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    std::vector<vel::foundation::FlagOption> flags{{{"flag", "alias"}}};
    std::vector<vel::foundation::ValueOption> values{{{"value"}, "a value", "v"}};
    std::ostringstream out, err;
    Checked checked;
    // The count includes "prog", so the arguments proper begin at index 1.
    checked.exit = checkCommandLine(static_cast<int>(argv.size()), argv.data(), usage, flags, values, out, err);
    checked.out = out.str();
    checked.err = err.str();
    return checked;
}

// How many options the parser itself leaves unrecognised.
size_t unrecognisedByParser(const std::vector<std::string>& arguments) {
    // The parser wants writable char pointers, hence the copies. All strings are in place before
    // the first pointer is taken, since a growing vector would move them and leave the pointers
    // dangling.
    std::vector<std::string> owned{"prog"};
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : owned) argv.push_back(argument.data());
    vel::foundation::CommandLineParser parser(static_cast<int>(argv.size()), argv.data());
    std::vector<vel::foundation::FlagOption> flags{{{"flag", "alias"}}};
    std::vector<vel::foundation::ValueOption> values{{{"value"}, "a value", "v"}};
    parser.parseCommandLineOptions(flags, values);
    // What remains after parsing holds plain parameters as well as unknown options; taking the
    // parameters off leaves the options.
    return parser.getRemainingArguments().first - parser.getUnconsumedParameters().size();
}

// Arguments are judged from left to right and the first decisive one wins: "--flag --help --bogus"
// gives 0, while "-bogus=1 --help" gives 2.
TEST(ProgramUsage, HelpAndUnknownOptionsEndTheStartAndTheRestGoesOn) {
    const struct {
        std::vector<std::string> arguments;
        std::optional<int> exit;
        // Quoted as typed, with its dashes and any "=value"; empty where no error is expected.
        std::string unknown;  // the argument the error line names
    } kCases[] = {
            {{}, std::nullopt, ""},
            {{"--flag", "-alias", "--value", "x", "-value=y", "parameter", "-"}, std::nullopt, ""},
            // A value option takes the next argument whatever it looks like.
            {{"--value", "--help"}, std::nullopt, ""},
            {{"--value", "--bogus"}, std::nullopt, ""},
            {{"--help"}, 0, ""},
            {{"-help"}, 0, ""},
            {{"-h"}, 0, ""},
            {{"--flag", "--help", "--bogus"}, 0, ""},
            {{"--bogus"}, 2, "--bogus"},
            {{"-bogus=1", "--help"}, 2, "-bogus=1"},
            {{"--help=yes"}, 2, "--help=yes"},
            {{"---flag"}, 2, "---flag"},
            {{"--Flag"}, 2, "--Flag"},
    };
    for (const auto& c : kCases) {
        std::string label;
        for (const auto& argument : c.arguments) label += argument + " ";
        SCOPED_TRACE(label);
        const Checked checked = check(c.arguments);
        EXPECT_EQ(checked.exit, c.exit);
        // An empty optional equals neither 0 nor 2, so the cases that go on reach the last branch.
        if (c.exit == 0) {
            EXPECT_EQ(checked.out, vel::apps::usage::usageText(kUsage));
            EXPECT_EQ(checked.err, "");
        } else if (c.exit == 2) {
            EXPECT_EQ(checked.out, "");
            EXPECT_EQ(checked.err, "prog: unknown option [" + c.unknown + "]\n" + vel::apps::usage::usageText(kUsage));
        } else {
            EXPECT_EQ(checked.out + checked.err, "");
            // What the check lets through, the parser knows.
            EXPECT_EQ(unrecognisedByParser(c.arguments), 0u);
        }
        // The reverse direction: an option refused here must be unknown to the parser too. Help is
        // left out, as it ends the start before the parser matters.
        if (c.exit == 2) {
            EXPECT_GT(unrecognisedByParser(c.arguments), 0u);
        }
    }
}

// A program takes the parameters its usage names, as many and of the kind it says; a stray word is
// refused like an unknown option, in the order the arguments come.
TEST(ProgramUsage, AParameterItDoesNotTakeEndsTheStart) {
    ProgramUsage none = kUsage;
    none.parameters = 0;
    ProgramUsage url = kUsage;
    url.parameters = 1;
    url.takesParameter = [](std::string_view parameter) { return parameter.rfind("scheme:", 0) == 0; };
    const struct {
        const ProgramUsage* usage;
        std::vector<std::string> arguments;
        std::optional<int> exit;
        std::string unexpected;
    } kCases[] = {
            {&none, {"bogusword"}, 2, "bogusword"},
            {&none, {"--flag", "-"}, 2, "-"},
            {&none, {"--value", "v", "word"}, 2, "word"},
            // A value option's value is no parameter.
            {&none, {"--value", "word"}, std::nullopt, ""},
            {&none, {"word", "--help"}, 2, "word"},
            {&none, {"--help", "word"}, 0, ""},
            {&none, {"word", "--bogus"}, 2, "word"},
            {&kUsage, {"one", "two", "three"}, 2, "three"},
            {&url, {"scheme://x"}, std::nullopt, ""},
            {&url, {"bogusword"}, 2, "bogusword"},
            {&url, {"scheme://x", "scheme://y"}, 2, "scheme://y"},
    };
    for (const auto& c : kCases) {
        std::string label;
        for (const auto& argument : c.arguments) label += argument + " ";
        SCOPED_TRACE(label);
        const Checked checked = check(c.arguments, *c.usage);
        EXPECT_EQ(checked.exit, c.exit);
        // For the help case only the exit value is compared; its text is covered by the test
        // above.
        if (c.exit == 2) {
            EXPECT_EQ(checked.out, "");
            EXPECT_EQ(checked.err,
                      "prog: unexpected argument [" + c.unexpected + "]\n" + vel::apps::usage::usageText(*c.usage));
        } else if (!c.exit) {
            EXPECT_EQ(checked.out + checked.err, "");
        }
    }
}

TEST(ProgramUsage, TheTextListsEveryOptionAndHelp) {
    // Descriptions line up two spaces after the longest option: "--value <v>" has 11 characters,
    // so "--flag" with 6 gets 7 spaces. The --help line is added by usageText, as kUsage does not
    // list it.
    EXPECT_EQ(vel::apps::usage::usageText(kUsage),
              "usage: prog [--flag] [--value <v>]\n"
              "Does things.\n"
              "Options (one or two dashes; a value after '=' or as the next argument):\n"
              "  --flag       a flag\n"
              "  --value <v>  a value\n"
              "  --help       prints this text and does nothing else\n"
              "Notes.\n");
}

}  // namespace
