/*
 * Runs the CA-certificate client against peers on the local host: a scripted HTTPS service that
 * hands out certificate lists, and TLS servers whose leaf certificates hang from CAs the store
 * lacks. A connection that meets such a CA waits while the client fetches it, so the tests pump
 * the connections and the library's idle step together, then look at the connection state and at
 * the requests the service saw. The client keeps its base address, preload flag and service name
 * between calls, so a test sets the ones it depends on before it fetches.
 */
#include <netsdk/cacert/TolmCert.h>
#include <netsdk/cert/Asn.h>
#include <netsdk/core/TolmString.h>

#include "../../http/tests/HttpPeers.h"

namespace {

using namespace httptest;
using tlstest::Issued;
using tlstest::OpensslServer;

// CAs the store lacks: one under the test root, one outside it.
struct CaPki {
    // Built on the first call and shared from then on, so the tests see the same keys and
    // certificates.
    static CaPki& get() {
        static CaPki pki;
        return pki;
    }
    TestPki& base = TestPki::get();
    // Members are initialised in declaration order, so a CA has to stand above the leaf that takes
    // its address as issuer: mid before midLeaf, outsider before outsiderLeaf.
    Issued mid = base.issue("mid", "rsa:2048", "/O=Quarn Test/CN=Quarn Test Mid CA", &base.root, TestPki::kCaExt);
    Issued midLeaf = base.issue("mid-leaf", "rsa:2048", "/O=Quarn Test/CN=localhost", &mid, TestPki::kLeafExt);
    Issued other = base.issue("other", "ec:P-256", "/O=Quarn Test/CN=Quarn Test Other CA", &base.root, TestPki::kCaExt);
    // The null issuer leaves this CA without a link to the test root, which is why the store must
    // refuse it.
    Issued outsider = base.issue("outsider", "rsa:2048", "/O=Elsewhere/CN=Outsider CA", nullptr, TestPki::kCaExt);
    Issued outsiderLeaf =
            base.issue("outsider-leaf", "rsa:2048", "/O=Elsewhere/CN=localhost", &outsider, TestPki::kLeafExt);

    // The DER of a PEM certificate as one base64 line.
    static std::string base64Line(const Issued& cert) {
        // getline has already taken the newlines off, so dropping the marker lines leaves one
        // unbroken run of base64.
        std::string text;
        std::istringstream lines(cert.certPem);
        for (std::string line; std::getline(lines, line);)
            if (line.find("-----") == std::string::npos) text += line;
        return text;
    }
};

// The answer of the service: a certificate list as the script's text.
std::string answer(const std::string& elements) {
    std::string xml =
            "<?xml version=\"1.0\"?><cacertificate><certificatelist>" + elements + "</certificatelist></cacertificate>";
    // The answer travels inside a quoted script string, so quotes and newlines are escaped.
    // Content-Length is taken from the unescaped text: a quote counts as one byte there although
    // it fills two characters in the script.
    std::string escaped;
    for (char c : xml) {
        if (c == '"') escaped += "\\\"";
        else if (c == '\n') escaped += "\\n";
        else escaped += c;
    }
    return "HTTP/1.1 200 OK\\r\\nContent-Type: text/xml\\r\\nContent-Length: " + std::to_string(xml.size()) +
           "\\r\\n\\r\\n" + escaped;
}

class CaService : public HttpPeers {
protected:
    void TearDown() override {
        // The address outlasts a test, so it is emptied here to keep the next one from asking a
        // service that has gone.
        TolmCertSetBaseAddress("");
        HttpPeers::TearDown();
    }
    // Pumps the records and the library's idle step.
    bool pump(const std::vector<NetSSLRef*>& refs, const std::function<bool()>& done, int timeoutMs = 30000) {
        // The condition is tested before the deadline, so one that already holds succeeds whatever
        // the time-out. The idle step moves the client's HTTPS exchange; without it a connection
        // would go on waiting for its CA.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            for (NetSSLRef* ref : refs) NetSSLUpdate(ref);
            TolmLibIdleUpdate(0);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    NetSSLRef* start(int port) {
        NetSSLRef* ref = create();
        EXPECT_EQ(NetSSLConnect(ref, 1, "localhost", 0x7f000001, port), 0);
        return ref;
    }
    // Relies on the failure states being numbered from kNetSSLFailUnknown upward; a lower state
    // other than secure counts as still under way.
    static bool ended(NetSSLRef* ref) { return ref->state == kNetSSLSecure || ref->state >= kNetSSLFailUnknown; }
};

TEST_F(CaService, FetchedCaCompletesTwoConnectionsWithOneRequest) {
    CaPki& pki = CaPki::get();
    // Three elements in one answer: base64 DER, malformed base64 and PEM. The bad one stands in
    // the middle to show that it does not stop the one behind it, and enc is spelled in both
    // cases.
    const std::string list = "<certificatelist enc=\"BASE64\">" + CaPki::base64Line(pki.mid) +
                             "</certificatelist><certificatelist enc=\"base64\">!!not base64!!</certificatelist>"
                             "<certificatelist>" +
                             pki.other.certPem + "</certificatelist>";
    ScriptServer service(R"([[["req"],["send",")" + answer(list) + R"("]]])", &TestPki::get().rsaLeaf);
    ASSERT_GT(service.port(), 0);
    TolmCertSetBaseAddress(("https://localhost:" + std::to_string(service.port())).c_str());
    // With preload on, the client would ask for the general list first and use up the only answer
    // in the script.
    ASSERT_EQ(TolmCertControl(TolmFourCc("prld"), 0, 0, nullptr), 0);
    OpensslServer first(pki.midLeaf, {});
    OpensslServer second(pki.midLeaf, {});
    ASSERT_GT(first.port(), 0);
    ASSERT_GT(second.port(), 0);

    // Both wait for the same CA before the service is asked.
    NetSSLRef* a = start(first.port());
    NetSSLRef* b = start(second.port());
    // The fixture's pump, with its idle step, starts only after both connections report 1 here, so
    // the two fetches can share a slot.
    ASSERT_TRUE(tlstest::pumpUntil({a, b},
                                   [&] { return tlstest::status(a, "cfip") == 1 && tlstest::status(b, "cfip") == 1; }));
    ASSERT_TRUE(pump({a, b}, [&] { return ended(a) && ended(b); }));
    EXPECT_EQ(a->state, kNetSSLSecure) << tlstest::failText(a);
    EXPECT_EQ(b->state, kNetSSLSecure) << tlstest::failText(b);

    std::string req, header;
    ASSERT_TRUE(service.request(req, header));
    // The port is that of whichever connection asked first.
    const auto query = [](int port) {
        return "GET /findCACertificates?v=18.0.0&vers=257&name=tests-2024-osx&host=localhost&port=" +
               std::to_string(port) + "&bits=2048&entr|CN=Quarn%20Test%20Mid%20CA&entr|O=Quarn%20Test HTTP/1.1";
    };
    // The expected name is the one completed with year and platform, bits is the RSA size mid was
    // issued with, and spaces in the entries are percent-encoded.
    EXPECT_TRUE(header.find(query(first.port())) != std::string::npos ||
                header.find(query(second.port())) != std::string::npos)
            << header;
    // The PEM element chained to the store too.
    EXPECT_EQ(NetSSLAddCACerts(pki.other.certPem.data(), static_cast<std::int32_t>(pki.other.certPem.size())), 0);
    // Silence for 300 ms shows that the second connection was served by the first one's request.
    EXPECT_FALSE(service.waitFor("REQ", 300));
}

TEST_F(CaService, CaOutsideTheStoreIsNotAdded) {
    CaPki& pki = CaPki::get();
    const std::string list = "<certificatelist>" + pki.outsider.certPem + "</certificatelist>";
    ScriptServer service(R"([[["req"],["send",")" + answer(list) + R"("]]])", &TestPki::get().rsaLeaf);
    ASSERT_GT(service.port(), 0);
    TolmCertSetBaseAddress(("https://localhost:" + std::to_string(service.port())).c_str());
    TolmCertControl(TolmFourCc("prld"), 0, 0, nullptr);
    OpensslServer server(pki.outsiderLeaf, {});
    NetSSLRef* ref = start(server.port());
    ASSERT_TRUE(pump({ref}, [&] { return ended(ref); }));
    // The service did deliver the CA that signed this leaf, but a delivered CA counts only when it
    // chains to the store.
    EXPECT_EQ(ref->state, kNetSSLFailUntrusted) << tlstest::failText(ref);
    // Still unknown: the verified add refuses it again.
    EXPECT_LT(NetSSLAddCACerts(pki.outsider.certPem.data(), static_cast<std::int32_t>(pki.outsider.certPem.size())), 1);
}

TEST_F(CaService, PreloadGoesFirstAndOnlyOnce) {
    // One empty list answers the preload, the other the search. The fetch still ends with 1,
    // because that status tells that the exchange is done, not that a CA was found.
    const std::string empty = answer("");
    ScriptServer service(R"([[["req"],["send",")" + empty + R"("],["req"],["send",")" + empty + R"("]]])",
                         &TestPki::get().rsaLeaf);
    ASSERT_GT(service.port(), 0);
    TolmCertSetBaseAddress(("https://localhost:" + std::to_string(service.port())).c_str());
    NetSSLCertInfo info{};
    TolmStrCopy(info.identity.common, "Some CA", sizeof info.identity.common);
    info.signatureLength = 256;
    const std::int32_t id = TolmCertFetchCA(&info, "example.test", 443);
    ASSERT_GE(id, 1);
    ASSERT_TRUE(pump({}, [&] { return TolmCertFetchStatus(id) != 0; }));
    EXPECT_EQ(TolmCertFetchStatus(id), 1);
    // The flag is cleared once the preload has run, so a later fetch goes straight to the search.
    EXPECT_EQ(TolmCertStatus(TolmFourCc("prld"), nullptr, 0), 0);
    std::string req, header;
    ASSERT_TRUE(service.request(req, header));
    EXPECT_EQ(header.rfind("GET /getCACertificates?v=18.0.0&vers=257&name=tests-2024-osx HTTP/1.1\n", 0), 0u) << header;
    ASSERT_TRUE(service.request(req, header));
    EXPECT_EQ(header.rfind("GET /findCACertificates?", 0), 0u) << header;
    EXPECT_EQ(TolmCertFetchRelease(id), 1);
}

TEST_F(CaService, SlotsAreSharedAndReleased) {
    NetSSLCertInfo info{};
    TolmStrCopy(info.identity.common, "Shared CA", sizeof info.identity.common);
    info.signatureLength = 256;
    TolmCertControl(TolmFourCc("prld"), 0, 0, nullptr);
    // 0 and 17 lie just outside the ids 1-16, while 3 is a valid id whose slot is not in use.
    EXPECT_EQ(TolmCertFetchStatus(0), -2);
    EXPECT_EQ(TolmCertFetchStatus(17), -2);
    EXPECT_EQ(TolmCertFetchStatus(3), -3);
    // No base address, then a plain one: the request fails at once.
    for (const char* base : {"", "http://127.0.0.1:1"}) {
        TolmCertSetBaseAddress(base);
        const std::int32_t id = TolmCertFetchCA(&info, "a.test", 443);
        ASSERT_GE(id, 1);
        EXPECT_EQ(TolmCertFetchCA(&info, "b.test", 8443), id) << "host and port do not take part";
        NetSSLCertInfo otherKey = info;
        // The same name with another signature length is a different CA and takes its own slot.
        otherKey.signatureLength = 512;
        const std::int32_t other = TolmCertFetchCA(&otherKey, "a.test", 443);
        EXPECT_NE(other, id);
        EXPECT_EQ(TolmCertFetchStatus(id), -4) << base;
        // Two fetches hold this id, so the first release drops one hold and the second frees the
        // slot. Together with the release of the other id, this leaves no slot in use for the next
        // pass.
        EXPECT_EQ(TolmCertFetchRelease(id), 0);
        EXPECT_EQ(TolmCertFetchRelease(id), 1);
        EXPECT_EQ(TolmCertFetchStatus(id), -3);
        EXPECT_EQ(TolmCertFetchRelease(other), 1);
    }
    // Names without '-' get the year and platform; others stay.
    char name[128];
    TolmCertControl(TolmFourCc("snam"), 0, 0, const_cast<char*>("client"));
    TolmCertStatus(TolmFourCc("snam"), name, sizeof name);
    EXPECT_STREQ(name, "client-2024-osx");
    TolmCertControl(TolmFourCc("snam"), 0, 0, const_cast<char*>("my-client"));
    TolmCertStatus(TolmFourCc("snam"), name, sizeof name);
    EXPECT_STREQ(name, "my-client");
}

TEST_F(CaService, WithoutAServiceNameSecureConnectsFail) {
    // A newly created client has no service name, which is the state this test needs; the connect
    // is then refused by its return value.
    ASSERT_EQ(TolmCertDestroy(), 0);
    ASSERT_EQ(TolmCertCreate(), 0);
    NetSSLRef* ref = create();
    EXPECT_EQ(NetSSLConnect(ref, 1, "localhost", 0x7f000001, 443), -11);
    NetSSLCertInfo info{};
    EXPECT_EQ(TolmCertFetchCA(&info, "h", 1), -2);
}

}  // namespace
