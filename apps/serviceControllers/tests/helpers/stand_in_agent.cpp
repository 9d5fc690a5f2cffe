// A stand-in for the per-user agent, started by the tests' systemctl stub (or by a test) as
// <install folder>/QuarnBackgroundAgent: it serves the project's IPC server on a loopback port,
// publishes the port in the agent's port file, appends one line per message it receives to the
// tests' log, and answers a subscription to the bundles it detects with one such message. It
// stops on SIGTERM, or after two minutes.
//
//   QuarnBackgroundAgent <log> <port file> <client CA> <server key> <server certificate>

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/domain/messages/content/DetectBundles.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/services/ipc/IpcServer.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using vel::foundation::messaging::MessagePtr;
namespace content = vel::domain::messages::content;

std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// One line, one write, to a file others append to as well.
void appendLine(const std::string& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    const std::string log = argv[1];
    const std::string portFile = argv[2];
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::alarm(120);

    std::vector<vel::foundation::WorkQueueParams> queues;
    queues.emplace_back("agent-inline", [](vel::foundation::WorkItem&& item) { item.execute(); });
    vel::foundation::initWorkQueueSystem(queues);

    grpc::SslServerCredentialsOptions tls;
    tls.pem_root_certs = readFile(argv[3]);
    tls.pem_key_cert_pairs.push_back({readFile(argv[4]), readFile(argv[5])});
    vel::services::ipc::IpcServerOptions options;
    options.name = "agent";
    auto server = std::make_unique<vel::services::ipc::IpcServer>(
            tls, 0, options, vel::foundation::messaging::getMessageRegistryBinary());
    if (server->port() <= 0) return 3;

    server->messageReceived.add(
            [&](const MessagePtr& message) {
                auto packed = message->serialize(0);
                if (packed.isOk()) {
                    appendLine(log, "agent received " + packed.peekUnchecked().typeName + " " +
                                            hex(packed.peekUnchecked().payload));
                }
            },
            {"", "main", __LINE__});
    server->clientSubscribed.add(
            [&](const std::string&, const std::string& type) {
                using Found = vel::foundation::messaging::detail::ConcreteMessage<content::VerifyDetectedBundles>;
                if (type != Found::kTypeName) return;
                content::VerifyDetectedBundles found;
                found.detectedBundles.push_back({vel::domain::model::SoftwareId("sw.1"), "/opt/Game.app"});
                server->broadcastAsAnyMessage(std::make_shared<const Found>(found));
            },
            {"", "main", __LINE__});

    // Whole or not at all: written beside the file, then renamed over it.
    const std::string temporary = portFile + "." + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "BackgroundAgentPort=" << server->port() << "\nBackgroundAgentPid=" << ::getpid() << "\n";
    }
    ::chmod(temporary.c_str(), 0644);
    if (::rename(temporary.c_str(), portFile.c_str()) != 0) return 4;
    appendLine(log, "agent up " + std::to_string(::getuid()));

    int received = 0;
    sigwait(&stopSignals, &received);
    server->stop();
    server.reset();
    vel::foundation::termWorkQueueSystem();
    return 0;
}
