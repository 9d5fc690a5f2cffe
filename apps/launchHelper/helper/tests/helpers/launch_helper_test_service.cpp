// The background service as the launch helper's tests need it, run from the install folder as
// QuarnBackgroundService: the project's IpcServer on the pipe road (and, when certificates are
// named, on the gRPC road too), publishing the port file. Driven by the environment:
//   LH_STANDIN_PIPE_URL, LH_STANDIN_PIPE_KEY  the pipe endpoint (socket url, 64 hex digits)
//   LH_STANDIN_PORT_FILE                     where it publishes: at once, or on "publish" when
//                                            LH_STANDIN_PUBLISH is "later"
//   LH_STANDIN_OUT                           what it saw, one line each
//   LH_STANDIN_CMD                           a command file it takes and removes: "broadcast"
//                                            (one message outside the plan, then the plan's
//                                            eleven), "publish", "grpc" (publish the gRPC port),
//                                            "quit" (as SIGTERM), "dialog <id>" (a splash error
//                                            dialog with one button), "visibility <reason> <type>"
//   LH_STANDIN_TLS_DIR                       server-chain.pem, server.key, client-chain.pem
//   LH_STANDIN_CLIENT_RUNNING                "1" or "0": each CheckClientRunning is answered with
//                                            ClientRunningStatus {running true} or {running false}
//   LH_STANDIN_UPDATE_INFO                   "<state> <status>": each CheckUpdateInformation is
//                                            answered with UpdateInfo {state, status}
// Lines: "<road> connected <name> <0|1>", "<road> subscribed <name> <type>",
// "<road> message <type>", "<road> action <type> <authCode> <requestOwner> <requestSource>
// [<cookieToInject>]" after an ExternalAction's message line, "published <port>", "broadcast",
// "answered running", "answered not running", "answered update <state> <status>",
// "sent <command>". Ends on SIGTERM and removes the file.

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/domain/messages/application/ClientPresence.h>
#include <vel/domain/messages/application/ExternalAction.h>
#include <vel/domain/messages/application/ExternalActionQueue.h>
#include <vel/domain/messages/application/ShutdownMessages.h>
#include <vel/domain/messages/application/SystemConfigMessages.h>
#include <vel/domain/messages/gls/LaunchProgressMessages.h>
#include <vel/domain/messages/ui/SplashMessages.h>
#include <vel/domain/messages/update/UpdateAvailabilityMessages.h>
#include <vel/domain/messages/update/UpdateRunMessages.h>
#include <vel/foundation/utils/TypeName.h>
#include <vel/services/ipc/IpcServer.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

// The named array allocation the runtime libraries call; only the size matters here.
void* operator new[](std::size_t size, const char*, int, unsigned, const char*, int) { return ::operator new[](size); }

namespace {

using namespace std::chrono_literals;
using vel::foundation::messaging::MessagePtr;
namespace application = vel::domain::messages::application;
namespace ui = vel::domain::messages::ui;
namespace update = vel::domain::messages::update;
namespace gls = vel::domain::messages::gls;

volatile sig_atomic_t gStop = 0;
std::atomic<int> gRunningAnswers{0};
std::atomic<int> gUpdateAnswers{0};

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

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

std::mutex gOutMutex;
void say(const std::string& line) {
    std::lock_guard lock(gOutMutex);
    std::ofstream out(env("LH_STANDIN_OUT"), std::ios::app);
    out << line << '\n';
}

void publish(const std::string& port) {
    const std::string path = env("LH_STANDIN_PORT_FILE");
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << "BackgroundServicePort=" << port << "\nBackgroundServicePid=" << ::getpid() << "\n";
    }
    ::chmod(temp.c_str(), 0644);
    std::rename(temp.c_str(), path.c_str());
    say("published " + port);
}

template <class M>
MessagePtr make() {
    return std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<M>>(M{});
}

void watch(vel::services::ipc::IpcServer& server, const std::string& road) {
    server.clientConnectionChanged.add(
            [road](const std::string& name, bool connected) {
                say(road + " connected " + name + " " + (connected ? "1" : "0"));
            },
            {});
    server.clientSubscribed.add([road](const std::string& name,
                                       const std::string& type) { say(road + " subscribed " + name + " " + type); },
                                {});
    server.messageReceived.add(
            [road](const MessagePtr& message) {
                auto packed = message->serialize(0);
                say(road + " message " + (packed.isOk() ? packed.peekUnchecked().typeName : std::string("?")));
                if (const auto* action = message->get<application::ExternalAction>()) {
                    say(road + " action " + std::to_string(static_cast<int32_t>(action->type)) + " " +
                        action->userInfo.authCode + " " +
                        std::to_string(static_cast<int32_t>(action->requestData.requestOwner)) + " " +
                        std::to_string(static_cast<int32_t>(action->requestData.requestSource)) + " " +
                        action->cookieToInject);
                }
                const std::string running = env("LH_STANDIN_CLIENT_RUNNING");
                if (message->get<application::CheckClientRunning>() != nullptr && (running == "1" || running == "0"))
                    ++gRunningAnswers;
                if (message->get<update::CheckUpdateInformation>() != nullptr && !env("LH_STANDIN_UPDATE_INFO").empty())
                    ++gUpdateAnswers;
            },
            {});
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGTERM, [](int) { gStop = 1; });
    const auto& registry = vel::foundation::messaging::getMessageRegistryBinary();
    vel::services::ipc::IpcServerOptions options{"bgs", 0, 0};
    std::vector<std::pair<std::string, std::unique_ptr<vel::services::ipc::IpcServer>>> servers;
    servers.emplace_back(
            "pipe", std::make_unique<vel::services::ipc::IpcServer>(
                            vel::apps::PipeIpcEndpoint{fromHex(env("LH_STANDIN_PIPE_KEY")), env("LH_STANDIN_PIPE_URL")},
                            options, registry));
    if (const std::string tls = env("LH_STANDIN_TLS_DIR"); !tls.empty()) {
        grpc::SslServerCredentialsOptions credentials;
        credentials.pem_root_certs = readFile(tls + "/client-chain.pem");
        credentials.pem_key_cert_pairs.push_back({readFile(tls + "/server.key"), readFile(tls + "/server-chain.pem")});
        servers.emplace_back("grpc",
                             std::make_unique<vel::services::ipc::IpcServer>(credentials, 0, options, registry));
    }
    for (auto& [road, server] : servers) watch(*server, road);

    if (env("LH_STANDIN_PUBLISH") != "later") publish("2147483648");

    const std::string commands = env("LH_STANDIN_CMD");
    while (!gStop) {
        // Answered from here: the server's callback thread is left to the server.
        for (; gRunningAnswers > 0; --gRunningAnswers) {
            const bool running = env("LH_STANDIN_CLIENT_RUNNING") == "1";
            for (auto& entry : servers)
                entry.second->broadcastAsAnyMessage(
                        std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<
                                application::ClientRunningStatus>>(application::ClientRunningStatus{running}));
            say(running ? "answered running" : "answered not running");
        }
        for (; gUpdateAnswers > 0; --gUpdateAnswers) {
            int state = 0;
            int status = 0;
            if (std::sscanf(env("LH_STANDIN_UPDATE_INFO").c_str(), "%d %d", &state, &status) != 2) continue;
            update::UpdateInfo info;
            info.state = static_cast<update::State>(state);
            info.status = static_cast<update::Status>(status);
            for (auto& entry : servers)
                entry.second->broadcastAsAnyMessage(
                        std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<update::UpdateInfo>>(
                                info));
            say("answered update " + std::to_string(state) + " " + std::to_string(status));
        }
        const std::string command = readFile(commands);
        if (command.empty() || command.back() != '\n') {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        std::remove(commands.c_str());
        if (command == "broadcast\n") {
            // Outside the plan first: on one connection order holds, so the plan's last one
            // arriving tells that this one would have come before it.
            const std::vector<MessagePtr> messages{make<application::ClearAppCache>(),
                                                   make<ui::ChangeSplashVisibility>(),
                                                   make<ui::SplashArtworkUpdated>(),
                                                   make<ui::ShowSplashErrorDialog>(),
                                                   make<gls::GameLaunchProgressUpdate>(),
                                                   make<application::ClientRunningStatus>(),
                                                   make<application::ExternalActionHeldForUpdate>(),
                                                   make<update::UpdateInfo>(),
                                                   make<update::UpdateStepCompleted>(),
                                                   make<update::UpdateDownloadProgress>(),
                                                   make<update::UpdateStagingProgress>(),
                                                   make<application::ShutdownAppSuite>()};
            for (auto& entry : servers)
                for (const MessagePtr& message : messages) entry.second->broadcastAsAnyMessage(message);
            say("broadcast");
        } else if (command.rfind("dialog ", 0) == 0) {
            const ui::ShowSplashErrorDialog dialog{std::stoull(command.substr(7)), 0, "Title", "Body", {"OK"}};
            for (auto& entry : servers)
                entry.second->broadcastAsAnyMessage(
                        std::make_shared<
                                const vel::foundation::messaging::detail::ConcreteMessage<ui::ShowSplashErrorDialog>>(
                                dialog));
            say("sent " + command.substr(0, command.size() - 1));
        } else if (command.rfind("visibility ", 0) == 0) {
            unsigned reason = 0;
            unsigned type = 0;
            if (std::sscanf(command.c_str(), "visibility %u %u", &reason, &type) == 2) {
                const ui::ChangeSplashVisibility change{ui::ChangeSplashVisibility::Reason{reason},
                                                        static_cast<ui::ChangeSplashVisibility::Type>(type), 0};
                for (auto& entry : servers)
                    entry.second->broadcastAsAnyMessage(
                            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<
                                    ui::ChangeSplashVisibility>>(change));
                say("sent " + command.substr(0, command.size() - 1));
            }
        } else if (command == "quit\n") {
            gStop = 1;
        } else if (command == "publish\n") {
            publish("2147483648");
        } else if (command == "grpc\n" && servers.size() > 1) {
            publish(std::to_string(servers[1].second->port()));
        }
    }
    std::remove(env("LH_STANDIN_PORT_FILE").c_str());
    for (auto& entry : servers) entry.second->stop();
    servers.clear();
    return 0;
}
