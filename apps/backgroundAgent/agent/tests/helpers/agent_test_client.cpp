// The background service's side of the agent tests: an IpcClient under a given name, driven one
// line at a time over standard input, answering each on standard output.
//   agent_test_client pipe <socket url> <key hex> <name>
//   agent_test_client port <port> <ca.pem> <client.key> <client.pem> <name>
// Lines: "connect" (then "connected" or "failed <error>"), "launch <appId> [argument]..." and
// "detect" (then "sent" or "refused"), "wait" (then "answer <bundles>" once a
// VerifyDetectedBundles came, or "none"); end of input disconnects and ends the program.

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/domain/messages/application/VersionMessages.h>
#include <vel/domain/messages/content/DetectBundles.h>
#include <vel/foundation/utils/TypeName.h>
#include <vel/services/ipc/IpcClient.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// The named array allocation the runtime libraries call; only the size matters here.
void* operator new[](std::size_t size, const char*, int, unsigned, const char*, int) { return ::operator new[](size); }

namespace {

using namespace std::chrono_literals;
using vel::foundation::messaging::MessagePtr;
namespace application = vel::domain::messages::application;
namespace content = vel::domain::messages::content;
template <class M>
using ConcreteMessage = vel::foundation::messaging::detail::ConcreteMessage<M>;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> fromHex(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<size_t> sizes;  // guarded by mutex
};

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 4) return 2;
    const auto& registry = vel::foundation::messaging::getMessageRegistryBinary();
    const std::vector<std::string> plan{
            std::string(vel::foundation::utils::qualifiedTypeName<content::VerifyDetectedBundles>())};
    std::unique_ptr<vel::services::ipc::IpcClient> client;
    if (args[0] == "pipe") {
        client = std::make_unique<vel::services::ipc::IpcClient>(vel::apps::PipeIpcEndpoint{fromHex(args[2]), args[1]},
                                                                 args[3], plan, registry);
    } else if (args.size() >= 6) {
        grpc::SslCredentialsOptions tls;
        tls.pem_root_certs = readFile(args[2]);
        tls.pem_private_key = readFile(args[3]);
        tls.pem_cert_chain = readFile(args[4]);
        client = std::make_unique<vel::services::ipc::IpcClient>(
                vel::services::ipc::fixedIpcPort(vel::services::ipc::IpcPort(std::stoi(args[1]))), tls, args[5], plan,
                registry, vel::services::ipc::IpcClient::SubscriptionsCheck::Disabled, 0);
    } else {
        return 2;
    }
    auto answers = std::make_shared<Answers>();
    client->messageReceived.addListener({[answers](const MessagePtr& message) {
                                             const auto* answer = message->get<content::VerifyDetectedBundles>();
                                             if (answer == nullptr) return;
                                             {
                                                 std::lock_guard lock(answers->mutex);
                                                 answers->sizes.push_back(answer->detectedBundles.size());
                                             }
                                             answers->changed.notify_all();
                                         },
                                         vel::foundation::Event<const MessagePtr&>::nextId(),
                                         {}});
    const auto sendResult = [&](const MessagePtr& message) {
        auto sent = client->send(message);
        std::cout << (sent.isOk() && !sent.peekUnchecked().refused ? "sent" : "refused") << std::endl;
    };
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "connect") {
            auto connected = client->connect(10s);
            std::cout << (connected.isOk() ? std::string("connected")
                                           : "failed " + vel::services::ipc::toString(connected.peekErrorUnchecked()))
                      << std::endl;
        } else if (command == "launch") {
            application::LaunchAppInfo info;
            int32_t appId = 0;
            words >> appId;
            info.appId = static_cast<application::AppId>(appId);
            for (std::string argument; words >> argument;) info.cmdArgs.push_back(argument);
            sendResult(std::make_shared<const ConcreteMessage<application::LaunchAppInfo>>(info));
        } else if (command == "detect") {
            sendResult(std::make_shared<const ConcreteMessage<content::DetectBundles>>(content::DetectBundles{}));
        } else if (command == "wait") {
            std::unique_lock lock(answers->mutex);
            const bool got = answers->changed.wait_for(lock, 20s, [&] { return !answers->sizes.empty(); });
            std::cout << (got ? "answer " + std::to_string(answers->sizes.front()) : std::string("none")) << std::endl;
        }
    }
    client.reset();
    return 0;
}
