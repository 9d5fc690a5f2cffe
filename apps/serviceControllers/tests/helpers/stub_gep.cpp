// A stand-in for QuarnGEP and for the desktop client in the elevation tests, run from a
// temporary install folder as <install folder>/QuarnGEP or <install folder>/QuarnDesktop. It
// finds the test's IPC server by the file "stub-endpoint.txt" beside it (QuarnGEP is started
// with an empty environment): the pipe's url, its key as hex, and the folder to write into.
//
//   QuarnGEP <arguments...>: writes its arguments (one a line), its pid and process group, its
//     working folder ("gep-cwd.txt"), then
//     after 1 s sends ElevatedLaunchInfoRequest {4242}; every message it receives is a line of
//     "gep-received.txt". Ends once "stop" is in the folder, or after 20 s.
//   QuarnDesktop <name> <ask|peek|listen> <milliseconds>: "ask" sends RequestElevatedGameLaunch
//     {"MT1", {"OF-1", 0}, "-a=1 --b:2"}, "peek" an ElevatedLaunchInfoRequest {1}; the messages it
//     receives are lines of "<name>-received.txt". Ends after the milliseconds.

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/domain/messages/gls/ElevatedLaunch.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/utils/TypeName.h>
#include <vel/services/ipc/IpcClient.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace gls = vel::domain::messages::gls;
using vel::foundation::messaging::MessagePtr;
using namespace std::chrono_literals;

template <class M>
std::string nameOf() {
    return std::string(vel::foundation::utils::qualifiedTypeName<M>());
}

template <class M>
MessagePtr make(M value) {
    return std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<M>>(std::move(value));
}

void appendLine(const std::string& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
    std::ifstream endpointFile(self.parent_path() / "stub-endpoint.txt");
    std::string url;
    std::string keyHex;
    std::string out;
    if (!std::getline(endpointFile, url) || !std::getline(endpointFile, keyHex) || !std::getline(endpointFile, out))
        return 2;
    const std::string role = self.filename().string();
    const bool gep = role == "QuarnGEP";
    if (!gep && argc != 4) return 2;
    const std::string name = gep ? "gep" : argv[1];
    const std::string received = out + "/" + name + "-received.txt";

    if (gep) {
        std::string args;
        for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + "\n";
        std::ofstream(out + "/gep-argv.txt") << args;
        std::ofstream(out + "/gep-pid.txt") << ::getpid() << " " << ::getpgid(0) << "\n";
        std::ofstream(out + "/gep-cwd.txt") << std::filesystem::current_path().string() << "\n";
    }

    std::vector<vel::foundation::WorkQueueParams> params;
    params.emplace_back("stub-inline", [](vel::foundation::WorkItem&& item) { item.execute(); });
    vel::foundation::initWorkQueueSystem(params);
    const std::vector<std::string> plan = {nameOf<gls::ElevatedLaunchInfo>(), nameOf<gls::ElevatedGameLaunchToken>(),
                                           nameOf<gls::GepReady>()};
    {
        vel::services::ipc::IpcClient client(vel::apps::PipeIpcEndpoint{fromHex(keyHex), url},
                                             gep ? "QuarnGEP" : "QuarnDesktop", plan,
                                             vel::foundation::messaging::getMessageRegistryBinary());
        vel::foundation::Lifetime lifetime;
        client.messageReceived.add(
                vel::foundation::WorkQueueHandle("stub-inline"), lifetime,
                [received](const MessagePtr& m) {
                    auto json = m->serialize(1);
                    appendLine(received,
                               json.isOk() ? json.peekUnchecked().typeName + " " + json.peekUnchecked().payload : "?");
                },
                {});
        if (client.connect(10s).isError()) return 3;
        if (gep) {
            std::this_thread::sleep_for(1s);
            (void)client.send(make(gls::ElevatedLaunchInfoRequest{4242}));
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (!std::filesystem::exists(out + "/stop") && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(20ms);
        } else {
            const std::string mode = argv[2];
            if (mode == "ask") {
                gls::RequestElevatedGameLaunch request;
                request.masterTitleId = "MT1";
                request.offerKey.offerId = vel::domain::model::OfferId("OF-1");
                request.cmdParams = "-a=1 --b:2";
                (void)client.send(make(request));
            } else if (mode == "peek") {
                (void)client.send(make(gls::ElevatedLaunchInfoRequest{1}));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[3])));
        }
    }
    vel::foundation::stopAllWorkQueueThreads();
    vel::foundation::termWorkQueueSystem();
    return 0;
}
