#pragma once

// The launch-request URLs of the suite's schemes ("ambrel", "ambrel2", "epic2quarn",
// "link2quarn", "steam2quarn", "xbox2quarn", "quarnconnect.microsoft", and the resume request
// "true"), read into a ProtocolAction. A parser belongs to the thread that made it; several
// parsers may run on several threads at once. Nothing here throws for bad input: the log says
// why, and credentials (authCode, authPassword, platformToken) are never logged.

#include <vel/domain/messages/application/ExternalActionType.h>
#include <vel/domain/model/AnyCatalogId.h>
#include <vel/foundation/result/Result.h>
#include <vel/foundation/utilities/KVPs.h>
#include <vel/services/ipc/IpcPort.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vel::apps {

enum class ActionType : int32_t {
    Invalid = 0,
    GameLaunch = 1,
    LibraryOpen = 2,
    StoreOpen = 3,
    StoreCheckout = 4,
    LaunchQuarnConnect = 5,
    ResumePreservedAction = 6,
};

struct ProtocolAction {
    ActionType type = ActionType::Invalid;
    std::vector<domain::model::AnyCatalogId> anyCatalogIds;
    std::string authCode;
    std::string cmdParams;  // as it stands in the URL
    std::string platform;
    std::string source;
    std::string trackingId;
    std::string clientPage;
    std::string externalAppId;
    std::string authPassword;   // a credential
    std::string platformToken;  // a credential
    std::string entitlementSource;
    std::string locale;
    int32_t gameInvitePlatform = 0;
    std::string gameInvitePayload;  // decoded bytes
    uint64_t gameInviteFromUserId = 0;
    bool gameInviteInitial = false;
    bool isTrial = false;
    std::string offerId;  // percent-decoded
    std::string version;
    services::ipc::IpcPort port;
    std::string protocolUrl;  // the URL exactly as given
};

class ProtocolParser {
public:
    explicit ProtocolParser(const std::string& url);

    const ProtocolAction& action() const { return mAction; }
    // The query's pairs as they stand in the URL (keys exact, nothing decoded).
    const KVPs& queryParameters() const { return mQuery; }
    // The part between "://" and "?", as it stands in the URL.
    const std::string& command() const { return mCommand; }

private:
    void parseUrl(const std::string& url);
    void parseProtocolAmbrel();
    void parseProtocolAmbrel2();
    void parseProtocolEpic2Quarn();
    void parseProtocolLink2Quarn();
    void parseProtocolSteam2Quarn();
    void parseProtocolXbox2Quarn();
    void parseProtocolQuarnConnectMicrosoft();

    // The "launchgame[/<app id>]" command of the relayed schemes.
    void parseLaunchGameCommand(const char* scheme);
    // The store-relay keys that epic2quarn and steam2quarn share.
    void readStoreRelayParameters(const char* platform);
    void readGameInvite();
    void logUnsupportedCommand(const char* scheme) const;
    std::string query(const std::string& key) const { return mQuery.get(key, ""); }

    ProtocolAction mAction;
    std::string mCommand;
    KVPs mQuery;

    friend struct SchemeTable;
};

// Appends the ids of the RtP file at the percent-decoded path as untyped ids; false, with ids
// untouched and "Error reading RTP file: ..." logged, when the file cannot be used.
bool populateIdListFromRtpFile(const std::string& path, std::vector<domain::model::AnyCatalogId>& ids);
// The comma-separated game ids of the file's <rtp><gameIDs> element. Only a regular file of at
// most 64 MiB is read; opening never waits (a FIFO or device is refused).
vel::Result<std::vector<std::string>, std::string> readGameIdsFromRtpFile(const std::string& path);

// None, after an Error report, for a type without counterpart.
domain::messages::application::ExternalActionType convertActionType(ActionType type);

}  // namespace vel::apps
