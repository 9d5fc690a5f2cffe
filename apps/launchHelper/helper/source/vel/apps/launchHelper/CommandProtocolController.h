#pragma once

// The command-protocol request the launch helper was started with (a URL of one of the suite's
// schemes, or "true" to resume the preserved launch request), turned into an ExternalAction that
// waits until the start-up flow is complete and is then broadcast once. Every public operation
// holds the controller's one mutex for its whole run, the owner's notification and the broadcast
// included; getParsedRequest parses outside it. Used from the main flow's queue and from the Qt
// main thread.

#include <vel/apps/protocol/ProtocolParser.h>
#include <vel/domain/messages/application/ExternalAction.h>
#include <vel/foundation/commandline/CommandLineParser.h>
#include <vel/foundation/event/NotificationCallback.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vel::apps {

using ParsedRequest = ProtocolAction;

class CommandProtocolController {
public:
    // The first positional argument, else the value of "launchHelperArgument".
    explicit CommandProtocolController(const foundation::CommandLineParser& parser);
    ~CommandProtocolController();
    CommandProtocolController(const CommandProtocolController&) = delete;
    CommandProtocolController& operator=(const CommandProtocolController&) = delete;

    bool hasPendingAction() const;
    // Parsed anew on each call.
    std::optional<ParsedRequest> getParsedRequest() const;
    std::optional<std::string> getCommandProtocolUrl() const;
    // Drops the request without executing it.
    void clearRequest();
    // Makes the controller ready and executes the waiting action, if any.
    void handleStartupFlowCompleted();

    // The owner's handler, run (under the mutex) once for each executed action that was not
    // resumed from the preserved-request file. Set once, right after construction.
    foundation::NotificationCallback<const domain::messages::application::ExternalAction&> notificationCallback;

    class Impl;

private:
    // Recursive, so that a handler that asks the controller again does not deadlock.
    mutable std::recursive_mutex mMutex;
    std::unique_ptr<Impl> mImpl;  // guarded by mMutex
};

// The request text with the values of its credential settings (authCode, platformToken,
// AUTH_PASSWORD) removed: the form that goes to logs and telemetry.
std::string redactCommandProtocolUrl(std::string_view url);

}  // namespace vel::apps
