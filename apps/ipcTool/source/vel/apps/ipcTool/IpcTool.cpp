/*
 * Turns a command line into one session with an IPC server: connect, confirm the subscriptions,
 * optionally send one message and optionally wait for one. parseOptions and readPayload check the
 * input, and run then trusts the rules they enforce. Received messages cross from the client's
 * handler to the main thread through a mutex-guarded Inbox: the handler only queues finished
 * lines, and run alone prints them. Results go to the output stream as one JSON object per line,
 * while bad input is reported as plain text on the error stream.
 */
#include <vel/apps/ipcTool/IpcTool.h>
#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/domain/messages/application/ExternalAction.h>
#include <vel/domain/messages/gls/PlatformGameInviteAccepted.h>
#include <vel/services/ipc/IpcClient.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_set>

namespace vel::apps::ipcTool {
namespace {

using foundation::messaging::MessagePtr;

// Longest pause between two registration queries; an arriving message ends the pause early.
constexpr std::chrono::milliseconds kRegistrationPoll{100};

// Accepts text only if all of it is a number that fits the type: "80" passes, while "", "80x", "
// 80" and "+80" fail. "80x" still stores 80 in value, so the result must be tested before value is
// used.
template <class Number>
bool parseNumber(const std::string& text, Number& value) {
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    return !text.empty() && parsed.ec == std::errc() && parsed.ptr == end;
}

// An empty file counts as success and gives empty contents; only the caller knows the path to
// report.
bool readFile(const std::string& path, std::string& contents) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Parsing runs with exceptions off, so malformed text comes back as a discarded value instead of a
// throw. Valid JSON of another kind, such as [1] or 5, is refused too.
bool isJsonObject(const std::string& text) {
    const auto payload = nlohmann::json::parse(text, nullptr, false);
    return !payload.is_discarded() && payload.is_object();
}

// Returns the text with its quotes, ready to be joined into a line. Newlines are escaped, which
// keeps each event on one line, and invalid UTF-8 is replaced, where the default handler would
// throw.
std::string jsonText(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What the client's handler hands to the main thread.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    // Emptied as lines are printed, unlike typesSeen, which only grows. A type that arrived before
    // the wait began therefore still satisfies --wait.
    std::deque<std::string> lines;       // guarded by mutex
    std::vector<std::string> typesSeen;  // guarded by mutex
};

}  // namespace

std::string usage() {
    return "usage: quarn-ipc [--port <port>] [--ca <ca.pem> --key <client.key> --cert <client.pem>] --name <client "
           "name>\n"
           "                 [--subscribe <type>]... [--send <type> <json>|-] [--wait <type>] [--timeout <ms>]\n"
           "                 [--expect-uid <uid>] [--pipe-key <file>] [--profile <name>] [--verbose]\n"
           "Registers with the IPC server on 127.0.0.1:<port>, or without a port with the background service\n"
           "found through its port file on either road, prints the registration answer and every\n"
           "received message as one JSON line, sends the message, waits for a message of the type.\n"
           "--send <type> - reads the JSON object from standard input (at most 1 MiB), so that what it\n"
           "holds (an access token) is on no command line.\n"
           "A server runs as root or as this user, or as the user --expect-uid names (on either road).\n"
           "--help (or -help, -h) prints this text.\n"
           "Exit status: 0 done, 1 failed or timed out, 2 bad arguments.\n";
}

// Reads left to right and stops at the first error. Help returns at once, so it needs no --name,
// but a bad argument placed before it still wins.
vel::Result<Options, std::string> parseOptions(const std::vector<std::string>& args) {
    Options options;
    bool portSeen = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Tells whether n more arguments follow the current one. With three arguments and i = 1,
        // value(1) is true and value(2) is false.
        const auto value = [&](size_t n = 1) -> bool { return i + n < args.size(); };
        if (arg == "--help" || arg == "-help" || arg == "-h") {
            options.help = true;
            return vel::makeOk(std::move(options));
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--send") {
            if (!value(2)) return vel::makeError(std::string("--send takes a type name and a JSON object (or -)"));
            options.sendType = args[i + 1];
            // A lone "-" defers the payload and its check to readPayload; anything else is checked
            // below.
            options.sendFromStdin = args[i + 2] == "-";
            options.sendJson = options.sendFromStdin ? std::string() : args[i + 2];
            if (!options.sendFromStdin && !isJsonObject(options.sendJson)) {
                return vel::makeError("--send: the payload [" + options.sendJson + "] is not a JSON object");
            }
            i += 2;
        } else if (arg == "--port" || arg == "--ca" || arg == "--key" || arg == "--cert" || arg == "--name" ||
                   arg == "--subscribe" || arg == "--wait" || arg == "--timeout" || arg == "--expect-uid" ||
                   arg == "--pipe-key" || arg == "--profile") {
            if (!value()) return vel::makeError(arg + " takes a value");
            // Takes the next argument whatever it looks like, so "--name --verbose" names the
            // client "--verbose".
            const std::string& v = args[++i];
            if (arg == "--port") {
                // Port 0 is refused because run reads 0 as "no port given".
                if (!parseNumber(v, options.port) || options.port < 1 || options.port > 65535) {
                    return vel::makeError("Port[" + v + "] is out of range");
                }
                portSeen = true;
            } else if (arg == "--ca") {
                options.caFile = v;
            } else if (arg == "--key") {
                options.keyFile = v;
            } else if (arg == "--cert") {
                options.certFile = v;
            } else if (arg == "--pipe-key") {
                options.pipeKeyFile = v;
            } else if (arg == "--profile") {
                options.profile = v;
            } else if (arg == "--name") {
                options.name = v;
            } else if (arg == "--subscribe") {
                options.subscriptions.push_back(v);
            } else if (arg == "--wait") {
                options.waitType = v;
            } else if (arg == "--timeout") {
                int64_t ms = 0;
                if (!parseNumber(v, ms) || ms < 0) return vel::makeError("Invalid time-out [" + v + "]");
                options.timeout = std::chrono::milliseconds(ms);
            } else {
                // Reached for --expect-uid, as the one listed option without a branch of its own.
                // An option added to the list above needs its own branch, or its value is parsed
                // here as a uid. The unsigned type makes "-1" fail.
                uint32_t uid = 0;
                if (!parseNumber(v, uid)) return vel::makeError("Invalid uid [" + v + "]");
                options.expectedListenerUid = uid;
            }
        } else {
            return vel::makeError("Unknown argument [" + arg + "]");
        }
    }
    const bool tlsGiven = !options.caFile.empty() && !options.keyFile.empty() && !options.certFile.empty();
    const bool tlsNone = options.caFile.empty() && options.keyFile.empty() && options.certFile.empty();
    // With a port all three TLS files are required; without one, all or none. run depends on this:
    // it looks at caFile alone to decide whether the set was given.
    if (portSeen ? !tlsGiven : !(tlsGiven || tlsNone)) {
        return vel::makeError(
                std::string(portSeen ? "--ca, --key and --cert are required" : "--ca, --key and --cert go together"));
    }
    if (options.name.empty()) return vel::makeError(std::string("--name is required"));
    return vel::makeOk(std::move(options));
}

vel::Result<std::string, std::string> readPayload(std::istream& in) {
    std::string text;
    char chunk[16384];
    // The last, short read fails but still delivers bytes, so gcount keeps the loop going for it.
    // With 20000 bytes the first pass takes 16384 and the second 3616; the third gets none and
    // ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(in.gcount()));
        // Checked after each chunk, so endless input is cut off at no more than one chunk past the
        // limit.
        if (text.size() > kMaxStdinPayload) {
            return vel::makeError(std::string("--send -: standard input holds more than 1 MiB"));
        }
    }
    // Plain end of input does not set bad(), so only a real read error stops here. Empty input
    // gets past it and fails the JSON check.
    if (in.bad()) return vel::makeError(std::string("--send -: standard input cannot be read"));
    if (!isJsonObject(text)) return vel::makeError(std::string("--send -: standard input holds no JSON object"));
    return vel::makeOk(std::move(text));
}

// Adds the same two types as toolJsonRegistry. The two lists belong together: run builds the
// outgoing message from the JSON registry and gives this one to the client.
foundation::messaging::MessageRegistryBinary toolBinaryRegistry() {
    foundation::messaging::MessageRegistryBinary registry = foundation::messaging::getMessageRegistryBinary();
    foundation::messaging::registerBinaryMessage<domain::messages::application::ExternalAction>(registry);
    foundation::messaging::registerBinaryMessage<domain::messages::gls::PlatformGameInviteAccepted>(registry);
    return registry;
}

foundation::messaging::MessageRegistryJson toolJsonRegistry() {
    foundation::messaging::MessageRegistryJson registry = foundation::messaging::getMessageRegistryJson();
    foundation::messaging::registerJsonMessage<domain::messages::application::ExternalAction>(registry);
    foundation::messaging::registerJsonMessage<domain::messages::gls::PlatformGameInviteAccepted>(registry);
    return registry;
}

// The type name is escaped, but the payload is inserted as it stands and so must already be JSON
// text. A message that cannot be serialized still gives a line, with an error in place of type and
// message.
std::string messageLine(const MessagePtr& message) {
    auto json = message->serialize(1);
    if (json.isError()) {
        return R"({"event":"message","error":)" + jsonText(json.peekErrorUnchecked()) + "}";
    }
    const auto& any = json.peekUnchecked();
    return R"({"event":"message","type":)" + jsonText(any.typeName) + R"(,"message":)" + any.payload + "}";
}

// The time-out is not shared out over the session: registration and the wait each start a fresh
// deadline. With --timeout 5000 these two alone can take ten seconds.
int run(const Options& options, std::ostream& out, std::ostream& err) {
    grpc::SslCredentialsOptions tls;
    // One file is enough to test, since parseOptions lets the three through only together.
    const bool tlsGiven = !options.caFile.empty();
    for (const auto& [path, target] :
         {std::pair{&options.caFile, &tls.pem_root_certs}, std::pair{&options.keyFile, &tls.pem_private_key},
          std::pair{&options.certFile, &tls.pem_cert_chain}}) {
        if (tlsGiven && !readFile(*path, *target)) {
            err << "quarn-ipc: cannot read " << *path << "\n";
            return kExitUsage;
        }
    }

    // The message is built before anything connects: bad input fails alone.
    MessagePtr outgoing;
    if (options.sendType) {
        const auto jsonRegistry = toolJsonRegistry();
        const auto factory = jsonRegistry.find(*options.sendType);
        if (factory == jsonRegistry.end()) {
            err << "quarn-ipc: unknown message type [" << *options.sendType << "]\n";
            return kExitUsage;
        }
        auto made = factory->second(options.sendJson);
        if (made.isError()) {
            err << "quarn-ipc: cannot read the message: " << made.peekErrorUnchecked() << "\n";
            return kExitUsage;
        }
        outgoing = made.unwrapUnchecked();
    }

    // Shared with the handler, which holds its own reference, so the inbox lives as long as either
    // side needs it.
    const auto inbox = std::make_shared<Inbox>();
    // Flushes after each line so that a program reading the output through a pipe sees events as
    // they happen.
    const auto print = [&out](const std::string& line) { out << line << '\n' << std::flush; };
    int status = kExitOk;
    // Without a port the service is found through its port file, on its road.
    const auto registry = toolBinaryRegistry();
    // Declared after the inbox and the registry, so on every return path the client is destroyed
    // before them.
    std::unique_ptr<services::ipc::IpcClient> made;
    if (options.port == 0) {
        // The settings must be in place before the look-up below. Without a configuration object
        // both are skipped and the look-up goes ahead.
        auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
        if (config != nullptr) {
            if (!options.pipeKeyFile.empty()) {
                config->set(kPipeIpcKeyFileSetting, options.pipeKeyFile, config::ConfigScope::App);
            }
            if (!options.profile.empty()) config->set("user.profile", options.profile, config::ConfigScope::App);
        }
        auto target = determineBgsIpcTarget(ServiceStartMode::DontStart, TargetWaitMode::Wait, options.timeout);
        if (target.isError()) {
            print(R"({"event":"discoveryFailed","error":)" + jsonText(target.peekErrorUnchecked()) + "}");
            return kExitFailed;
        }
        // A socket path the system cannot take is said once, before a client tries it.
        if (target.peekUnchecked().isPipe()) {
            if (const auto problem = pipeSocketPathProblem(getPipeIpcEndpoint("bgs"))) {
                print(R"({"event":"connectFailed","error":)" + jsonText(*problem) + "}");
                return kExitFailed;
            }
        }
        // Certificates from the command line take precedence over the default client credentials.
        made = makeBgsIpcClient(target.peekUnchecked(), options.name, options.subscriptions,
                                services::ipc::IpcClient::SubscriptionsCheck::Disabled,
                                tlsGiven ? std::optional(tls) : std::optional(getIpcClientCredentials()), &registry,
                                options.expectedListenerUid);
    } else {
        made = std::make_unique<services::ipc::IpcClient>(
                services::ipc::fixedIpcPort(services::ipc::IpcPort(options.port)), tls, options.name,
                options.subscriptions, toolBinaryRegistry(), services::ipc::IpcClient::SubscriptionsCheck::Disabled, 0,
                options.expectedListenerUid);
    }
    {
        services::ipc::IpcClient& client = *made;
        // Added before connect, so messages that arrive straight after connecting are queued too.
        client.messageReceived.addListener({[inbox](const MessagePtr& message) {
                                                auto any = message->serialize(1);
                                                {
                                                    std::lock_guard lock(inbox->mutex);
                                                    inbox->lines.push_back(messageLine(message));
                                                    // A message that fails to serialize is printed as an
                                                    // error line but cannot satisfy --wait, as its type
                                                    // is not recorded.
                                                    if (any.isOk())
                                                        inbox->typesSeen.push_back(any.peekUnchecked().typeName);
                                                }
                                                inbox->changed.notify_all();
                                            },
                                            foundation::Event<const MessagePtr&>::nextId(),
                                            {}});

        auto connected = client.connect(options.timeout);
        if (connected.isError()) {
            print(R"({"event":"connectFailed","error":)" +
                  jsonText(services::ipc::toString(connected.peekErrorUnchecked())) + "}");
            return kExitFailed;
        }
        // Connected means the channel is up; the plan is registered once the
        // server holds it, which it answers to a query.
        const std::unordered_set<std::string> plan(options.subscriptions.begin(), options.subscriptions.end());
        const auto registrationDeadline = std::chrono::steady_clock::now() + options.timeout;
        // Asked once before the loop, so even --timeout 0 gets one real answer.
        auto held = client.querySubscriptions();
        // Sets are compared, so order and repeated --subscribe values do not matter, but an extra
        // type held by the server counts as a mismatch. With no subscriptions, an empty answer
        // matches at once.
        while (held != plan && std::chrono::steady_clock::now() < registrationDeadline) {
            std::unique_lock lock(inbox->mutex);
            inbox->changed.wait_for(lock, kRegistrationPoll);
            // Released before the query so that the handler can go on queueing messages while the
            // query runs.
            lock.unlock();
            held = client.querySubscriptions();
        }
        std::vector<std::string> registered(held.begin(), held.end());
        // The set has no fixed order; sorting makes the printed list the same from run to run.
        std::sort(registered.begin(), registered.end());
        std::string list;
        for (size_t i = 0; i < registered.size(); ++i) list += (i ? "," : "") + jsonText(registered[i]);
        const bool accepted = held == plan;
        print(std::string(accepted ? R"({"event":"registered","client":)"
                                   : R"({"event":"registrationFailed","client":)") +
              jsonText(options.name) + R"(,"subscriptions":[)" + list + "]}");
        if (!accepted) return kExitFailed;

        // Must be called with the inbox mutex held. The lock parameter is there to make callers
        // show it.
        const auto flush = [&](std::unique_lock<std::mutex>& lock) {
            while (!inbox->lines.empty()) {
                const std::string next = std::move(inbox->lines.front());
                inbox->lines.pop_front();
                print(next);
            }
            (void)lock;
        };

        if (outgoing) {
            auto sent = client.send(outgoing);
            if (sent.isError() || sent.peekUnchecked().refused) {
                print(R"({"event":"sendFailed","type":)" + jsonText(*options.sendType) + R"(,"error":)" +
                      jsonText(sent.isError() ? sent.peekErrorUnchecked() : std::string("refused")) + "}");
                // No return here: the wait is skipped because of the status, but messages already
                // queued are still printed below.
                status = kExitFailed;
            } else {
                print(R"({"event":"sent","type":)" + jsonText(*options.sendType) + R"(,"requestId":)" +
                      std::to_string(sent.peekUnchecked().requestId) + "}");
            }
        }

        // Taken only after the send, so the handler is not held up while the send runs.
        std::unique_lock lock(inbox->mutex);
        if (options.waitType && status == kExitOk) {
            const auto seen = [&] {
                return std::find(inbox->typesSeen.begin(), inbox->typesSeen.end(), *options.waitType) !=
                       inbox->typesSeen.end();
            };
            const auto deadline = std::chrono::steady_clock::now() + options.timeout;
            while (true) {
                // Prints before testing, so the awaited message is on the output before the loop
                // ends.
                flush(lock);
                if (seen()) break;
                // The wait releases the mutex, so a message can slip in just as the deadline
                // passes. Time-out is therefore reported only if nothing is queued and the type is
                // still unseen; otherwise the loop goes round and prints it.
                if (inbox->changed.wait_until(lock, deadline) == std::cv_status::timeout && inbox->lines.empty() &&
                    !seen()) {
                    print(R"({"event":"timeout","type":)" + jsonText(*options.waitType) + "}");
                    status = kExitFailed;
                    break;
                }
            }
        }
        // Without --wait this is where messages received so far are printed.
        flush(lock);
    }
    // The block above has ended and released the mutex, so a handler still running can finish
    // queueing while the client is destroyed.
    made.reset();
    // Whatever arrived while the client drained.
    std::lock_guard lock(inbox->mutex);
    // These late lines are printed only; one of the awaited type no longer changes a time-out
    // status.
    for (const auto& line : inbox->lines) print(line);
    return status;
}

}  // namespace vel::apps::ipcTool
