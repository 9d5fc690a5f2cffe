// The trust set-up of the TLS layer: CA certificates from resources and anchors, and the key
// blocklist, seen through requests to a TLS server whose leaf an openssl-made root signed.

#include "TolmHttpTestPeers.h"

#include <netsdk/cert/X509.h>
#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/TlsTrust.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <future>

namespace {

using namespace tolmhttp_test;
using vel::foundation::ResourceManager;
using vel::foundation::utils::Singleton;
using vel::services::HttpResultPair;
using vel::services::HttpStatus;
using namespace vel::services::httpUtils;

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

SpkiDigest spkiDigest(const std::string& keyFile) {
    SpkiDigest digest{};
    const std::vector<uint8_t> bytes = Quarn::Test::SpkiSha256(keyFile);
    if (bytes.size() == digest.size()) std::copy(bytes.begin(), bytes.end(), digest.begin());
    return digest;
}

class TlsTrust : public Connection {
protected:
    void SetUp() override {
        QUARN_REQUIRE_TOOL("openssl");
        Connection::SetUp();
        ASSERT_TRUE(pki.ok);
        ASSERT_NE(server.port(), 0);
        Singleton<ResourceManager>::create();
    }
    void TearDown() override {
        setSpkiBlocklistDigests({});
        loadSpkiBlocklist();
        Singleton<ResourceManager>::destroy();
        Connection::TearDown();
    }

    HttpStatus fetch() {
        vel::services::tolmHttp::TolmHttpClient client(1);
        std::promise<HttpResultPair> done;
        vel::services::HttpRequest request;
        request.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
        client.sendRequest(
                std::move(request),
                vel::services::IHttpClient::Completion([&](HttpResultPair&& pair) { done.set_value(std::move(pair)); },
                                                       VEL_SOURCE_LOCATION),
                [](vel::foundation::UniqueFunction<void()>&& task) { task(); });
        auto future = done.get_future();
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return HttpStatus::Unknown;
        return future.get().response.status;
    }

    Quarn::Test::TempDir dir{"quarn-tls-trust"};
    TestPki pki{dir};
    CountingServer server{pki.leafFile, pki.leafKey};
};

TEST_F(TlsTrust, WithoutTheCaTheHandshakeFails) { EXPECT_EQ(fetch(), HttpStatus::SecureConnectionError); }

TEST_F(TlsTrust, AResourceCaInstalledAtStartUpIsTrusted) {
    Singleton<ResourceManager>::getMutable().addResource("/CACertificates/test.pem",
                                                         bytesOf(Quarn::Test::ReadFile(pki.rootFile)));
    installTlsTrust({});
    EXPECT_EQ(fetch(), static_cast<HttpStatus>(200));
}

TEST_F(TlsTrust, ResourcesComeFirstThenTheAnchors) {
    const std::string root = Quarn::Test::ReadFile(pki.rootFile);
    Singleton<ResourceManager>::getMutable().addResource("/CACertificates/test.pem", bytesOf(root));
    Singleton<ResourceManager>::getMutable().addResource("/other/skip.pem", bytesOf("not listed"));
    const auto listed = collectCaCertificates([] { return std::vector<std::string>{"anchor-1", "anchor-2"}; });
    EXPECT_EQ(listed, (std::vector<std::string>{root, "anchor-1", "anchor-2"}));
    EXPECT_EQ(collectCaCertificates({}), std::vector<std::string>{root});
}

TEST_F(TlsTrust, ABlocklistedServerKeyFailsTheHandshake) {
    Singleton<ResourceManager>::getMutable().addResource("/cacertificates/test.pem",
                                                         bytesOf(Quarn::Test::ReadFile(pki.rootFile)));
    setSpkiBlocklistDigests({spkiDigest(pki.leafKey)});
    installTlsTrust({});
    EXPECT_EQ(fetch(), HttpStatus::SecureConnectionError);
}

TEST_F(TlsTrust, ABlocklistedCaIsRefusedAndTheNextInstalls) {
    const TestCertificate other(dir);
    ASSERT_TRUE(other.ok);
    const std::string blocked = Quarn::Test::ReadFile(other.certFile);
    setSpkiBlocklistDigests({spkiDigest(other.keyFile)});
    loadSpkiBlocklist();
    EXPECT_EQ(NetSSLAddCACertsUnverified(blocked.data(), static_cast<int32_t>(blocked.size())), -103);
    Singleton<ResourceManager>::getMutable().addResource("/cacertificates/a.pem", bytesOf(blocked));
    installTlsTrust([&] { return std::vector<std::string>{Quarn::Test::ReadFile(pki.rootFile)}; });
    EXPECT_EQ(fetch(), static_cast<HttpStatus>(200));
}

TEST_F(TlsTrust, WithNothingSetNoListIsInForce) {
    const std::string root = Quarn::Test::ReadFile(pki.rootFile);
    loadSpkiBlocklist();
    EXPECT_EQ(services.logger.lines().size(), 0u);
    EXPECT_EQ(NetSSLAddCACertsUnverified(root.data(), static_cast<int32_t>(root.size())), 1);
    EXPECT_EQ(fetch(), static_cast<HttpStatus>(200));
}

}  // namespace
