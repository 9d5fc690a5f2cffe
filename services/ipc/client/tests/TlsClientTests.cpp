#include "ClientTestSupport.h"

#include <gtest/gtest.h>

namespace vel::services::ipc::test {
namespace {

// A CA made by openssl, server certificates signed by it, and the client's.
class Certificates {
public:
    Certificates() {
        run({"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             dir / "ca.key",
             "-out",
             dir / "ca.pem",
             "-days",
             "2",
             "-subj",
             "/CN=test-ca",
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
        issue("localhost", "DNS:localhost", "serverAuth");
        issue("other", "DNS:other.example", "serverAuth");
        issue("client", "DNS:client-name", "clientAuth");
    }

    std::string path(const std::string& name) const { return dir / name; }

    grpc::SslCredentialsOptions clientOptions() const {
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = Quarn::Test::ReadFile(path("ca.pem"));
        options.pem_private_key = Quarn::Test::ReadFile(path("client.key"));
        options.pem_cert_chain = Quarn::Test::ReadFile(path("client.pem"));
        return options;
    }

    nlohmann::json serverConfig(const std::string& name) const {
        return {{"tls", {{"ca", path("ca.pem")}, {"cert", path(name + ".pem")}, {"key", path(name + ".key")}}}};
    }

    bool ok = true;

private:
    void issue(const std::string& name, const std::string& san, const std::string& usage) {
        Quarn::Test::WriteFile(
                dir / (name + ".ext"),
                "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=" + usage + "\n");
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             dir / (name + ".key"), "-out", dir / (name + ".csr"), "-subj", "/CN=" + name});
        run({"openssl", "x509", "-req", "-in", dir / (name + ".csr"), "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key",
             "-CAcreateserial", "-out", dir / (name + ".pem"), "-days", "2", "-extfile", dir / (name + ".ext")});
    }
    void run(const std::vector<std::string>& argv) {
        const auto result = Quarn::Test::RunCommand(argv);
        if (!result.ok()) {
            ok = false;
            ADD_FAILURE() << argv[1] << ": " << result.err;
        }
    }

    Quarn::Test::TempDir dir;
};

TEST_F(ClientTest, TlsWithClientCertificates) {
    QUARN_REQUIRE_TOOL("openssl");
    Certificates certificates;
    ASSERT_TRUE(certificates.ok);
    {
        StandIn server({certificates.serverConfig("localhost")});
        ASSERT_GT(server.port, 0);
        auto client = makeClient(fixedIpcPort(IpcPort(server.port)), {"test.A"}, certificates.clientOptions());
        ASSERT_TRUE(client->connect(std::chrono::milliseconds(3000)).isOk());
        const std::string target = fmt::format("localhost:{}", server.port);
        EXPECT_EQ(countLog(LogSeverity::INFO, "IPC client [client-name], target: [" + target + "]"), 1u);
        EXPECT_EQ(countLog(LogSeverity::INFO, "IPC client [client-name], connected to [" + target + "]"), 1u);
        ASSERT_TRUE(client->send(makeNote("sealed", 5)).isOk());
        const auto create = server.waitFor([](const nlohmann::json& e) { return e["event"] == "create"; });
        ASSERT_TRUE(create);
        EXPECT_EQ((*create)["count"], 5);
    }
    services.logger.clear();
    StandIn other({certificates.serverConfig("other")});
    auto client = makeClient(fixedIpcPort(IpcPort(other.port)), {"test.A"}, certificates.clientOptions());
    EXPECT_TRUE(isNotFound(client->connect(std::chrono::milliseconds(1500))));
    EXPECT_EQ(countLog(LogSeverity::INFO, fmt::format("IPC client [client-name], target: [localhost:{}]", other.port)),
              1u);
    EXPECT_EQ(countLog(LogSeverity::INFO, fmt::format("IPC client [client-name], target: [127.0.0.1:{}]", other.port)),
              1u);
    EXPECT_EQ(other.calls(), 0);
}

}  // namespace
}  // namespace vel::services::ipc::test
