/*
 * Tests quarn-ipc at three depths: parseOptions, readPayload and messageLine called in this
 * process, the built program run as a child against an IpcServer that the fixture owns, and the
 * program run against a second copy of this test binary that acts as the service. The fixture's
 * server turns subscriptions and messages into text events under one mutex, and tests wait for
 * those events or compare the child's exit status and output lines. A message whose payload is
 * "echo" is broadcast back, which gives --wait something to receive. The copied service is steered
 * through the environment, a port file that says it is up and a stop file that ends it, so the
 * variables must be set before the fork and the stop file removed before the next start.
 */
#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/apps/ipcTool/IpcTool.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/gls/PlatformGameInviteAccepted.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/TypeName.h>
#include <vel/services/ipc/IpcServer.h>

#include <quarn/test/TestKit.h>

#include "IpcTestCertificates.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vel::apps::ipcTool {
namespace {

using Invite = domain::messages::gls::PlatformGameInviteAccepted;
using namespace std::chrono_literals;

// One string serves as the key in the registries, as the type in the JSON lines and as the
// argument of --subscribe, --send and --wait, so the tests take it from here and spell it nowhere
// else.
std::string inviteName() { return std::string(foundation::utils::qualifiedTypeName<Invite>()); }

TEST(IpcToolOptions, WhatTheCommandLineTakes) {
    // A complete command line on the gRPC road. The rows of kBad are appended to it, so whatever
    // error comes back is due to the row and not to a missing option.
    const std::vector<std::string> base = {"--port", "4000", "--ca", "ca", "--key", "k", "--cert", "c", "--name", "n"};
    auto options = parseOptions([&] {
        auto args = base;
        for (const char* a : {"--subscribe", "A", "--subscribe", "B", "--send", "T", "{}", "--wait", "B", "--timeout",
                              "250", "--expect-uid", "65534"}) {
            args.emplace_back(a);
        }
        return args;
    }());
    ASSERT_TRUE(options.isOk()) << options.peekErrorUnchecked();
    // Refers into options, which must stay alive and unchanged: o is read once more near the end
    // of the test, after the table of bad input.
    const Options& o = options.peekUnchecked();
    EXPECT_EQ(o.port, 4000);
    EXPECT_EQ(o.subscriptions, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(o.sendType, "T");
    EXPECT_EQ(o.sendJson, "{}");
    EXPECT_EQ(o.waitType, "B");
    EXPECT_EQ(o.timeout, 250ms);
    EXPECT_EQ(o.expectedListenerUid, 65534u);

    // The errors are compared as whole strings, so a changed wording fails here. An option may
    // come twice: {"--port", "65536"} follows the 4000 of base and is still checked. The row "[1]"
    // is valid JSON but an array, and its error shows double brackets because the message puts its
    // own pair around the payload.
    const struct {
        std::vector<std::string> change;
        std::string error;
    } kBad[] = {
            {{"--port", "65536"}, "Port[65536] is out of range"},
            {{"--port", "0"}, "Port[0] is out of range"},
            {{"--port", "12x"}, "Port[12x] is out of range"},
            {{"--timeout", "-1"}, "Invalid time-out [-1]"},
            {{"--expect-uid", "root"}, "Invalid uid [root]"},
            {{"--send", "T"}, "--send takes a type name and a JSON object (or -)"},
            {{"--send", "T", "nojson"}, "--send: the payload [nojson] is not a JSON object"},
            {{"--send", "T", "[1]"}, "--send: the payload [[1]] is not a JSON object"},
            {{"--send", "T", "{\"a\":"}, "--send: the payload [{\"a\":] is not a JSON object"},
            {{"--bogus"}, "Unknown argument [--bogus]"},
            {{"--name"}, "--name takes a value"},
    };
    // A fresh copy of base for each row keeps one row's arguments out of the next.
    for (const auto& bad : kBad) {
        auto args = base;
        args.insert(args.end(), bad.change.begin(), bad.change.end());
        auto parsed = parseOptions(args);
        ASSERT_TRUE(parsed.isError()) << bad.error;
        EXPECT_EQ(parsed.peekErrorUnchecked(), bad.error);
    }
    // Without --port the command line is still complete: port stays 0, which sends the tool to the
    // port file.
    EXPECT_TRUE(parseOptions({"--ca", "a", "--key", "k", "--cert", "c", "--name", "n"}).isOk());
    // Parsing only notes that the payload is to come from standard input. It leaves sendJson empty
    // and reads nothing, so this call cannot block on the test's own input.
    const auto fromStdin = parseOptions({"--name", "n", "--send", "T", "-"});
    ASSERT_TRUE(fromStdin.isOk()) << fromStdin.peekErrorUnchecked();
    EXPECT_TRUE(fromStdin.peekUnchecked().sendFromStdin);
    EXPECT_EQ(fromStdin.peekUnchecked().sendJson, "");
    // The counterpart from the first command line: a payload given as "{}" leaves the flag off.
    EXPECT_FALSE(o.sendFromStdin);
    // With a pipe key and no port, no certificate file is asked for.
    EXPECT_TRUE(parseOptions({"--name", "n", "--pipe-key", "f", "--profile", "p1"}).isOk());
    // Two different rules for the certificate files. An explicit port means the gRPC road, so all
    // three are required; without a port they may all be absent, but naming just one, here --ca,
    // is an error of its own.
    EXPECT_EQ(parseOptions({"--port", "1", "--name", "n"}).peekErrorUnchecked(), "--ca, --key and --cert are required");
    EXPECT_EQ(parseOptions({"--ca", "a", "--name", "n"}).peekErrorUnchecked(), "--ca, --key and --cert go together");
    EXPECT_EQ(parseOptions({"--port", "1", "--ca", "a", "--key", "k", "--cert", "c"}).peekErrorUnchecked(),
              "--name is required");
}

// The program itself: --help is no error; a payload that is not JSON is refused before anything
// connects.
TEST(IpcToolOptions, HelpAndARefusedPayloadFromTheProgram) {
    // The child's standard output must equal what usage() returns in this process, so help goes to
    // out, not to err, and nothing is printed before or after it.
    const auto help = Quarn::Test::RunCommand({QUARN_IPC_TOOL, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: quarn-ipc", 0), 0u) << help.out;
    EXPECT_EQ(help.out, usage());
    // No port is given and no service is started for this run, so the refusal has to come from the
    // arguments alone.
    const auto refused = Quarn::Test::RunCommand({QUARN_IPC_TOOL, "--name", "n", "--send", "T", "nojson"});
    EXPECT_EQ(refused.status, kExitUsage);
    // rfind with position 0 can match only at the start, so this is a prefix test: more text may
    // follow the error line. The same idiom is used throughout for lines with a variable tail.
    EXPECT_EQ(refused.err.rfind("quarn-ipc: --send: the payload [nojson] is not a JSON object\n", 0), 0u)
            << refused.err;
    EXPECT_EQ(refused.out, "");
}

// What --send - takes from standard input; a refusal never quotes what it read.
TEST(IpcToolOptions, APayloadOnStandardInputIsAJsonObjectOfAtMostAMebibyte) {
    // A recognisable text placed in good and bad input. The expected errors below are complete
    // strings without it, so a refusal that quoted its input would fail the comparison.
    const std::string secret = "tok-3f9a";
    const std::string object = R"({"accessToken":")" + secret + R"("})";
    // The wrapper {"a":" and "} adds 6 + 2 = 8 characters around the x's, so this text is 8 bytes
    // over kMaxStdinPayload.
    const std::string big = R"({"a":")" + std::string(kMaxStdinPayload, 'x') + R"("})";
    // Empty input, an array and an object cut short share one error; being too long has another.
    // The big row is a well-formed object, so its size is the sole reason to refuse it.
    const struct {
        std::string input;
        std::string error;  // "" when it is taken
    } kCases[] = {
            {object + "\n", ""},
            {"  " + object, ""},
            {"", "--send -: standard input holds no JSON object"},
            {R"(["accessToken",")" + secret + R"("])", "--send -: standard input holds no JSON object"},
            {R"({"accessToken":")" + secret, "--send -: standard input holds no JSON object"},
            {big, "--send -: standard input holds more than 1 MiB"},
    };
    for (const auto& c : kCases) {
        std::istringstream in(c.input);
        const auto read = readPayload(in);
        if (c.error.empty()) {
            ASSERT_TRUE(read.isOk()) << read.peekErrorUnchecked();
            // The text comes back exactly as read: the trailing newline of the first row and the
            // leading spaces of the second are kept.
            EXPECT_EQ(read.peekUnchecked(), c.input);
        } else {
            ASSERT_TRUE(read.isError()) << c.error;
            EXPECT_EQ(read.peekErrorUnchecked(), c.error);
        }
    }
    // The other side of the limit: 1048576 - 8 = 1048568 x's plus the 8 characters of the wrapper
    // make exactly 1048576 bytes, which is still taken. Together with the big row this pins the
    // comparison as "more than", not "at least".
    std::istringstream fits(R"({"a":")" + std::string(kMaxStdinPayload - 8, 'x') + R"("})");
    EXPECT_TRUE(readPayload(fits).isOk());

    // The second argument of RunCommand is the child's standard input. The bare text is no JSON
    // object, and comparing all of err shows that it is not repeated there.
    const auto refused = Quarn::Test::RunCommand({QUARN_IPC_TOOL, "--name", "n", "--send", "T", "-"}, secret);
    EXPECT_EQ(refused.status, kExitUsage);
    EXPECT_EQ(refused.err, "quarn-ipc: --send -: standard input holds no JSON object\n");
    EXPECT_EQ(refused.out, "");
}

TEST(IpcToolOptions, MessagesAreReadAndPrintedAsJson) {
    const auto registry = toolJsonRegistry();
    // The registry maps a type name to a factory that turns JSON text into a Result holding the
    // message.
    const auto factory = registry.find(inviteName());
    ASSERT_NE(factory, registry.end());
    // A round trip: messageLine must give back the same fields in the same order, without spaces
    // and with the inner quotes still escaped. The helpers of the fixture below rely on that exact
    // form when they build the lines they expect.
    auto made = factory->second(R"({"platformType":2,"payload":"hi \"there\"","fromUserId":7,"initial":true})");
    ASSERT_TRUE(made.isOk()) << made.peekErrorUnchecked();
    EXPECT_EQ(messageLine(made.peekUnchecked()),
              R"({"event":"message","type":")" + inviteName() +
                      R"(","message":{"platformType":2,"payload":"hi \"there\"","fromUserId":7,"initial":true}})");
    // The type must be in both registries: the JSON one reads and prints a message, the binary one
    // carries it to and from the server.
    EXPECT_EQ(toolBinaryRegistry().count(inviteName()), 1u);
}

// QUARN_INSTALL_DIR for the life of the object.
class InstallFolder {
public:
    explicit InstallFolder(const std::string& path) {
        // Copied into a string before setenv runs, because the pointer from getenv may no longer
        // be valid once the variable is changed.
        if (const char* previous = std::getenv("QUARN_INSTALL_DIR")) mPrevious = previous;
        ::setenv("QUARN_INSTALL_DIR", path.c_str(), 1);
    }
    // Puts back the earlier value, or removes the variable if there was none. The environment
    // belongs to the whole process, so a value left behind would reach later tests and the
    // children they start.
    ~InstallFolder() {
        if (mPrevious) {
            ::setenv("QUARN_INSTALL_DIR", mPrevious->c_str(), 1);
        } else {
            ::unsetenv("QUARN_INSTALL_DIR");
        }
    }

private:
    // Empty optional means the variable was not set at all, which the destructor must tell apart
    // from a variable set to an empty string.
    std::optional<std::string> mPrevious;
};

// A server of the test's own and the tool's certificates, readable by another user.
class IpcToolProcess : public ::testing::Test {
protected:
    void SetUp() override {
        QUARN_REQUIRE_TOOL("openssl");
        ASSERT_TRUE(certificates.ok);
        ::chmod(certificates.dir.path().c_str(), 0755);
        // The folder and these three files are opened to other users because one test runs the
        // tool as uid 65534, which has to read them. The server's key is not in the list; a test
        // whose service runs as another user opens it itself.
        for (const char* file : {"ca.pem", "client.key", "client.pem"}) {
            ::chmod((certificates.dir / file).c_str(), 0644);
        }
        // Goes in before the server is built with this registry, since the server needs the type
        // to decode what a client sends.
        foundation::messaging::registerBinaryMessage<Invite>(registry);
        // The root certificate makes the server check client certificates against the suite's CA;
        // the key pair is what the server itself presents.
        grpc::SslServerCredentialsOptions tls;
        tls.pem_root_certs = certificates.read("ca.pem");
        tls.pem_key_cert_pairs.push_back({certificates.read("server.key"), certificates.read("server.pem")});
        // Port 0 lets the system pick a free one, so test runs side by side do not collide. The
        // tests read the real number from port(). The name "bgs" reappears in the server's log
        // lines as Server[bgs].
        server = std::make_unique<services::ipc::IpcServer>(tls, 0, services::ipc::IpcServerOptions{"bgs", 0, 0},
                                                            registry);
        ASSERT_NE(server->port(), 0);
        // Events are plain strings such as "subscribed:some-tool:<type>" and "message:echo"; count
        // and waitFor compare them whole, so the format here and the texts in the tests must
        // change together.
        server->clientSubscribed.add(
                [this](const std::string& name, const std::string& type) { record("subscribed:" + name + ":" + type); },
                {});
        // The handler runs on the server's threads until its stop: it holds the server itself,
        // not the member that TearDown resets.
        server->messageReceived.add(
                [this, self = server.get()](const foundation::messaging::MessagePtr& message) {
                    // get gives null when the message is of another type, which is recorded as
                    // "message:?" instead of being dropped. The event is recorded before the
                    // broadcast, so once a client holds the answer the event is already in the
                    // list.
                    const Invite* invite = message->get<Invite>();
                    record("message:" + (invite ? invite->payload : std::string("?")));
                    // The answer goes back as a broadcast, as the service answers.
                    if (invite && invite->payload == "echo") self->broadcastAsAnyMessage(message);
                },
                {});
    }
    void TearDown() override {
        // reset clears the unique_ptr before it destroys the server, so a handler still running in
        // that moment would find the member null; that is why it captured the raw pointer.
        // Stopping the server first also lets assertions raised during its shutdown count in the
        // check that follows.
        server.reset();
        EXPECT_TRUE(asserts.reports().empty());
    }

    // Called from the server's threads. The lock is released before the notification so that a
    // woken waiter does not run straight into a held mutex.
    void record(std::string what) {
        {
            std::lock_guard lock(mutex);
            events.push_back(std::move(what));
        }
        changed.notify_all();
    }
    // The number of events so far, without waiting. Use it where the event is known to have been
    // recorded, otherwise waitFor.
    size_t count(const std::string& what) {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(std::count(events.begin(), events.end(), what));
    }
    // An event recorded before the call counts too, as the predicate is tested before the first
    // sleep. It scans the list itself because the lock is already held: calling count here would
    // lock the same non-recursive mutex twice. The result is false after 30 seconds without the
    // event.
    bool waitFor(const std::string& what) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return std::count(events.begin(), events.end(), what) > 0; });
    }

    // Names the fixture's port directly, so the tool never looks for a port file. Tests of the
    // search build their own argument lists.
    std::vector<std::string> toolArgs(const std::string& name, std::vector<std::string> more) const {
        std::vector<std::string> args = {"--port", std::to_string(server->port()),
                                         "--ca",   certificates.path("ca.pem"),
                                         "--key",  certificates.path("client.key"),
                                         "--cert", certificates.path("client.pem"),
                                         "--name", name};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // The payload is pasted in unescaped, so it must hold no quotes or backslashes. Field order
    // and spacing match what the tool prints, which lets messageText reuse the text for expected
    // output.
    std::string invite(const std::string& payload) const {
        return R"({"platformType":1,"payload":")" + payload + R"(","fromUserId":9,"initial":false})";
    }
    // The whole line the tool should print for such a message, for comparison by equality.
    std::string messageText(const std::string& payload) const {
        return R"({"event":"message","type":")" + inviteName() + R"(","message":)" + invite(payload) + "}";
    }
    // Adds 1 for each recorded line that is an error and starts with prefix. Matching the start
    // alone lets callers leave out a tail that changes from run to run, such as a pid.
    size_t errorLines(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) {
            n += line.severity == LogSeverity::ERROR && line.message.rfind(prefix, 0) == 0;
        }
        return n;
    }

    foundation::testing::RecordingServices services;
    foundation::testing::AssertRecorder asserts;
    // Declared ahead of server, so it is destroyed after it.
    foundation::messaging::MessageRegistryBinary registry;
    services::ipc::test::TestCertificates certificates{
            {{"server", "DNS:localhost,IP:127.0.0.1", "serverAuth"}, {"client", "DNS:client-name", "clientAuth"}}};
    std::unique_ptr<services::ipc::IpcServer> server;
    // Guards events; changed is notified after each addition. The restart test borrows the pair
    // for its own waiting as well.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
};

TEST_F(IpcToolProcess, SendsAMessageAndWaitsForAType) {
    std::vector<std::string> argv = {QUARN_IPC_TOOL};
    // --subscribe matters here: the answer is a broadcast, and the server sends those by
    // subscription. The temporary vector lives until the loop ends, so moving its strings out is
    // fine.
    for (auto& arg : toolArgs("some-tool", {"--subscribe", inviteName(), "--send", inviteName(), invite("echo"),
                                            "--wait", inviteName()})) {
        argv.push_back(std::move(arg));
    }
    const auto run = Quarn::Test::RunCommand(argv);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto out = Quarn::Test::Lines(run.out);
    // One line for each step, in order: registered, sent, then the echoed message that ends the
    // wait.
    ASSERT_EQ(out.size(), 3u) << run.out << run.err;
    EXPECT_EQ(out[0], R"({"event":"registered","client":"some-tool","subscriptions":[")" + inviteName() + R"("]})");
    // The request id differs between runs, so the line is compared up to that field.
    EXPECT_EQ(out[1].rfind(R"({"event":"sent","type":")" + inviteName() + R"(","requestId":)", 0), 0u) << out[1];
    EXPECT_EQ(out[2], messageText("echo"));
    EXPECT_TRUE(waitFor("message:echo"));

    // The same message on standard input: nothing of it on the command line.
    argv = {QUARN_IPC_TOOL};
    for (auto& arg :
         toolArgs("some-tool", {"--subscribe", inviteName(), "--send", inviteName(), "-", "--wait", inviteName()})) {
        argv.push_back(std::move(arg));
    }
    const auto piped = Quarn::Test::RunCommand(argv, invite("echo"));
    EXPECT_EQ(piped.status, 0) << piped.err;
    const auto pipedOut = Quarn::Test::Lines(piped.out);
    ASSERT_EQ(pipedOut.size(), 3u) << piped.out << piped.err;
    EXPECT_EQ(pipedOut[1].rfind(R"({"event":"sent","type":")" + inviteName() + R"(","requestId":)", 0), 0u)
            << pipedOut[1];
    EXPECT_EQ(pipedOut[2], messageText("echo"));
    // One message from each of the two runs. No wait is needed, since both runs printed their echo
    // and the handler records a message before it answers.
    EXPECT_EQ(count("message:echo"), 2u);

    // Nothing of the type comes: the wait ends at its limit.
    argv = {QUARN_IPC_TOOL};
    // No subscription and nothing sent, so nothing can arrive and the 300 ms run out. A timeout is
    // exit status 1, with its line last on standard output.
    for (auto& arg : toolArgs("some-tool", {"--wait", inviteName(), "--timeout", "300"})) argv.push_back(arg);
    const auto idle = Quarn::Test::RunCommand(argv);
    EXPECT_EQ(idle.status, 1) << idle.err;
    const auto idleOut = Quarn::Test::Lines(idle.out);
    ASSERT_FALSE(idleOut.empty()) << idle.out << idle.err;
    EXPECT_EQ(idleOut.back(), R"({"event":"timeout","type":")" + inviteName() + R"("})") << idle.out;

    // Bad input fails before anything connects.
    argv = {QUARN_IPC_TOOL};
    // The arguments are well formed and {} is an object, but no registry holds the type. Status 2
    // and an empty standard output, without even the registration line, show that the tool stopped
    // before it talked to the server.
    for (auto& arg : toolArgs("some-tool", {"--send", "no::Such", "{}"})) argv.push_back(arg);
    const auto unknown = Quarn::Test::RunCommand(argv);
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find("unknown message type [no::Such]"), std::string::npos) << unknown.err;
}

TEST_F(IpcToolProcess, OnlyTheInstalledDesktopMayClaimItsName) {
    // Changing to another uid with setpriv takes root.
    if (::geteuid() != 0) GTEST_SKIP() << "runs the tool as another user";
    QUARN_REQUIRE_TOOL("setpriv");
    Quarn::Test::TempDir install("quarn-install", "/tmp");
    ::chmod(install.path().c_str(), 0755);
    const std::string desktop = install / "QuarnDesktop";
    // The program is copied under the desktop's name into a folder that InstallFolder then
    // declares to be the install folder. The server runs in this process, so the variable has to
    // be set here and not just for the child.
    std::filesystem::copy_file(QUARN_IPC_TOOL, desktop);
    ::chmod(desktop.c_str(), 0755);
    const InstallFolder folder(install.path());

    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", desktop};
    for (auto& arg : toolArgs("QuarnDesktop", {"--subscribe", inviteName(), "--wait", inviteName()})) {
        argv.push_back(std::move(arg));
    }
    // RunCommand returns when the child has ended, and this child ends when it receives a message,
    // so it runs on a second thread while this one broadcasts. argv is captured by reference and
    // must not change before get. If the assertion below fails, the destructor of the future waits
    // for the child while argv still exists.
    auto served = std::async(std::launch::async, [&] { return Quarn::Test::RunCommand(argv); });
    // A broadcast sent before the subscription exists would miss the tool, which would then wait
    // until its timeout.
    ASSERT_TRUE(waitFor("subscribed:QuarnDesktop:" + inviteName()));
    // The values are those that invite("hello") writes as JSON: platformType 1, the payload,
    // fromUserId 9, initial false.
    server->broadcastAsAnyMessage(std::make_shared<const foundation::messaging::detail::ConcreteMessage<Invite>>(
            Invite{1, "hello", 9, false}));
    const auto result = served.get();
    EXPECT_EQ(result.status, 0) << result.err;
    const auto out = Quarn::Test::Lines(result.out);
    // Two lines and not three: nothing was sent, so there is no "sent" line.
    ASSERT_EQ(out.size(), 2u) << result.out << result.err;
    EXPECT_EQ(out[1], messageText("hello"));

    // The same program from elsewhere may not claim the name.
    Quarn::Test::AnotherUser nobody(QUARN_IPC_TOOL);
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    // This run has uid 65534 like the accepted one, as the log line checked below shows, so the
    // difference lies in where the program is, not in who runs it.
    std::vector<std::string> command = {nobody.program()};
    for (auto& arg : toolArgs("QuarnDesktop", {"--subscribe", inviteName(), "--timeout", "3000"})) {
        command.push_back(std::move(arg));
    }
    const auto refused = nobody.Run(command);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_EQ(Quarn::Test::Lines(refused.out).front(),
              R"({"event":"registrationFailed","client":"QuarnDesktop","subscriptions":[]})")
            << refused.out;
    // The text stops at the opening bracket of the pid, which cannot be known in advance.
    EXPECT_GE(errorLines("Server[bgs] : Client identity check failed, client:[QuarnDesktop], uid:[65534], pid:["), 1u);
    // Still the one subscription of the accepted run: the refused client added none.
    EXPECT_EQ(count("subscribed:QuarnDesktop:" + inviteName()), 1u);
}

// A copy of this binary as the service in an install folder of its own under a machine root of
// its own; it serves (IpcToolService.DISABLED_Serve) until its stop file appears.
class ServiceCopy {
public:
    // The running test binary is copied so that the service has the expected file name inside the
    // install folder. The machine root is set in this process, so that
    // vel::apps::bgsPortFilePath() here, the service and the tool all agree on the port file. The
    // variable is not restored with the object; the tests unset it at their end.
    explicit ServiceCopy(const std::string& certificates) : mCertificates(certificates) {
        ::chmod(root.path().c_str(), 0755);
        EXPECT_EQ(::mkdir((root / "bin").c_str(), 0755), 0);
        std::filesystem::copy_file(Quarn::Test::SelfPath(), service);
        ::chmod(service.c_str(), 0755);
        ::setenv("QUARN_MACHINE_ROOT", (root / "machine").c_str(), 1);
    }

    // Replaces the child with the copy, restricted to the one disabled test that serves. The
    // variables set after the fork exist in the child alone. If exec fails, _exit ends the child
    // without running this process's exit handlers, and 127 shows up in its wait status. The call
    // returns at once, so the service may not be listening yet: callers wait for the port file or
    // give the tool a generous timeout.
    pid_t start() const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("QUARN_TEST_CERTS", mCertificates.c_str(), 1);
            ::setenv("QUARN_TEST_STOP", stop.c_str(), 1);
            ::execl(service.c_str(), service.c_str(), "--gtest_also_run_disabled_tests",
                    "--gtest_filter=IpcToolService.DISABLED_Serve", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }
    // The service's wait status.
    int stopService(pid_t pid) const {
        // The file's existence is the signal; its content is not read. It is removed after the
        // child has gone, because a service started while it is still there would end at once. A
        // wait status of 0 means a normal exit with code 0, that is, the serving test passed.
        Quarn::Test::WriteFile(stop, "");
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::unlink(stop.c_str());
        return status;
    }

    // Must stay the first member: service, stop and folder are initialised from it in the order of
    // declaration. On destruction folder puts the variable back before root goes.
    Quarn::Test::TempDir root{"quarn-machine", "/tmp"};
    const std::string service = root / "bin/QuarnBackgroundService";
    const std::string stop = root / "stop";
    const InstallFolder folder{root / "bin"};

private:
    const std::string mCertificates;
};

// A server of the service's name in an install folder of its own, found
// through the port file it publishes.
TEST_F(IpcToolProcess, FindsTheServiceThroughItsPortFile) {
    const ServiceCopy copy(certificates.dir.path());
    const auto startService = [&] { return copy.start(); };
    const auto stopService = [&](pid_t pid) { return copy.stopService(pid); };
    // No --port, so the tool has to find the service itself. The 30 seconds also cover the
    // service's start, since start does not wait for it.
    const auto exchange = [&] {
        std::vector<std::string> argv = {QUARN_IPC_TOOL,
                                         "--ca",
                                         certificates.path("ca.pem"),
                                         "--key",
                                         certificates.path("client.key"),
                                         "--cert",
                                         certificates.path("client.pem"),
                                         "--name",
                                         "some-tool",
                                         "--subscribe",
                                         inviteName(),
                                         "--send",
                                         inviteName(),
                                         invite("echo"),
                                         "--wait",
                                         inviteName(),
                                         "--timeout",
                                         "30000"};
        return Quarn::Test::RunCommand(argv);
    };

    pid_t pid = startService();
    auto run = exchange();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    auto out = Quarn::Test::Lines(run.out);
    ASSERT_EQ(out.size(), 3u) << run.out << run.err;
    EXPECT_EQ(out[2], messageText("echo"));
    EXPECT_EQ(stopService(pid), 0);

    // Restarted, on whatever port it gets now.
    pid = startService();
    // The first service left its port file behind, and it stays until the new one renames its own
    // over it. The tool therefore has to get past an entry whose process has ended.
    run = exchange();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    out = Quarn::Test::Lines(run.out);
    ASSERT_FALSE(out.empty()) << run.out << run.err;
    EXPECT_EQ(out.back(), messageText("echo")) << run.out;
    EXPECT_EQ(stopService(pid), 0);

    // No service: the search ends with the reader's error.
    std::filesystem::remove(vel::apps::bgsPortFilePath());
    std::vector<std::string> argv = {QUARN_IPC_TOOL, "--name", "some-tool", "--timeout", "600"};
    const auto none = Quarn::Test::RunCommand(argv);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(Quarn::Test::Lines(none.out).front().rfind(R"({"event":"discoveryFailed","error":)", 0), 0u) << none.out;
    ::unsetenv("QUARN_MACHINE_ROOT");
}

// A service on the pipe whose socket path is longer than a socket address takes (a profile's
// socket lies in the data folder, here a deep one): the tool says so in one line, naming the path
// and the limit, and ends with 1 before any client tries it.
TEST_F(IpcToolProcess, ASocketPathPastTheLimitIsNamedInOneLine) {
    const ServiceCopy copy(certificates.dir.path());
    // This service listens on TLS and no client connects to it. It is needed as a live process
    // whose pid the port file can name.
    const pid_t pid = copy.start();
    const std::string file = vel::apps::bgsPortFilePath();
    const std::string named = std::string(vel::apps::kBgsPidKey) + "=" + std::to_string(pid) + "\n";
    // Waits until the service has published its own file. Writing earlier would lose the race: the
    // service's rename would replace the file made here.
    ASSERT_TRUE(Quarn::Test::WaitUntil([&] { return Quarn::Test::ReadFile(file).find(named) != std::string::npos; }));
    // The port file as a service on the pipe writes it.
    Quarn::Test::WriteFile(file + ".new", named + vel::apps::kBgsPortKey + "=2147483648\n");
    ::chmod((file + ".new").c_str(), 0644);
    std::filesystem::rename(file + ".new", file);
    Quarn::Test::WriteFile(copy.root / "ipc.key", "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978\n");
    // The part below the root alone has 120 + 1 + 100 = 221 characters, well past 103 whatever the
    // root and the socket's name add.
    const std::string data = copy.root / (std::string(120, 'd') + "/" + std::string(100, 'e'));
    std::filesystem::create_directories(data);
    // The deep data folder is set through env for the tool alone; this process and the service
    // keep theirs.
    const auto run = Quarn::Test::RunCommand({"env", "XDG_DATA_HOME=" + data, QUARN_IPC_TOOL, "--pipe-key",
                                              copy.root / "ipc.key", "--profile", "p1", "--name", "some-tool",
                                              "--timeout", "30000"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const auto out = Quarn::Test::Lines(run.out);
    ASSERT_EQ(out.size(), 1u) << run.out << run.err;
    const std::string opening = R"({"event":"connectFailed","error":"The IPC socket path [)" + data + "/";
    EXPECT_EQ(out[0].rfind(opening, 0), 0u) << out[0];
    const size_t closing = out[0].find(".sock] is ");
    ASSERT_NE(closing, std::string::npos) << out[0];
    // Works out the path's length from its place in the line. closing + 5 is the index just past
    // ".sock", and opening.size() - data.size() - 1 is where the path begins, as opening ends with
    // data and a slash. With a data folder of 250 bytes, opening has 306 and the path begins at
    // 55; a closing of 330 then gives 335 - 55 = 280 bytes.
    const size_t length = closing + 5 - (opening.size() - data.size() - 1);
    EXPECT_EQ(
            out[0].substr(closing + 5),
            "] is " + std::to_string(length) + R"( bytes long, over the limit of 103 bytes for a unix socket path"})");
    // The failure is one of the JSON lines on standard output, so nothing may appear on standard
    // error.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(copy.stopService(pid), 0);
    ::unsetenv("QUARN_MACHINE_ROOT");
}

// The same on the pipe road, with a profile: the file names the pipe, and
// only a client of the same key gets through.
TEST_F(IpcToolProcess, FindsTheServiceOnThePipe) {
    Quarn::Test::TempDir root("quarn-machine", "/tmp");
    ::chmod(root.path().c_str(), 0755);
    ASSERT_EQ(::mkdir((root / "bin").c_str(), 0755), 0);
    const std::string service = root / "bin/QuarnBackgroundService";
    std::filesystem::copy_file(Quarn::Test::SelfPath(), service);
    ::chmod(service.c_str(), 0755);
    // Everything set from here to the loop is in place before the fork, so the service and the
    // tool inherit the same folders and arrive at the same socket path.
    const InstallFolder folder(root / "bin");
    ::setenv("QUARN_MACHINE_ROOT", (root / "machine").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
    Quarn::Test::WriteFile(root / "ipc.key", "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978\n");
    // Well formed like the first and different in its first two digits, so a refusal comes from
    // the key not matching and not from a malformed file.
    Quarn::Test::WriteFile(root / "other.key", "ff112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978\n");

    const std::string stop = root / "stop";
    // Two rounds with a new service each: first with a profile, then without one, where the socket
    // lies under the machine root.
    for (const std::string profile : {"p1", ""}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("QUARN_TEST_CERTS", certificates.dir.path().c_str(), 1);
            ::setenv("QUARN_TEST_STOP", stop.c_str(), 1);
            ::setenv("QUARN_TEST_PIPE_KEY", (root / "ipc.key").c_str(), 1);
            // Set in the child, so the second round's service does not inherit the profile of the
            // first.
            if (!profile.empty()) ::setenv("QUARN_TEST_PROFILE", profile.c_str(), 1);
            ::execl(service.c_str(), service.c_str(), "--gtest_also_run_disabled_tests",
                    "--gtest_filter=IpcToolService.DISABLED_Serve", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto tool = [&](const std::string& key, const std::string& timeout) {
            std::vector<std::string> argv = {QUARN_IPC_TOOL, "--pipe-key", key,         "--name",     "some-tool",
                                             "--subscribe",  inviteName(), "--send",    inviteName(), invite("echo"),
                                             "--wait",       inviteName(), "--timeout", timeout};
            // The tool must name the same profile as the service or it would look for a different
            // socket; with no profile the option is left out altogether.
            if (!profile.empty()) argv.insert(argv.end(), {"--profile", profile});
            return Quarn::Test::RunCommand(argv);
        };
        auto run = tool(root / "ipc.key", "30000");
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        const auto out = Quarn::Test::Lines(run.out);
        ASSERT_FALSE(out.empty()) << run.out << run.err;
        EXPECT_EQ(out.back(), messageText("echo")) << run.out << run.err;
        // Confirms that the exchange above went over the pipe: on that road the file holds this
        // fixed value in place of a port number.
        EXPECT_NE(Quarn::Test::ReadFile(vel::apps::bgsPortFilePath()).find("BackgroundServicePort=2147483648\n"),
                  std::string::npos);

        // The limit is short because this run is expected to fail and may use all of it.
        const auto refused = tool(root / "other.key", "1500");
        EXPECT_EQ(refused.status, 1) << refused.out << refused.err;

        // Without a profile the socket sits in the machine root's tmp folder. That folder must
        // belong to the service's user and be writable by nobody else, since whoever can write
        // there could put another socket in its place.
        if (profile.empty()) {
            struct stat info {};
            ASSERT_EQ(::stat(((root / "machine") + "/tmp").c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, ::geteuid());
            EXPECT_EQ(info.st_mode & (S_IWGRP | S_IWOTH), 0u) << std::oct << info.st_mode;
            EXPECT_EQ(::stat(((root / "machine") + "/tmp/com.quarn.bgs.sock").c_str(), &info), 0);
        }
        Quarn::Test::WriteFile(stop, "");
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0);
        ::unlink(stop.c_str());
    }
    ::unsetenv("QUARN_MACHINE_ROOT");
}

// Between users on the pipe road each refusal says why, and --expect-uid lets a root tool trust a
// service of another user: the service's copy runs as root, then as 65534; the tool as root, as
// 65534 and as 65533.
TEST_F(IpcToolProcess, OnThePipeEachRefusalNamesItsCauseAndExpectUidCounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the service and the tool as other users";
    QUARN_REQUIRE_TOOL("setpriv");
    Quarn::Test::AnotherUser nobody(QUARN_IPC_TOOL);
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    Quarn::Test::AnotherUser other(QUARN_IPC_TOOL, 65533, 65533);
    QUARN_REQUIRE_ANOTHER_USER(other);
    // Here the service itself runs as another user too, so the server's key has to be readable as
    // well as the client's files.
    for (const auto& entry : std::filesystem::directory_iterator(certificates.dir.path()))
        ::chmod(entry.path().c_str(), 0644);
    Quarn::Test::TempDir root("quarn-machine", "/tmp");
    ::chmod(root.path().c_str(), 0755);
    ASSERT_EQ(::mkdir((root / "bin").c_str(), 0755), 0);
    const std::string service = root / "bin/QuarnBackgroundService";
    std::filesystem::copy_file(Quarn::Test::SelfPath(), service);
    ::chmod(service.c_str(), 0755);
    const InstallFolder folder(root / "bin");
    const std::string key = root / "ipc.key";
    const std::string stop = root / "stop";

    // Starts a service as the given user and returns once it has published its port file, or after
    // 60 seconds regardless; in that case the exchange that follows fails. The port file's path
    // depends on QUARN_MACHINE_ROOT, which must be set before the first call.
    const auto serve = [&](unsigned uid) {
        // Clears out the previous round: its port file would name an ended process, and its
        // folders belong to the previous user.
        std::filesystem::remove_all(root / "machine");
        std::filesystem::create_directories(root / "machine");
        std::filesystem::create_directories(root / "home");
        // The key is readable by its owner alone and handed to the service's user. This mode is
        // what makes the first case below fail with "Permission denied" for a different user.
        Quarn::Test::WriteFile(key, "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978\n");
        ::chmod(key.c_str(), 0600);
        for (const std::string& path : {root / "machine", root / "home", key}) {
            EXPECT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
        }
        // setpriv replaces itself with the program it starts, so the pid from fork is the one the
        // service later writes into its port file.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("QUARN_TEST_CERTS", certificates.dir.path().c_str(), 1);
            ::setenv("QUARN_TEST_STOP", stop.c_str(), 1);
            ::setenv("QUARN_TEST_PIPE_KEY", key.c_str(), 1);
            ::setenv("HOME", (root / "home").c_str(), 1);
            const std::string reuid = "--reuid=" + std::to_string(uid);
            const std::string regid = "--regid=" + std::to_string(uid);
            ::execlp("setpriv", "setpriv", reuid.c_str(), regid.c_str(), "--clear-groups", service.c_str(),
                     "--gtest_also_run_disabled_tests", "--gtest_filter=IpcToolService.DISABLED_Serve",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Serving once its port file names it.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // The number is framed by "=" and a newline so that pid 412 does not match an entry for
        // 4123 or 1412.
        while (Quarn::Test::ReadFile(vel::apps::bgsPortFilePath()).find("=" + std::to_string(pid) + "\n") ==
                       std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        return pid;
    };
    const auto end = [&](pid_t pid) {
        Quarn::Test::WriteFile(stop, "");
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::unlink(stop.c_str());
        EXPECT_EQ(status, 0);
    };
    // Builds the arguments and runs nothing, because the caller chooses the user: RunCommand runs
    // them as root, nobody.Run and other.Run as theirs.
    const auto tool = [&](const std::string& program, const std::vector<std::string>& more) {
        std::vector<std::string> argv = {program,       "--pipe-key", key,         "--name",     "some-tool",
                                         "--subscribe", inviteName(), "--send",    inviteName(), invite("echo"),
                                         "--wait",      inviteName(), "--timeout", "5000"};
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    };
    ::setenv("QUARN_MACHINE_ROOT", (root / "machine").c_str(), 1);

    // A root service: another user finds it, and is told the key cannot be read.
    pid_t pid = serve(0);
    auto run = nobody.Run(tool(nobody.program(), {}));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("The pipe IPC key setting [app.ipc.pipeKeyFile] names [" + key +
                           "], which cannot be read: Permission denied"),
              std::string::npos)
            << run.err;
    end(pid);

    // A service of user 65534: root trusts it only when told to.
    pid = serve(65534);
    // Root can read the key whatever its mode, so this run gets as far as the check of the
    // server's uid and fails there.
    run = Quarn::Test::RunCommand(tool(QUARN_IPC_TOOL, {}));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("IPC client [some-tool], pipe server uid [65534] is not trusted"), std::string::npos)
            << run.err;
    // The same service and the same key; the expected uid is the one thing added.
    run = Quarn::Test::RunCommand(tool(QUARN_IPC_TOOL, {"--expect-uid", "65534"}));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Quarn::Test::Lines(run.out).back(), messageText("echo")) << run.out << run.err;
    // A third user cannot tell what the port file's process runs, and is told so.
    run = other.Run(tool(other.program(), {"--expect-uid", "65534"}));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("runs as user [65534], whose program user [65533] may not read: run this as that user or "
                           "as root"),
              std::string::npos)
            << run.out;
    end(pid);
    ::unsetenv("QUARN_MACHINE_ROOT");
}

// A peer whose certificate another issuer signed never gets a call through;
// the same peer with the suite's client certificate does.
TEST_F(IpcToolProcess, AClientOfAnotherIssuerIsRefused) {
    Quarn::Test::TempDir other("quarn-other-ca", "/tmp");
    const auto openssl = [](const std::vector<std::string>& argv) {
        auto r = Quarn::Test::RunCommand(argv);
        EXPECT_TRUE(r.ok()) << r.err;
    };
    // Three steps: a self-signed CA of its own, a client key with a signing request, and the
    // certificate signed by that CA. The subject is client-name, the name in the suite's client
    // certificate, so the name by itself cannot be what lets a peer in.
    openssl({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             other / "ca.key", "-out", other / "ca.pem", "-days", "2", "-subj", "/CN=Other CA"});
    openssl({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             other / "client.key", "-out", other / "client.csr", "-subj", "/CN=client-name"});
    openssl({"openssl", "x509", "-req", "-in", other / "client.csr", "-CA", other / "ca.pem", "-CAkey",
             other / "ca.key", "-CAcreateserial", "-out", other / "client.pem", "-days", "2"});
    // Calls the server without the tool, through Python's gRPC. The channel goes to an IP address,
    // so the name to check against the server's certificate is overridden with localhost. The
    // script prints OK or the name of the status code and exits normally both ways, so ok() below
    // says that Python ran, not that the call succeeded.
    const char* script = R"(
import sys, grpc
port, ca, key, cert = sys.argv[1:5]
creds = grpc.ssl_channel_credentials(open(ca, 'rb').read(), open(key, 'rb').read(), open(cert, 'rb').read())
channel = grpc.secure_channel('127.0.0.1:' + port, creds, options=[('grpc.ssl_target_name_override', 'localhost')])
call = channel.unary_unary('/vel.services.ipc.GrpcServer/GetSubscriptions')
try:
    call(b'', timeout=10, metadata=[('client-name', 'python')])
    print('OK')
except grpc.RpcError as e:
    print(e.code().name)
)";
    const std::string port = std::to_string(server->port());
    const auto refused = Quarn::Test::RunPython(
            script, {port, certificates.path("ca.pem"), other / "client.key", other / "client.pem"});
    ASSERT_TRUE(refused.ok()) << refused.err;
    // A failed TLS handshake surfaces in gRPC as UNAVAILABLE, as no connection comes about.
    EXPECT_EQ(refused.out, "UNAVAILABLE\n");
    const auto accepted = Quarn::Test::RunPython(
            script,
            {port, certificates.path("ca.pem"), certificates.path("client.key"), certificates.path("client.pem")});
    ASSERT_TRUE(accepted.ok()) << accepted.err;
    // Any other result will do, even an error status: it shows that the call got past the
    // handshake and reached the server.
    EXPECT_NE(accepted.out, "UNAVAILABLE\n");
}

// One client made for the service follows it to the port of its restart.
TEST_F(IpcToolProcess, TheSameClientFindsTheRestartedService) {
    const ServiceCopy copy(certificates.dir.path());
    const auto startService = [&] { return copy.start(); };
    const auto stopService = [&](pid_t pid) { return copy.stopService(pid); };

    pid_t pid = startService();
    // DontStart because the test has started the service itself; Wait because that service may not
    // have published its port yet.
    auto target = vel::apps::determineBgsIpcTarget(vel::apps::ServiceStartMode::DontStart,
                                                   vel::apps::TargetWaitMode::Wait, 30000ms);
    ASSERT_TRUE(target.isOk()) << target.peekErrorUnchecked();
    // Kept as a Result to be compared with the target after the restart; both are checked for
    // success before their values are used.
    const auto firstPort = vel::apps::readPortFileTarget(vel::apps::bgsPortFilePath(), vel::apps::kBgsPidKey,
                                                         vel::apps::kBgsPortKey, vel::apps::kBgsProcessName);
    auto client = vel::apps::makeBgsIpcClient(target.peekUnchecked(), "some-tool", {inviteName()},
                                              services::ipc::IpcClient::SubscriptionsCheck::Disabled,
                                              certificates.clientOptions(), &registry);
    std::atomic<int> echoes{0};
    // The count is raised without taking the mutex, so a notification can fall between a waiter's
    // check and its sleep. The waiter below therefore sleeps for at most 500 ms at a time.
    client->messageReceived.addListener({[&](const foundation::messaging::MessagePtr&) {
                                             ++echoes;
                                             changed.notify_all();
                                         },
                                         foundation::Event<const foundation::messaging::MessagePtr&>::nextId(),
                                         {}});
    ASSERT_TRUE(client->connect(30000ms).isOk());
    const auto echo =
            std::make_shared<const foundation::messaging::detail::ConcreteMessage<Invite>>(Invite{1, "echo", 9, false});
    // Sends again in each round, since a message sent while the service is down may be lost.
    // Several sends can bring several echoes, so the test is for at least n.
    const auto echoed = [&](int n) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (echoes.load() < n && std::chrono::steady_clock::now() < deadline) {
            (void)client->send(echo);
            std::unique_lock lock(mutex);
            changed.wait_for(lock, 500ms);
        }
        return echoes.load() >= n;
    };
    EXPECT_TRUE(echoed(1));

    stopService(pid);
    pid = startService();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto second = firstPort;
    // The old file stays until the new service replaces it. Reading it has to fail while it names
    // the ended process; otherwise the loop would stop with the old port and the comparison below
    // would fail.
    while (std::chrono::steady_clock::now() < deadline) {
        second = vel::apps::readPortFileTarget(vel::apps::bgsPortFilePath(), vel::apps::kBgsPidKey,
                                               vel::apps::kBgsPortKey, vel::apps::kBgsProcessName);
        if (second.isOk()) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(second.isOk() && firstPort.isOk());
    EXPECT_NE(second.peekUnchecked(), firstPort.peekUnchecked());
    // Read after the first service has ended, then one more is asked for: with 3 echoes so far, a
    // fourth is required, and the first service's replies do not satisfy it.
    const int before = echoes.load();
    EXPECT_TRUE(echoed(before + 1));
    // The listener refers to echoes and to the fixture, so the client goes while both still exist,
    // and before its service is stopped.
    client.reset();
    stopService(pid);
    ::unsetenv("QUARN_MACHINE_ROOT");
}

// The service the tests above start: an echoing server that publishes its
// port until the stop file appears.
TEST(IpcToolService, DISABLED_Serve) {
    // Meant to run in a process of its own: the DISABLED_ prefix keeps it out of an ordinary run,
    // and the starters select it with a filter. Its input comes through the environment, and the
    // assertion ends a run that lacks the two required variables.
    const char* certs = std::getenv("QUARN_TEST_CERTS");
    const char* stop = std::getenv("QUARN_TEST_STOP");
    ASSERT_TRUE(certs != nullptr && stop != nullptr);
    const std::string dir = certs;
    foundation::messaging::MessageRegistryBinary registry;
    foundation::messaging::registerBinaryMessage<Invite>(registry);
    grpc::SslServerCredentialsOptions tls;
    tls.pem_root_certs = Quarn::Test::ReadFile(dir + "/ca.pem");
    tls.pem_key_cert_pairs.push_back(
            {Quarn::Test::ReadFile(dir + "/server.key"), Quarn::Test::ReadFile(dir + "/server.pem")});
    // The pipe road when a key file is named, with the profile given.
    const char* pipeKey = std::getenv("QUARN_TEST_PIPE_KEY");
    if (pipeKey != nullptr) {
        // The settings are made before getPipeIpcEndpoint is called below, so that the endpoint is
        // built with the key file and profile of this run.
        auto& config = foundation::utils::Singleton<config::ConfigSystem>::create();
        config.set(vel::apps::kPipeIpcKeyFileSetting, std::string(pipeKey), config::ConfigScope::App);
        if (const char* profile = std::getenv("QUARN_TEST_PROFILE")) {
            config.set("user.profile", std::string(profile), config::ConfigScope::App);
        }
    }
    auto owned = pipeKey != nullptr ? std::make_unique<services::ipc::IpcServer>(
                                              vel::apps::getPipeIpcEndpoint("bgs"),
                                              services::ipc::IpcServerOptions{"bgs", 0, 0}, registry)
                                    : std::make_unique<services::ipc::IpcServer>(
                                              tls, 0, services::ipc::IpcServerOptions{"bgs", 0, 0}, registry);
    services::ipc::IpcServer& server = *owned;
    // The text for the port file: the fixed value on the pipe road, the port the system chose on
    // the other. "0" would mean that no port was bound, so nothing is published then.
    const std::string target = pipeKey != nullptr ? std::string("2147483648") : std::to_string(server.port());
    ASSERT_NE(target, "0");
    server.messageReceived.add(
            [&server](const foundation::messaging::MessagePtr& message) {
                const Invite* invite = message->get<Invite>();
                if (invite && invite->payload == "echo") server.broadcastAsAnyMessage(message);
            },
            {});
    const std::string file = vel::apps::bgsPortFilePath();
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    // Published after the handler is attached, so a client that finds the service through this
    // file gets its echo. The file has two lines, key=value each, the pid first and then the
    // target. It is made readable for other users before the rename puts it in place in one step.
    Quarn::Test::WriteFile(file + ".new", std::string(vel::apps::kBgsPidKey) + "=" + std::to_string(::getpid()) + "\n" +
                                                  vel::apps::kBgsPortKey + "=" + target + "\n");
    ::chmod((file + ".new").c_str(), 0644);
    std::filesystem::rename(file + ".new", file);
    // A limit for the case where the starting test ends without writing the stop file: the process
    // then goes away by itself after two minutes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (::access(stop, F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    owned.reset();
    // After the server, which was built from these settings, has been destroyed.
    if (pipeKey != nullptr) foundation::utils::Singleton<config::ConfigSystem>::destroy();
}

}  // namespace
}  // namespace vel::apps::ipcTool
