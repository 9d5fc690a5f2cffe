#pragma once

// quarn-ipc, a development tool: an IPC client (on the gRPC road, or on the
// pipe where the service's port file names it) that registers under a name
// and a plan, prints what it is answered and what it receives as JSON lines,
// sends one message and waits for one type.

#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/foundation/result/Result.h>

#include <chrono>
#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vel::apps::ipcTool {

struct Options {
    int port = 0;          // 0: the service's, found through its port file
    std::string caFile;    // PEM root certificates the server must chain to
    std::string keyFile;   // PEM private key of the client certificate
    std::string certFile;  // PEM client certificate chain
    std::string name;      // the client name the server sees
    std::vector<std::string> subscriptions;
    std::optional<std::string> sendType;
    std::string sendJson;
    bool sendFromStdin = false;  // --send <type> -: the JSON object comes on standard input
    std::optional<std::string> waitType;
    // Bounds the connect and, separately, the wait.
    std::chrono::milliseconds timeout{10000};
    std::optional<uint32_t> expectedListenerUid;  // a server of this user is trusted too
    bool verbose = false;
    std::string pipeKeyFile;  // the pipe road's key, when the service is found on it
    std::string profile;
    bool help = false;  // --help or -h: print the usage and do nothing else
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

std::string usage();

// The arguments after the program name; an error text for anything it cannot take.
vel::Result<Options, std::string> parseOptions(const std::vector<std::string>& args);

// The most --send - reads from standard input.
inline constexpr size_t kMaxStdinPayload = 1 << 20;

// The JSON object of --send - read from in (to its end): the text, or an error that never quotes
// what was read (it may hold a secret).
vel::Result<std::string, std::string> readPayload(std::istream& in);

// The registries the tool sends and decodes with: the process's own, and the
// messages a developer sends to the service by hand.
foundation::messaging::MessageRegistryBinary toolBinaryRegistry();
foundation::messaging::MessageRegistryJson toolJsonRegistry();

// One JSON line of a received message: its type and its fields.
std::string messageLine(const foundation::messaging::MessagePtr& message);

// Connects, prints the registration answer, sends, waits; the exit status.
// Lines go to out, failures to err.
int run(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace vel::apps::ipcTool
