/*
 * Checks the command builders and the unit files against exact strings, the real shell and, where
 * present, systemd itself. The tool table is shared by the whole process, so the test that
 * replaces it also resets it. Unit files are created in temporary folders, and the generated
 * service commands are compared as text, not run.
 */
#include <vel/platform/launchd/JobFile.h>
#include <vel/platform/launchd/Tools.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace vel::platform;
using namespace vel::platform::launchd;

// Whatever the value holds, the real shell reads it back as one word, unchanged.
TEST(ShellQuoting, EveryValueIsOneWordOfTheRealShell) {
    // Empty text, quotes, expansions, a line break, a glob, a leading dash and a comment sign:
    // each would be dropped, split or changed if it reached the shell bare.
    const std::vector<std::string> values = {"",           "plain",          "a b",        "it's",    "''",
                                             "$(touch x)", "`id`; rm -rf /", "a\nb",       "\\'\\",   "-n",
                                             "*",          "tab\there",      "\"quoted\"", "#comment"};
    for (const std::string& value : values) {
        // The closing "end" word exposes a wrong word count. An unquoted a b would print
        // "a|bend|", because printf reuses its format, and a lost empty value would print "end|"
        // instead of "|end".
        const auto result = Quarn::Test::RunCommand({"/bin/sh", "-c", "printf '%s|%s' " + shellQuote(value) + " end"});
        ASSERT_TRUE(result.ok()) << value;
        EXPECT_EQ(result.out, value + "|end") << value;
    }
}

TEST(ToolTable, ReplacedAndResetForEveryCommand) {
    ToolTable table;
    table.systemctl = "/x y/systemctl";
    table.install = "/x y/install";
    // Only EXPECT is used from here to resetTools: an ASSERT that failed would return early and
    // leave the replaced table to later tests.
    setTools(table);
    // The tool path has a blank and the unit a quote, so both need their quoting.
    EXPECT_EQ(enableCommand("it's.service"), "'/x y/systemctl' enable -- 'it'\\''s.service'");
    EXPECT_EQ(bootstrapCommand("a.service"), "'/x y/systemctl' daemon-reload && '/x y/systemctl' start -- 'a.service'");
    EXPECT_EQ(installCommand("/t/a", "/d/b", "root"), "'/x y/install' -T -m 0644 -o 'root' -- '/t/a' '/d/b'");
    resetTools();
    EXPECT_EQ(tools().systemctl, "/usr/bin/systemctl");
    EXPECT_EQ(killCommand(42), "'/usr/bin/kill' 42");
}

TEST(ToolTable, UserManagerOnlyForADigitUserIdOfAKnownUser) {
    std::string error;
    const auto root = userDisableCommand("0", "a.service", error);
    ASSERT_TRUE(root) << error;
    // Relies on the account with id 0 being called root, as do the cases of the next test.
    EXPECT_NE(root->find("--user '--machine=root@' disable -- 'a.service'"), std::string::npos) << *root;
    // The last two fail for different reasons: 12345678901 has eleven digits and is stopped by
    // length, 4294967296 has ten but is one past the 32-bit range.
    for (const char* bad : {"", "0;id", "-1", " 0", "12345678901", "4294967296"}) {
        EXPECT_FALSE(userDisableCommand(bad, "a.service", error)) << bad;
        EXPECT_NE(error.find("invalid user id"), std::string::npos) << bad;
    }
}

TEST(ToolTable, EveryUserManagerVerbTakesTheSameUserIdRuleAndQuotesEachValue) {
    using Builder = std::optional<std::string> (*)(std::string_view, std::string_view, std::string&);
    // The expected text assumes the default tool table.
    const std::string manager = "'/usr/bin/systemctl' --user '--machine=root@'";
    const std::vector<std::pair<Builder, std::string>> cases = {
            {&userEnableCommand, manager + " enable -- 'it'\\''s.service'"},
            {&userStopCommand, manager + " stop -- 'it'\\''s.service'"},
            {&userDisableCommand, manager + " disable -- 'it'\\''s.service'"},
            {&userBootstrapCommand, manager + " daemon-reload && " + manager + " start -- 'it'\\''s.service'"},
    };
    // The four functions share one signature, so a single loop holds them all to the same rule.
    for (const auto& [build, expected] : cases) {
        std::string error;
        const auto command = build("0", "it's.service", error);
        ASSERT_TRUE(command) << error;
        EXPECT_EQ(*command, expected);
        for (const char* bad : {"", "0;id", " 0", "4294967296"}) {
            EXPECT_FALSE(build(bad, "a.service", error)) << bad;
            EXPECT_NE(error.find("invalid user id"), std::string::npos) << bad;
        }
        // 4000000000 fits in 32 bits, so it passes the digit and range checks and fails only at
        // the account lookup. The test needs a machine without such a user.
        EXPECT_FALSE(build("4000000000", "a.service", error));
        EXPECT_EQ(error, "no user with id 4000000000");
    }
}

// Uses every key that has a unit form, so a key changed on one side only, in the writer or the
// reader, breaks the comparison.
TEST(JobFiles, ValuesReadBackAsWritten) {
    plist::Dictionary values;
    values["KeepAlive"] = false;
    // The '%' is written as "100%%" and must come back single.
    values["Label"] = std::string("com.quarn.app.backgroundAgent 100%");
    // The blank needs the quotes, $HOME must stay as written, and "%i" would be a specifier unless
    // doubled.
    values["Program"] = std::string("/opt/a b/c$HOME%i");
    values["ProgramVersion"] = std::string("1.2.3");
    values["RunAtLoad"] = true;
    values["MachServices"] = plist::Dictionary{{"com.quarn.one", true}, {"com.quarn.two", true}};
    std::string text, error;
    ASSERT_TRUE(formatJobFile(values, JobDomain::User, text, error)) << error;
    EXPECT_NE(text.find("WantedBy=default.target"), std::string::npos) << text;
    EXPECT_NE(text.find("Restart=no"), std::string::npos) << text;
    EXPECT_NE(text.find("X-MachServices=com.quarn.one com.quarn.two\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Environment=\"QUARN_MACH_SERVICES=com.quarn.one com.quarn.two\"\n"), std::string::npos)
            << text;
    const auto read = parseJobFile(text);
    ASSERT_TRUE(read);
    // Compares the whole dictionary, so a key too many fails as well as a key missing.
    EXPECT_EQ(*read, values);

    // The same values and the same string again: the text is replaced, not appended to, and only
    // the install target depends on the domain.
    ASSERT_TRUE(formatJobFile(values, JobDomain::System, text, error)) << error;
    EXPECT_NE(text.find("WantedBy=multi-user.target"), std::string::npos) << text;
}

TEST(JobFiles, ValuesThatCannotBeOneLineAreRefused) {
    // The first value would open a second [Service] section, and the second shows that a lone
    // carriage return counts as a line break. A quote, backslash or tab is refused only in the
    // program's path. A name with a blank or a false value could not be read back.
    const std::vector<plist::Dictionary> bad = {
            {{"Program", std::string("/a\n[Service]\nExecStartPre=/bin/evil")}},
            {{"Label", std::string("x\ry")}},
            {{"Program", std::string("/opt/it's/prog")}},
            {{"Program", std::string("/opt/a\\b")}},
            {{"Program", std::string("/opt/a\tb")}},
            {{"MachServices", plist::Dictionary{{"a b", true}}}},
            {{"MachServices", plist::Dictionary{{"a", false}}}},
            {{"Unknown", std::string("x")}},
    };
    for (const auto& values : bad) {
        std::string text, error;
        EXPECT_FALSE(formatJobFile(values, JobDomain::User, text, error)) << text;
        // A refusal must also give its reason.
        EXPECT_FALSE(error.empty());
    }
}

TEST(JobFiles, ReaderTakesOnlyARegularFile) {
    Quarn::Test::TempDir dir;
    plist::Dictionary values{{"Program", std::string("/bin/true")}, {"ProgramVersion", std::string("1")}};
    std::string error;
    ASSERT_TRUE(writeJobFile(dir / "a.service", values, JobDomain::User, error)) << error;
    struct stat info {};
    ASSERT_EQ(::stat((dir / "a.service").c_str(), &info), 0);
    // Holds under any umask, because the writer sets the mode again after creating the file.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_TRUE(readJobFile(dir / "a.service"));
    // Never written over, nor through a link.
    EXPECT_FALSE(writeJobFile(dir / "a.service", values, JobDomain::User, error));
    ASSERT_EQ(::symlink((dir / "a.service").c_str(), (dir / "link.service").c_str()), 0);
    // The link leads to a file that was just read successfully, so only the link itself can be the
    // reason for the refusal.
    EXPECT_FALSE(readJobFile(dir / "link.service"));
    EXPECT_FALSE(writeJobFile(dir / "link.service", values, JobDomain::User, error));
    // A folder can be opened for reading; it is turned away by the regular-file check that
    // follows.
    EXPECT_FALSE(readJobFile(dir.path()));
    EXPECT_FALSE(readJobFile(dir / "missing"));
}

// systemd reads ExecStart as we meant it: the unit verifies with a program whose path needs quoting.
TEST(JobFiles, SystemdVerifiesTheQuotedProgram) {
    QUARN_REQUIRE_TOOL("systemd-analyze");
    Quarn::Test::TempDir dir;
    // A blank, '$', '%' and brackets in one path; of these the writer changes only '%', by
    // doubling it.
    const std::string folder = dir / "a $dir% [x]";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // The program has to exist and be executable, since the verification looks at it.
    Quarn::Test::WriteFile(folder + "/prog", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((folder + "/prog").c_str(), 0755), 0);
    plist::Dictionary values{{"KeepAlive", false},          {"Label", std::string("quarn test")},
                             {"Program", folder + "/prog"}, {"ProgramVersion", std::string("1")},
                             {"RunAtLoad", true},           {"MachServices", plist::Dictionary{{"com.quarn.x", true}}}};
    std::string error;
    ASSERT_TRUE(writeJobFile(dir / "quarn-verify.service", values, JobDomain::User, error)) << error;
    // Gives the --user run a private runtime folder, so the test does not depend on a login
    // session.
    ASSERT_EQ(::mkdir((dir / "run").c_str(), 0700), 0);
    const auto result =
            Quarn::Test::RunShell("XDG_RUNTIME_DIR=" + shellQuote(dir / "run") + " systemd-analyze --user verify " +
                                  shellQuote(dir / "quarn-verify.service"));
    EXPECT_TRUE(result.ok()) << result.out << result.err;
    // A warning may leave the exit status at zero, so the output must be empty too; that covers
    // the X- keys as well.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    // A missing program is what systemd would complain about: the check sees the path.
    ::unlink((folder + "/prog").c_str());
    const auto missing =
            Quarn::Test::RunShell("XDG_RUNTIME_DIR=" + shellQuote(dir / "run") + " systemd-analyze --user verify " +
                                  shellQuote(dir / "quarn-verify.service"));
    EXPECT_NE(missing.err + missing.out, "");
}
