#include <vel/foundation/process/ProcessUtils.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace process = vel::foundation::process;
using Words = std::vector<std::string>;

TEST(ShellWords, SplitLikeTheShellWithoutExpansion) {
    struct Case {
        std::string text;
        Words words;
    };
    const std::vector<Case> cases = {
            {"", {}},
            {"  \t ", {}},
            {"-a en_US -x", {"-a", "en_US", "-x"}},
            {R"("a b" 'c d' e\ f)", {"a b", "c d", "e f"}},
            {R"($HOME `id` * ~ a;b |c)", {"$HOME", "`id`", "*", "~", "a;b", "|c"}},
            {R"(x"y"'z'w)", {"xyzw"}},
            {R"('' "")", {"", ""}},
            {R"("\$ \` \" \\ \n")", {R"($ ` " \ \n)"}},
            {R"('a\b"c')", {R"(a\b"c)"}},
            {R"(\'\")", {R"('")"}},
            {"a\\\nb", {"ab"}},
    };
    for (const auto& c : cases) {
        auto words = process::splitShellWords(c.text);
        ASSERT_TRUE(words.isOk()) << c.text;
        EXPECT_EQ(words.unwrapUnchecked(), c.words) << c.text;
    }
    for (const std::string bad : {"'open", "\"open", "a\\", "\"a\\\""}) {
        EXPECT_TRUE(process::splitShellWords(bad).isError()) << bad;
    }
}

TEST(ShellWords, AgreeWithTheShell) {
    // The shell's own split of the same words, each printed on a line of its own.
    const std::string text = R"(one "two three" 'four "five"' six\ seven "a\"b" 'c\d' e"f"g)";
    auto words = process::splitShellWords(text);
    ASSERT_TRUE(words.isOk());
    auto shell = process::launchCommand("/bin/sh", {"-c", "for w in " + text + "; do printf '%s|' \"$w\"; done"});
    ASSERT_TRUE(shell.isOk());
    std::string joined;
    for (const auto& word : words.unwrapUnchecked()) joined += word + "|";
    EXPECT_EQ(shell.unwrapUnchecked(), joined);
}

TEST(LaunchCommand, OutcomesOfARun) {
    auto ok = process::launchCommand("/bin/sh", {"-c", "echo out; echo err >&2", "ignored"});
    ASSERT_TRUE(ok.isOk());
    EXPECT_EQ(ok.unwrapUnchecked(), "out\nerr");

    // Standard error joined, the last 256 bytes kept and trimmed.
    auto failed = process::launchCommand(
            "/bin/sh",
            {"-c", "i=0; while [ $i -lt 100 ]; do echo \"line $i\"; i=$((i+1)); done; echo ' last ' >&2; exit 3"});
    ASSERT_TRUE(failed.isError());
    const auto error = failed.unwrapErrorUnchecked();
    EXPECT_EQ(error.code, 3);
    EXPECT_LE(error.message.size(), 256u);
    EXPECT_TRUE(error.message.ends_with("line 99\n last")) << error.message;

    // No shell: the words reach the program as they are.
    auto literal = process::launchCommand("/bin/echo", {"$HOME", "*", "a b"});
    ASSERT_TRUE(literal.isOk());
    EXPECT_EQ(literal.unwrapUnchecked(), "$HOME * a b");

    auto killed = process::launchCommand("/bin/sh", {"-c", "kill -KILL $$"});
    ASSERT_TRUE(killed.isError());
    const auto signalled = killed.unwrapErrorUnchecked();
    EXPECT_EQ(signalled.message, "Abnormal process exit");
    EXPECT_FALSE(signalled.code);

    auto missing = process::launchCommand("/nonexistent/program", {});
    ASSERT_TRUE(missing.isError());
    const auto notStarted = missing.unwrapErrorUnchecked();
    EXPECT_EQ(notStarted.message, "Could not start [/nonexistent/program]: No such file or directory");
    EXPECT_FALSE(notStarted.code);

    // Standard input is /dev/null: a program that reads it ends at once.
    auto input = process::launchCommand("/bin/cat", {});
    ASSERT_TRUE(input.isOk());
    EXPECT_EQ(input.unwrapUnchecked(), "");
}

}  // namespace
