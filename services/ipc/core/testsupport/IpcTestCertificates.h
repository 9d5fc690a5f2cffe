/*
 * Builds a throwaway certificate authority in a temporary folder by running the openssl command,
 * then signs one certificate for each requested leaf. The constructor does all the work, so the
 * files are there for path, read and clientOptions once it returns. A failed command is recorded
 * as a test failure and clears ok, but the remaining commands still run.
 */
#pragma once

#include <quarn/test/TestKit.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vel::services::ipc::test {

// A CA made by openssl and the certificates it signs, for the gRPC tests of the IPC
// client and server. The folder lies under /tmp, readable by another user where a
// test needs it.
class TestCertificates {
public:
    struct Leaf {
        // Used as the stem of the leaf's files and as its common name; the two fields below go
        // into the extension file as written, so they need openssl's syntax, such as DNS:localhost
        // and serverAuth.
        std::string name;
        std::string subjectAltName;
        std::string extendedKeyUsage;
    };

    explicit TestCertificates(const std::vector<Leaf>& leaves) {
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
        // Signing needs ca.key and ca.pem, so the leaves come after the authority.
        for (const Leaf& leaf : leaves) issue(leaf);
    }

    std::string path(const std::string& name) const { return dir / name; }
    std::string read(const std::string& name) const { return Quarn::Test::ReadFile(dir / name); }

    // Reads client.key and client.pem, so one of the leaves must be named "client".
    grpc::SslCredentialsOptions clientOptions() const {
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = read("ca.pem");
        options.pem_private_key = read("client.key");
        options.pem_cert_chain = read("client.pem");
        return options;
    }

    bool ok = true;
    Quarn::Test::TempDir dir{"quarn-ipc-certs", "/tmp"};

private:
    void issue(const Leaf& leaf) {
        Quarn::Test::WriteFile(dir / (leaf.name + ".ext"),
                               "subjectAltName=" + leaf.subjectAltName +
                                       "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=" + leaf.extendedKeyUsage + "\n");
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             dir / (leaf.name + ".key"), "-out", dir / (leaf.name + ".csr"), "-subj", "/CN=" + leaf.name});
        // The extensions are given again through the extension file because openssl x509 does not
        // copy them from the request by default.
        run({"openssl", "x509", "-req", "-in", dir / (leaf.name + ".csr"), "-CA", dir / "ca.pem", "-CAkey",
             dir / "ca.key", "-CAcreateserial", "-out", dir / (leaf.name + ".pem"), "-days", "2", "-extfile",
             dir / (leaf.name + ".ext")});
    }
    void run(const std::vector<std::string>& argv) {
        const auto result = Quarn::Test::RunCommand(argv);
        if (!result.ok()) {
            ok = false;
            ADD_FAILURE() << argv[1] << ": " << result.err;
        }
    }
};

}  // namespace vel::services::ipc::test
