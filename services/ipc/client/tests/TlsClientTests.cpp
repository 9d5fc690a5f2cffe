#include "ClientTestSupport.h"
#include "IpcTestCertificates.h"

#include <gtest/gtest.h>

namespace vel::services::ipc::test {
namespace {

// A CA made by openssl, server certificates signed by it, and the client's.
class Certificates : public TestCertificates {
public:
    Certificates()
        : TestCertificates({{"localhost", "DNS:localhost", "serverAuth"},
                            {"other", "DNS:other.example", "serverAuth"},
                            {"client", "DNS:client-name", "clientAuth"}}) {}

    // The name picks the certificate and key pair, so "other" gives other.pem and other.key, while
    // ca.pem is shared by them all.
    nlohmann::json serverConfig(const std::string& name) const {
        return {{"tls", {{"ca", path("ca.pem")}, {"cert", path(name + ".pem")}, {"key", path(name + ".key")}}}};
    }
};

TEST_F(ClientTest, TlsWithClientCertificates) {
    QUARN_REQUIRE_TOOL("openssl");
    Certificates certificates;
    ASSERT_TRUE(certificates.ok);
    {
        StandIn server({certificates.serverConfig("localhost")});
        ASSERT_GT(server.port, 0);
        auto client = makeClient(fixedIpcPort(IpcPort(server.port)), {"test.A"}, certificates.clientOptions());
        ASSERT_TRUE(client->connect(std::chrono::milliseconds(30000)).isOk());
        const std::string target = fmt::format("localhost:{}", server.port);
        // The name in brackets matches the DNS entry of the client's certificate.
        EXPECT_EQ(countLog(LogSeverity::INFO, "IPC client [client-name], target: [" + target + "]"), 1u);
        EXPECT_EQ(countLog(LogSeverity::INFO, "IPC client [client-name], connected to [" + target + "]"), 1u);
        ASSERT_TRUE(client->send(makeNote("sealed", 5)).isOk());
        const auto create = server.waitFor([](const nlohmann::json& e) { return e["event"] == "create"; });
        ASSERT_TRUE(create);
        EXPECT_EQ((*create)["count"], 5);
    }
    // Drops the first connection's lines, so the counts below see the second client only.
    services.logger.clear();
    StandIn other({certificates.serverConfig("other")});
    auto client = makeClient(fixedIpcPort(IpcPort(other.port)), {"test.A"}, certificates.clientOptions());
    // The CA is the right one here; only the host name in the certificate differs.
    EXPECT_TRUE(isNotFound(client->connect(std::chrono::milliseconds(1500))));
    EXPECT_EQ(countLog(LogSeverity::INFO, fmt::format("IPC client [client-name], target: [localhost:{}]", other.port)),
              1u);
    // The loopback address is expected to be tried as well as localhost, and to fail too.
    EXPECT_EQ(countLog(LogSeverity::INFO, fmt::format("IPC client [client-name], target: [127.0.0.1:{}]", other.port)),
              1u);
    EXPECT_EQ(other.calls(), 0);
}

}  // namespace
}  // namespace vel::services::ipc::test
