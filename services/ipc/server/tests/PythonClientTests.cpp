#include "ServerTestSupport.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vel::services::ipc::test {
namespace {

// A client in Debian's python3 (python3-grpcio): generic calls, BinaryMessage
// and the AnyMessage envelope packed by hand with struct.
constexpr const char* kPythonClient = R"(
import struct, sys, grpc
port, folder, name, kind = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
def s(b): return struct.pack('<Q', len(b)) + b
def read(n): return open(folder + '/' + n, 'rb').read()
if kind == 'nocert':
    creds = grpc.ssl_channel_credentials(read('ca.pem'))
else:
    creds = grpc.ssl_channel_credentials(read('ca.pem'), read('client.key'), read('client.pem'))
channel = grpc.secure_channel('localhost:' + port, creds)
if kind == 'garbage':
    data = b'not an envelope'
else:
    payload = s(b'py') + struct.pack('<I', 9)
    data = s(b'vel::foundation::messaging::AnyMessage') + s(sys.argv[5].encode()) + s(payload)
def varint(n):
    out = b''
    while n >= 0x80:
        out += bytes([n & 0x7f | 0x80])
        n >>= 7
    return out + bytes([n])
request = b'\x0a' + varint(len(data)) + data
call = channel.unary_unary('/vel.services.ipc.GrpcServer/CreateRequest')
try:
    call(request, metadata=(('client-name', name),), timeout=10)
    print('OK')
except grpc.RpcError as e:
    print(e.code().name, e.details())
)";

// Holds a SubscribeEvent stream open until killed; prints "ready" once the
// subscription is acknowledged.
constexpr const char* kPythonSubscriber = R"(
import struct, sys, grpc
port, folder, name, kind = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
def s(b): return struct.pack('<Q', len(b)) + b
def read(n): return open(folder + '/' + n, 'rb').read()
creds = grpc.ssl_channel_credentials(read('ca.pem'), read('client.key'), read('client.pem'))
channel = grpc.secure_channel('localhost:' + port, creds)
data = s(b'vel::services::ipc::SubscriptionRequest') + struct.pack('<Q', 1) + s(sys.argv[5].encode())
request = b'\x0a' + bytes([len(data)]) + data
stream = channel.unary_stream('/vel.services.ipc.GrpcServer/SubscribeEvent')(request, metadata=(('client-name', name),))
ack = dict(stream.initial_metadata())
print('ready' if ack.get('subscription-plan-ack') == '1' else 'no ack', flush=True)
for message in stream:
    pass
)";

class ServerPython : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        QUARN_REQUIRE_TOOL("setpriv");
        // The unprivileged client reads the certificates too.
        ::chmod(certificates.dir.path().c_str(), 0755);
        for (const char* file : {"ca.pem", "client.key", "client.pem"}) {
            ::chmod((certificates.dir / file).c_str(), 0644);
        }
        Quarn::Test::WriteFile(certificates.dir / "client.py", kPythonClient);
        Quarn::Test::WriteFile(certificates.dir / "subscriber.py", kPythonSubscriber);
        ::chmod((certificates.dir / "client.py").c_str(), 0644);
    }

    std::string run(int port, const std::string& name, const std::string& kind, bool asNobody = false) {
        std::vector<std::string> argv;
        if (asNobody) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        for (std::string arg : {std::string("/usr/bin/python3"), certificates.dir / "client.py", std::to_string(port),
                                certificates.dir.path(), name, kind, noteName()}) {
            argv.push_back(std::move(arg));
        }
        const auto result = Quarn::Test::RunCommand(argv);
        EXPECT_TRUE(result.ok()) << result.err;
        std::string out = result.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

TEST_F(ServerPython, PackedMessagesGarbageCertificatesAndPeers) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs its client as another user";
    auto server = makeServer();
    const int port = server->port();

    EXPECT_EQ(run(port, "QuarnDesktop", "note"), "OK");  // root may claim any name
    ASSERT_TRUE(seen.waitCount("message:py:9", 1));
    EXPECT_EQ(seen.count("message:py:9"), 1u);
    EXPECT_EQ(run(port, "client-name", "garbage"), "INVALID_ARGUMENT Invalid serialized IPC message");
    EXPECT_EQ(run(port, "client-name", "nocert").rfind("UNAVAILABLE", 0), 0u);

    // Another user may talk to a root server, but not as a suite program it is not.
    EXPECT_EQ(run(port, "QuarnDesktop", "note", true), "PERMISSION_DENIED Client identity check failed");
    size_t refusals = 0;
    for (const auto& line : services.logger.lines()) {
        refusals += line.severity == LogSeverity::ERROR &&
                    line.message.rfind(
                            "Server[bgs] : Client identity check failed, client:[QuarnDesktop], uid:[65534], "
                            "pid:[",
                            0) == 0;
    }
    EXPECT_EQ(refusals, 1u);
    EXPECT_EQ(run(port, "some-tool", "note", true), "OK");
    EXPECT_TRUE(seen.waitCount("message:py:9", 2));
    EXPECT_EQ(seen.count("message:py:9"), 2u);
    server.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(ServerPython, AKilledSubscriberIsReportedGone) {
    auto server = makeServer();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string script = certificates.dir / "subscriber.py";
    const std::string port = std::to_string(server->port());
    const std::string type = noteName();
    std::vector<std::string> args = {"/usr/bin/python3", script,   port, certificates.dir.path(),
                                     "py-subscriber",    "stream", type};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(spawned, 0);
    // After python's start and its gRPC import.
    const std::string line = Quarn::Test::ReadLine(out[0], Quarn::Test::kEventWait).value_or("(no line)");
    ::close(out[0]);
    EXPECT_EQ(line, "ready");
    EXPECT_TRUE(seen.waitCount("subscribed:py-subscriber:" + type, 1));
    EXPECT_EQ(seen.count("connected:py-subscriber"), 1u);
    EXPECT_FALSE(server->hasNoClients());

    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(seen.waitCount("disconnected:py-subscriber", 1));
    EXPECT_EQ(seen.count("disconnected:py-subscriber"), 1u);
    EXPECT_TRUE(server->hasNoClients());
    server.reset();
    EXPECT_TRUE(asserts.reports().empty());
}

}  // namespace
}  // namespace vel::services::ipc::test
