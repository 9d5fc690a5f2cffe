#pragma once

// The run status of a launched game, and the messages that carry it as their one member. A
// carrier packs to the same binary bytes as the status itself; in JSON it wraps the status in
// "gameRunStatus".

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/domain/modelwire/ContentWire.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace vel::domain::messages::gls {

// The game process's handle as the sender knows it; only carried.
enum class ProcessHandle : uint64_t {};

struct GameRunStatus {
    static constexpr int32_t kStateRunning = 2;

    std::string masterTitleId;
    model::content::OfferKey offerKey;
    model::Slug slug;
    int32_t state = 1;  // the sender's run state; 2 is running
    int32_t errorCode = 0;
    ProcessHandle processHandle{};
    uint32_t processId = 0;
    uint32_t threadId = 0;
    int32_t exitCode = 0;
    bool runElevated = false;
    model::ownership::RequestSource requestSource = model::ownership::RequestSource::None;
    bool rtssInjectedInLauncher = false;
    int32_t launchErrorTelemetrySent = 0;
    std::string extraContext;

    bool operator==(const GameRunStatus&) const = default;

    friend constexpr auto wireFields(std::type_identity<GameRunStatus>) {
        namespace wire = vel::serialization;
        using G = GameRunStatus;
        return wire::fieldList(wire::field("masterTitleId", &G::masterTitleId), wire::field("offerKey", &G::offerKey),
                               wire::field("slug", &G::slug), wire::field("state", &G::state),
                               wire::field("errorCode", &G::errorCode), wire::field("processHandle", &G::processHandle),
                               wire::field("processId", &G::processId), wire::field("threadId", &G::threadId),
                               wire::field("exitCode", &G::exitCode), wire::field("runElevated", &G::runElevated),
                               wire::field("requestSource", &G::requestSource),
                               wire::field("rtssInjectedInLauncher", &G::rtssInjectedInLauncher),
                               wire::field("launchErrorTelemetrySent", &G::launchErrorTelemetrySent),
                               wire::field("extraContext", &G::extraContext));
    }
};

// One carrier of a run status under a type name of its own.
#define VEL_GLS_RUN_STATUS_CARRIER(Name)                                                                            \
    struct Name {                                                                                                   \
        GameRunStatus gameRunStatus;                                                                                \
        bool operator==(const Name&) const = default;                                                               \
        friend constexpr auto wireFields(std::type_identity<Name>) {                                                \
            return vel::serialization::fieldList(vel::serialization::field("gameRunStatus", &Name::gameRunStatus)); \
        }                                                                                                           \
    }

VEL_GLS_RUN_STATUS_CARRIER(GameStartedSuspendedNotification);
VEL_GLS_RUN_STATUS_CARRIER(GameResumedNotification);
// The outcome of a launch through another store's launcher.
VEL_GLS_RUN_STATUS_CARRIER(ExternalLauncherResult);
// The elevation proxy's reports of the game it launched.
VEL_GLS_RUN_STATUS_CARRIER(GepGameRunStatus);
VEL_GLS_RUN_STATUS_CARRIER(GepGameStartedSuspendedNotification);
VEL_GLS_RUN_STATUS_CARRIER(GepGameResumedNotification);

#undef VEL_GLS_RUN_STATUS_CARRIER

// Resume a game that was started suspended.
struct ResumeGameRequest {
    bool isZelEnabled = true;

    bool operator==(const ResumeGameRequest&) const = default;

    friend constexpr auto wireFields(std::type_identity<ResumeGameRequest>) {
        return vel::serialization::fieldList(
                vel::serialization::field("isZelEnabled", &ResumeGameRequest::isZelEnabled));
    }
};

}  // namespace vel::domain::messages::gls
