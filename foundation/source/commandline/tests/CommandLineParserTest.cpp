#include <vel/foundation/commandline/CommandLineParser.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vel::foundation;
using vel::foundation::testing::AssertRecorder;

// A parser over "prog" and the arguments, knowing the flags "silent"
// (alias "s") and "runasexe" and the value options "profile" (alias "p")
// and "port".
struct Parsed {
    explicit Parsed(std::vector<std::string> arguments) : args(std::move(arguments)) {
        args.insert(args.begin(), "prog");
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        parser.emplace(static_cast<int>(argv.size()), argv.data());
        std::vector<FlagOption> flags = {{{"silent", "s"}}, {{"runasexe"}}};
        std::vector<ValueOption> values = {{{"profile", "p"}, "the profile", "name"}, {{"port"}, "a port", "3216"}};
        parser->parseCommandLineOptions(flags, values);
    }

    std::optional<std::string> value(const char* name) const {
        std::string v;
        return parser->tryGetCommandOptionValue(name, v) ? std::optional<std::string>(v) : std::nullopt;
    }

    std::vector<std::string> remaining() const {
        const auto [count, array] = parser->getRemainingArguments();
        return std::vector<std::string>(array, array + count);
    }

    std::vector<std::string> args;
    std::vector<char*> argv;
    std::optional<CommandLineParser> parser;
};

TEST(CommandLineParser, Grammar) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> profile;  // the value tryGetCommandOptionValue answers
        bool profileSet;
        bool silentSet;
        std::vector<std::string> remaining;  // unrecognised options, then parameters
    };
    const Case cases[] = {
            {{"-profile=a"}, "a", true, false, {}},
            {{"--profile=a"}, "a", true, false, {}},
            {{"--profile", "a"}, "a", true, false, {}},
            {{"-p", "a"}, "a", true, false, {}},
            {{"--profile="}, "", true, false, {}},
            {{"--profile"}, std::nullopt, true, false, {}},
            {{"--profile", "--silent"}, "--silent", true, false, {}},
            {{"--profile=a", "-p", "b"}, "b", true, false, {}},
            {{"--silent=1"}, std::nullopt, false, true, {}},
            {{"-s"}, std::nullopt, false, true, {}},
            {{"--foo=bar", "x", "---x"}, std::nullopt, false, false, {"foo=bar", "-x", "x"}},
            {{"-", "", "--"}, std::nullopt, false, false, {"-", "-"}},
            {{"-RunAsExe", "-Silent"}, std::nullopt, false, false, {"RunAsExe", "Silent"}},
            {{"a", "--silent", "b=1"}, std::nullopt, false, true, {"a", "b=1"}},
            {{"p1", "--unknown", "p2", "-profile", "v"}, "v", true, false, {"unknown", "p1", "p2"}},
    };
    for (const Case& c : cases) {
        AssertRecorder recorder;
        const Parsed p(c.args);
        std::string where;
        for (const auto& a : c.args) {
            where += "[" + a + "]";
        }
        EXPECT_EQ(p.value("profile"), c.profile) << where;
        EXPECT_EQ(p.value("p"), c.profile) << where;
        EXPECT_EQ(p.parser->isCommandOptionSet("profile"), c.profileSet) << where;
        EXPECT_EQ(p.parser->isCommandOptionSet("s"), c.silentSet) << where;
        EXPECT_FALSE(p.parser->isCommandOptionSet("runasexe")) << where;
        EXPECT_EQ(p.remaining(), c.remaining) << where;
        EXPECT_TRUE(recorder.reports().empty()) << where;
    }
}

TEST(CommandLineParser, ValuesIntegersAndParameters) {
    AssertRecorder recorder;
    Parsed p({"--profile=a", "", "--port", "12abc", "-p", "b", "quarn2://launch?x=1", "offerIds=5", "Cmd=go", "plain"});
    std::vector<std::string> values = {"kept"};
    EXPECT_TRUE(p.parser->tryGetCommandOptionValues("p", values));
    EXPECT_EQ(values, (std::vector<std::string>{"kept", "a", "b"}));
    EXPECT_EQ(p.parser->getCommandLineArgAsInteger("port"), 12);
    EXPECT_EQ(p.parser->getCommandLine(0),
              "prog --profile=a --port 12abc -p b quarn2://launch?x=1 offerIds=5 Cmd=go plain");
    EXPECT_EQ(p.parser->getCommandLine(9), "Cmd=go plain");
    EXPECT_EQ(p.parser->getCommandLine(11), "");
    EXPECT_EQ(p.parser->getCommandLine(-1), "");
    EXPECT_EQ(p.parser->getCommandLineParam(0), "prog");
    EXPECT_EQ(p.parser->getCommandLineParam(2), "");
    EXPECT_TRUE(recorder.reports().empty());

    std::vector<std::string> first = {"quarn2://launch?x=1"};
    p.parser->markParametersConsumed(first);
    EXPECT_EQ(p.parser->getUnconsumedParameters(), (std::vector<std::string>{"offerIds=5", "Cmd=go", "plain"}));
    std::vector<std::string> keys = {"cmd"};
    EXPECT_EQ(p.parser->buildParameterQuery(7, keys), "quarn2://launch?x=1&Cmd=go");
    std::vector<std::string> none;
    EXPECT_EQ(p.parser->buildParameterQuery(7, none), "quarn2://launch?x=1&offerIds=5&Cmd=go");

    Parsed amp({"a=1&", "b=2"});
    EXPECT_EQ(amp.parser->buildParameterQuery(1, none), "a=1&a=1&b=2");
}

TEST(CommandLineParser, MisuseIsReported) {
    AssertRecorder recorder;
    Parsed p({"--port", "abc", "--profile"});
    EXPECT_EQ(p.parser->getCommandLineArgAsInteger("port"), 0);
    EXPECT_TRUE(recorder.reports().empty());
    for (const char* name : {"profile", "missing"}) {
        EXPECT_EQ(p.parser->getCommandLineArgAsInteger(name), 0);
    }
    for (int index : {-1, 4}) {
        EXPECT_EQ(p.parser->getCommandLineParam(index), "");
    }
    std::string value;
    std::vector<std::string> values;
    EXPECT_FALSE(p.parser->isCommandOptionSet(nullptr));
    EXPECT_FALSE(p.parser->tryGetCommandOptionValue(nullptr, value));
    EXPECT_FALSE(p.parser->tryGetCommandOptionValues(nullptr, values));
    const auto reports = recorder.reports();
    ASSERT_EQ(reports.size(), 7u);
    EXPECT_EQ(reports[0].message, "Error reading command line argument `profile`");
    EXPECT_EQ(reports[0].condition, "found");
    EXPECT_EQ(reports[1].message, "Error reading command line argument `missing`");
    EXPECT_EQ(reports[2].condition, "isValidIndex");
    EXPECT_EQ(reports[3].condition, "isValidIndex");
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].level, AssertLevel::Error) << i;
    }
    EXPECT_EQ(reports[4].condition, "name");
    EXPECT_EQ(reports[4].function, "isCommandOptionSet");
    EXPECT_EQ(reports[6].function, "tryGetCommandOptionValues");

    // Moving leaves the answers with the new owner.
    CommandLineParser moved(std::move(*p.parser));
    EXPECT_TRUE(moved.isCommandOptionSet("port"));
}

}  // namespace
