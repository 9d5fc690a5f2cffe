#pragma once

// The backends of a signed-in user's install, shared by the tests that install a game through a
// running service: nginx serves the archive zip made, the GraphQL stand-in answers the library's
// queries and the download URL query. The library holds one game, "sw-OF-01" (offer "OF-01",
// entitlement "10"), whose install check names a file of the archive under a key no bundle
// registers, so the records rest on the install folder.

#include "BackendRecords.h"
#include "GraphQLStandInServer.h"
#include <vel/domain/messagecore/Pack.h>
#include <vel/domain/messages/auth/AccountAuthUpdate.h>
#include <vel/domain/messages/content/InstallRequests.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace install_test {

inline constexpr int kInstalled = 5;
inline constexpr const char* kCompleted = "vel::domain::messages::content::InstallCompleted";
inline constexpr const char* kUpdated = "vel::domain::messages::content::InstallUpdated";
inline constexpr const char* kContent = "vel::domain::messages::content::ContentUpdated";

// The account update of a signed-in user whose token lasts an hour from now.
inline std::string signInUpdate(const std::string& token = "token-1") {
    vel::domain::messages::auth::AccountAuthUpdate update;
    update.reason = 0;
    auto& auth = update.authInfo;
    auth.authenticated = true;
    auth.userId = "1000123";
    auth.sessionId = "session-1";
    auth.accessToken = vel::domain::model::auth::AccessToken(token);
    auth.expiresIn = std::chrono::hours(1);
    auth.systemClock = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    auth.networkOnline = true;
    return vel::foundation::messaging::packJson(update).peekUnchecked();
}

// The request to install the library's game into the folder.
inline std::string installRequest(const std::string& folder) {
    vel::domain::messages::content::InstallContentRequestMsg request;
    request.data.offerIds = {vel::domain::model::OfferId("OF-01")};
    request.data.installPath = folder;
    request.data.preferredLanguage = "en_US";
    request.data.trigger = "user";
    return vel::foundation::messaging::packJson(request).peekUnchecked();
}

// The events of quarn-ipc's output file of one message type, as JSON, in the order received.
inline std::vector<nlohmann::json> messagesOf(const std::string& file, const std::string& type) {
    std::vector<nlohmann::json> found;
    for (const auto& line : Quarn::Test::Lines(Quarn::Test::ReadFile(file))) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "message" && event.value("type", "") == type)
            found.push_back(event["message"]);
    }
    return found;
}

// The library's one game as a record of an install update or status: its status and base path,
// or none.
inline std::optional<std::pair<int, std::string>> gameRecord(const nlohmann::json& message) {
    for (const auto& info : message.value("contentInfo", nlohmann::json::array())) {
        if (info.value("softwareId", "") == "sw-OF-01")
            return std::pair{info["detailedState"].value("installStatus", -1), info.value("baseInstallPath", "")};
    }
    return std::nullopt;
}

// Whether the library document of a ContentUpdated lists the game's entitlement.
inline bool listsTheGame(const std::string& file) {
    for (const auto& content : messagesOf(file, kContent)) {
        const auto document = nlohmann::json::parse(content.value("serializedContent", ""), nullptr, false);
        if (!document.is_object()) continue;
        for (const auto& info : document.value("contentInfos", nlohmann::json::array()))
            if (info.value("entitlementID", "") == "10") return true;
    }
    return false;
}

class InstallBackends {
public:
    // Fails the test (fatally) when a peer does not start.
    void start() {
        ASSERT_NE(graphql.port(), 0) << "the python3 GraphQL stand-in did not start";
        ::chmod(folders.path().c_str(), 0755);
        ASSERT_NO_FATAL_FAILURE(makeArchive());
        ASSERT_NO_FATAL_FAILURE(serve());
    }

    // The peers for the archive already in served/.
    void serve() {
        ASSERT_NE(graphql.port(), 0) << "the python3 GraphQL stand-in did not start";
        ::chmod(folders.path().c_str(), 0755);
        Quarn::Test::NginxOptions options;
        options.http = "  default_type application/octet-stream;\n";
        nginx.emplace(folders / "served", options);
        ASSERT_NE(nginx->port(), 0) << "nginx did not start";

        graphql.setRoute("proxy", {{200, "{}"}});
        // A download entitlement: the one kind of a base game this client installs.
        nlohmann::json item = library_test::ostrelItem("10", "OF-01");
        item["entitlementTag"] = "AMBREL_DOWNLOAD";
        const nlohmann::json items = {item};
        const nlohmann::json page = {{"data", {{"me", {{"legacyEntitlements", {{"items", items}, {"next", ""}}}}}}}};
        graphql.setRoute("getLegacyEntitlements", {{200, page.dump()}});
        nlohmann::json offer = catalog_test::offer("OF-01");
        offer["installCheckOverride"] = "[com.quarn.test.e2e]game.bin";
        offer["downloadStartDate"] = "2026-01-01T00:00:00";
        graphql.setCatalog({{"offers", {{"OF-01", offer}}},
                            {"products", {{"OF-01", catalog_test::product("OF-01", "slug-OF-01")}}},
                            {"steam", nlohmann::json::object()}});
        contentlibrary_test::StandInReply fromCatalog;
        fromCatalog.fromCatalog = true;
        graphql.setRoute("getLegacyCatalogDefs", {fromCatalog});
        const nlohmann::json jit = {
                {"data",
                 {{"jitUrl",
                   {{"url", nginx->url("/content.zip")},
                    {"archiveSize", std::filesystem::file_size(folders / "served/content.zip")}}}}}};
        graphql.setRoute("JitUrlRequest", {{200, jit.dump()}});
    }

    // The lines of a developer override file that point the service at the backends.
    std::string settings() const {
        return "graphql.url=" + graphql.url() + "\napp.gateway.url=" + graphql.origin() + "\n";
    }
    std::string gamesFolder() const { return folders / "games"; }
    std::string gameFolder() const { return folders / "games/Game.app/"; }
    std::string archive() const { return folders / "served/content.zip"; }

    Quarn::Test::TempDir folders{"quarn-bgs-install"};
    contentlibrary_test::GraphQLStandIn graphql;
    std::optional<Quarn::Test::Nginx> nginx;

    // The served archive, zipped from the tree folder (tests may add to the tree first).
    void makeArchive() {
        const std::string tree = folders / "tree";
        std::string big(400000, '\0');
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
        const std::vector<std::pair<std::string, std::string>> files = {
                {"installerdata.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<contentManifest>\n"
                 "  <gameVersion useGameVersion=\"1\">3.1.4.1</gameVersion>\n</contentManifest>\n"},
                {"game.bin", big},
                {"docs/readme.txt", std::string(50000, 'r')},
                {"docs/deep/notes.txt", "notes\n"}};
        for (const auto& [path, content] : files) {
            std::filesystem::create_directories(std::filesystem::path(tree + "/" + path).parent_path());
            Quarn::Test::WriteFile(tree + "/" + path, content);
        }
        std::filesystem::create_directories(folders / "served");
        const auto zipped = Quarn::Test::RunShell("cd '" + tree + "' && zip -q -r -n .bin '" + archive() + "' .");
        ASSERT_TRUE(zipped.ok()) << zipped.err;
    }
};

}  // namespace install_test
