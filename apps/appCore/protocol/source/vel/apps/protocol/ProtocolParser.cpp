#include <vel/apps/protocol/ProtocolParser.h>

#include <vel/domain/model/Identifiers.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/utilities/Base64.h>
#include <vel/foundation/utilities/IntegerParsing.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utilities/TextConversions.h>
#include <vel/foundation/xml/NodeWalking.h>
#include <vel/fs/FileDescriptor.h>
#include <vel/services/logging/Log.h>

#include <quarn/xml/XmlReader.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace vel::apps {

namespace {

using domain::messages::application::ExternalActionType;
using domain::model::AnyCatalogId;
using foundation::file::ReadFileError;

constexpr uint64_t kMaxRtpFileSize = 67'108'864;
constexpr int32_t kSteamPlatform = 2;

bool commandIs(std::string_view command, std::string_view prefix) {
    return foundation::startsWithIgnoreCase(command, prefix);
}

void addUntypedIds(std::string_view list, std::vector<AnyCatalogId>& ids) {
    for (auto& part : foundation::split(list, ',')) ids.emplace_back(part);
}

vel::Result<std::vector<uint8_t>, ReadFileError> readRegularFile(const std::string& path) {
    // Non-blocking, so that a FIFO or a device named by a URL cannot hold the caller in open().
    const fs::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        return makeError(ReadFileError{error == ENOENT ? ReadFileError::FileDoesNotExist : ReadFileError::CouldNotOpen,
                                       error, 0});
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return makeError(ReadFileError{ReadFileError::CouldNotOpen, errno, 0});
    const auto attributes = static_cast<int32_t>(info.st_mode & 07777);
    if (!S_ISREG(info.st_mode)) return makeError(ReadFileError{ReadFileError::CouldNotOpen, EINVAL, attributes});
    const auto size = static_cast<uint64_t>(info.st_size);
    if (size == 0) return makeError(ReadFileError{ReadFileError::FileIsEmpty, 0, 0});
    if (size > kMaxRtpFileSize) return makeError(ReadFileError{ReadFileError::FileTooLarge, 0, 0});
    std::vector<uint8_t> bytes(size);
    for (size_t got = 0; got < bytes.size();) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return makeError(ReadFileError{ReadFileError::IncompleteRead, n < 0 ? errno : 0, attributes});
        got += static_cast<size_t>(n);
    }
    return makeOk(std::move(bytes));
}

}  // namespace

// One table for the process, built on the first parse; keys ignore ASCII case.
struct SchemeTable {
    using Parse = void (ProtocolParser::*)();
    using Map =
            std::unordered_map<std::string, Parse, foundation::CaseInsensitiveHash, foundation::CaseInsensitiveEqual>;

    static const Map& get() {
        static const Map table = {
                {"ambrel", &ProtocolParser::parseProtocolAmbrel},
                {"ambrel2", &ProtocolParser::parseProtocolAmbrel2},
                {"epic2quarn", &ProtocolParser::parseProtocolEpic2Quarn},
                {"link2quarn", &ProtocolParser::parseProtocolLink2Quarn},
                {"steam2quarn", &ProtocolParser::parseProtocolSteam2Quarn},
                {"xbox2quarn", &ProtocolParser::parseProtocolXbox2Quarn},
                {"quarnconnect.microsoft", &ProtocolParser::parseProtocolQuarnConnectMicrosoft},
        };
        return table;
    }
};

ProtocolParser::ProtocolParser(const std::string& url) { parseUrl(url); }

void ProtocolParser::parseUrl(const std::string& url) {
    mAction.protocolUrl = url;
    if (foundation::equalsIgnoreCase(url, "true")) {
        mAction.type = ActionType::ResumePreservedAction;
        return;
    }
    std::string text = url;
    std::replace(text.begin(), text.end(), '\\', '/');

    std::string scheme;
    if (const size_t p = text.find("://"); p != std::string::npos) {
        scheme = text.substr(0, p);
        const std::string_view rest = std::string_view(text).substr(p + 3);
        const size_t q = rest.find('?');
        mCommand = std::string(rest.substr(0, q));
        if (q != std::string_view::npos) mQuery.addFromString(rest.substr(q + 1), "=", "&", true);
    }

    const auto& table = SchemeTable::get();
    if (const auto found = table.find(scheme); found != table.end()) {
        (this->*found->second)();
    } else {
        VEL_LOG(ERROR, "Unhandled protocol=[{}]", scheme);
    }
    mAction.authCode = query("authCode");
}

void ProtocolParser::logUnsupportedCommand(const char* scheme) const {
    VEL_LOG(ERROR, "Unsupported {} protocol command=[{}]", scheme, mCommand);
}

void ProtocolParser::parseProtocolAmbrel() {
    constexpr std::string_view kLaunch = "LaunchGame/";
    constexpr std::string_view kLaunchRtp = "LaunchGameRtP/";
    constexpr std::string_view kLibrary = "library/";
    constexpr std::string_view kStore = "store/";
    const std::string_view command = mCommand;
    if (commandIs(command, kLaunch)) {
        mAction.type = ActionType::GameLaunch;
        addUntypedIds(command.substr(kLaunch.size()), mAction.anyCatalogIds);
    } else if (commandIs(command, kLaunchRtp)) {
        mAction.type = ActionType::GameLaunch;
        populateIdListFromRtpFile(std::string(command.substr(kLaunchRtp.size())), mAction.anyCatalogIds);
    } else if (commandIs(command, kLibrary)) {
        mAction.type = ActionType::LibraryOpen;
        mAction.anyCatalogIds.emplace_back(std::string(command.substr(kLibrary.size())));
    } else if (commandIs(command, "store/checkout")) {
        mAction.type = ActionType::StoreCheckout;
        const std::string contextType = query("contextType");
        if (contextType.empty() || foundation::equalsIgnoreCase(contextType, "OFFER")) {
            for (auto& id : foundation::split(query("id"), ','))
                mAction.anyCatalogIds.emplace_back(domain::model::OfferId(std::move(id)));
        } else {
            VEL_LOG(ERROR, "Unsupported contextType=[{}] for store/checkout, expected OFFER", contextType);
        }
    } else if (commandIs(command, kStore)) {
        mAction.type = ActionType::StoreOpen;
        mAction.anyCatalogIds.emplace_back(std::string(command.substr(kStore.size())));
    } else {
        logUnsupportedCommand("ambrel");
    }
    mAction.cmdParams = query("CommandParams");
    mAction.platform = "Quarn";
}

void ProtocolParser::parseProtocolAmbrel2() {
    if (commandIs(mCommand, "game/launch")) {
        mAction.type = ActionType::GameLaunch;
        if (const std::string rtpFile = query("rtpfile"); !rtpFile.empty())
            populateIdListFromRtpFile(rtpFile, mAction.anyCatalogIds);
    } else if (commandIs(mCommand, "library/open")) {
        mAction.type = ActionType::LibraryOpen;
    } else if (commandIs(mCommand, "store/open")) {
        mAction.type = ActionType::StoreOpen;
    } else if (commandIs(mCommand, "store/checkout")) {
        mAction.type = ActionType::StoreCheckout;
    } else {
        logUnsupportedCommand("ambrel2");
    }

    const std::string contextType = query("contextType");
    for (auto& id : foundation::split(query("id"), ',')) {
        if (foundation::equalsIgnoreCase(contextType, "OFFER")) {
            mAction.anyCatalogIds.emplace_back(domain::model::OfferId(std::move(id)));
        } else if (foundation::equalsIgnoreCase(contextType, "MASTERTITLE")) {
            mAction.anyCatalogIds.emplace_back(domain::model::MasterTitleId(std::move(id)));
        } else if (foundation::equalsIgnoreCase(contextType, "SLUG")) {
            mAction.anyCatalogIds.emplace_back(domain::model::Slug(std::move(id)));
            mAction.trackingId = query("trackingId");
        } else if (!foundation::equalsIgnoreCase(contextType, "PAGE")) {
            mAction.anyCatalogIds.emplace_back(std::move(id));
        }
    }
    addUntypedIds(query("offerIds"), mAction.anyCatalogIds);
    mAction.cmdParams = query("cmdParams");
    mAction.platform = "Quarn";
    mAction.clientPage = query("clientPage");
}

void ProtocolParser::parseLaunchGameCommand(const char* scheme) {
    if (!commandIs(mCommand, "launchgame")) {
        logUnsupportedCommand(scheme);
        return;
    }
    mAction.type = ActionType::GameLaunch;
    const auto parts = foundation::split(mCommand, '/');
    if (parts.size() == 2) mAction.externalAppId = parts[1];
}

void ProtocolParser::readStoreRelayParameters(const char* platform) {
    mAction.cmdParams = query("cmdParamsBase64");
    mAction.platform = platform;
    mAction.source = query("source");
    mAction.offerId = foundation::urlDecode(query("offerId"));
    mAction.authPassword = query("AUTH_PASSWORD");
    mAction.platformToken = query("platformToken");
    mAction.entitlementSource = query("entitlement_source");
    mAction.locale = query("locale");
    mAction.isTrial = mQuery.getBool("isTrial", false);
}

void ProtocolParser::readGameInvite() {
    auto payload = foundation::base64Decode(query("gameInvitePayload"));
    if (payload.isOk()) {
        mAction.gameInvitePayload = payload.unwrapUnchecked();
    } else {
        VEL_LOG(ERROR, "Failed to decode game invite payload: {}", payload.peekErrorUnchecked());
    }
    auto fromUser = foundation::parseInteger(query("gameInviteFromUser"), false);
    if (fromUser.isOk()) mAction.gameInviteFromUserId = fromUser.unwrapUnchecked();
}

void ProtocolParser::parseProtocolEpic2Quarn() {
    parseLaunchGameCommand("epic2quarn");
    readStoreRelayParameters("epic");
    VEL_LOG(DEBUG,
            "CLI parameters: cmdParams [{}], platform [{}], source [{}], entitlementSource [{}], locale [{}], isTrial "
            "[{}]",
            mAction.cmdParams, mAction.platform, mAction.source, mAction.entitlementSource, mAction.locale,
            mAction.isTrial);
}

void ProtocolParser::parseProtocolSteam2Quarn() {
    parseLaunchGameCommand("steam2quarn");
    readStoreRelayParameters("steam");
    readGameInvite();
    mAction.gameInvitePlatform = kSteamPlatform;
    mAction.gameInviteInitial = true;
    VEL_LOG(DEBUG,
            "CLI parameters: cmdParams [{}], platform [{}], source [{}], entitlementSource [{}], locale [{}], isTrial "
            "[{}]",
            mAction.cmdParams, mAction.platform, mAction.source, mAction.entitlementSource, mAction.locale,
            mAction.isTrial);
}

void ProtocolParser::parseProtocolLink2Quarn() {
    parseLaunchGameCommand("link2quarn");
    mAction.cmdParams = query("cmdParamsBase64");
    mAction.platform = query("platform");
    mAction.authPassword = query("AUTH_PASSWORD");
    mAction.platformToken = query("platformToken");
    mAction.entitlementSource = query("entitlement_source");
    mAction.locale = query("locale");
    mAction.isTrial = mQuery.getBool("isTrial", false);
    readGameInvite();
    if (foundation::equalsIgnoreCase(mAction.platform, "steam")) mAction.gameInvitePlatform = kSteamPlatform;
    mAction.gameInviteInitial = true;
    VEL_LOG(DEBUG, "CLI parameters: cmdParams [{}], platform [{}], entitlementSource [{}], locale [{}], isTrial [{}]",
            mAction.cmdParams, mAction.platform, mAction.entitlementSource, mAction.locale, mAction.isTrial);
    if (foundation::equalsIgnoreCase(mAction.platform, "LUNA") && mAction.authPassword.empty())
        VEL_LOG(ERROR, "AccessToken is empty when making a Luna request");
}

void ProtocolParser::parseProtocolXbox2Quarn() {
    parseLaunchGameCommand("xbox2quarn");
    mAction.cmdParams = query("cmdParamsBase64");
    mAction.platform = "xbox";
    mAction.platformToken = query("platformToken");
    mAction.locale = query("locale");
    mAction.isTrial = mQuery.getBool("isTrial", false);
}

void ProtocolParser::parseProtocolQuarnConnectMicrosoft() {
    if (foundation::equalsIgnoreCase(mCommand, "launch")) mAction.type = ActionType::LaunchQuarnConnect;
    mAction.platform = "xboxApp";
    mAction.version = query("version");
    // The range is checked here: a port number from a URL must not reach the port's own check.
    const auto number = foundation::parseInteger(query("port"), false);
    const uint64_t port = number.isOk() ? number.peekUnchecked() : 0;
    mAction.port = services::ipc::IpcPort(static_cast<uint16_t>(services::ipc::isPortInRange(port) ? port : 0));
}

vel::Result<std::vector<std::string>, std::string> readGameIdsFromRtpFile(const std::string& path) {
    auto read = readRegularFile(path);
    if (read.isError()) {
        const ReadFileError error = read.unwrapErrorUnchecked();
        return makeError(fmt::format("Unable to open file [{}] reason [{}] errorCode [{}]", path,
                                     foundation::file::toString(error), error.errorCode));
    }
    const std::vector<uint8_t> bytes = read.unwrapUnchecked();
    Quarn::XML::XmlReader reader;
    reader.AddInputBuffer(bytes.data(), bytes.size(), Quarn::XML::kEncodingAuto, nullptr, false);
    std::string list;
    const foundation::xml::NodeMap handlers = {
            {"gameIDs", [&list](Quarn::XML::XmlReader& at) { list = foundation::xml::getNodeValue(at); }}};
    if (!foundation::xml::processNodes(reader, "rtp", handlers) || list.empty())
        return makeError(fmt::format("XML element [<{}>] was missing or empty", "gameIDs"));
    return makeOk(foundation::split(list, ','));
}

bool populateIdListFromRtpFile(const std::string& path, std::vector<AnyCatalogId>& ids) {
    auto gameIds = readGameIdsFromRtpFile(foundation::urlDecode(path));
    if (gameIds.isError()) {
        VEL_LOG(ERROR, "Error reading RTP file: {}", gameIds.peekErrorUnchecked());
        return false;
    }
    for (auto& id : gameIds.unwrapUnchecked()) ids.emplace_back(std::move(id));
    return true;
}

ExternalActionType convertActionType(ActionType type) {
    switch (type) {
    case ActionType::Invalid: return ExternalActionType::None;
    case ActionType::GameLaunch: return ExternalActionType::GameLaunch;
    case ActionType::LibraryOpen: return ExternalActionType::LibraryOpen;
    case ActionType::StoreOpen: return ExternalActionType::StoreOpen;
    case ActionType::StoreCheckout: return ExternalActionType::StoreCheckout;
    default: break;
    }
    VEL_ASSERT_UNCONDITIONAL(Error, "Missing ExternalActionType for ActionType [{}]", static_cast<int32_t>(type));
    return ExternalActionType::None;
}

}  // namespace vel::apps
