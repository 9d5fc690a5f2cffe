// NetUpnp against a python3 stand-in gateway on 127.0.0.1: discovery, the
// description walk, the SOAP bytes and the answers to scripted faults.
#include <netsdk/core/NetConn.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/upnp/NetUpnp.h>

#include "../../core/tests/PyPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <quarn/test/TestKit.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The parameter is a reference to an array of five chars, so just a four-letter literal with its
// terminator compiles; a longer or shorter selector is a build error.
constexpr std::int32_t sel(const char (&code)[5]) { return TolmFourCc(code); }

// The fourth argument of NetUpnpControl is fixed at 0. Text goes in through a const_cast because
// the parameter isn't const.
std::int32_t control(NetUpnpRefT* m, const char (&selector)[5], std::int32_t value = 0, const char* text = nullptr) {
    return NetUpnpControl(m, sel(selector), value, 0, const_cast<char*>(text));
}
// Asks without a buffer, so only the numeric answer of a selector comes back; text() is the
// counterpart for selectors that fill a buffer.
std::int32_t status(NetUpnpRefT* m, const char (&selector)[5]) { return NetUpnpStatus(m, sel(selector), nullptr, 0); }
std::string text(NetUpnpRefT* m, const char (&selector)[5]) {
    // Zeroed first, so a selector that writes nothing yields an empty string and not stack
    // contents.
    char buffer[512] = {};
    NetUpnpStatus(m, sel(selector), buffer, sizeof buffer);
    return buffer;
}

// The module's time in the tests that install fakeClock. It moves only when a test adds to it,
// which makes search periods exact however slowly the machine runs.
std::atomic<std::uint32_t> gTick{0};
std::uint32_t fakeClock() { return gTick.load(); }

// Pumps the module until the condition holds. The condition is tested before each update, so one
// that already holds costs no update. The deadline runs on the real steady clock, so a wait still
// ends while gTick stands still.
bool drive(NetUpnpRefT* m, const std::function<bool()>& done, int timeoutMs = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        NetUpnpUpdate(m);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

// A datagram that the stand-in reports as "PROBE": what the module sent
// before it has been read by then.
bool sendProbe(int port) {
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Port and address both go into the socket address in network byte order, unlike the
    // host-order address that make() gives to the module.
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool sent = sendto(probe, "PROBE", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 5;
    close(probe);
    return sent;
}

// One HTTP request as Gateway::requests() rebuilds it. The header holds its lines joined by a
// plain newline, the body is decoded from hex, and the action stays empty when no ACTION line
// followed, as for a GET.
struct Request {
    std::string method, path, header, body, action;
};

// The type of the first entry in kServices, so it is the one the mapping tests expect in SOAP
// bodies and SOAPAction headers.
const char kIp1[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char kPpp1[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// Six usable connection services, one that names another host and two that
// are not connection services.
const std::string kServices =
        std::string(R"([)") + R"(["urn:schemas-upnp-org:service:WANIPConnection:1","/ctl/0","/scpd/0.xml"],)" +
        R"(["urn:schemas-upnp-org:service:WANPPPConnection:1","ctl/1","scpd/1.xml"],)" +
        R"(["urn:schemas-upnp-org:service:WANIPConnection:2","http://127.0.0.2:{port}/ctl/evil","/x.xml"],)" +
        R"(["urn:schemas-upnp-org:service:WANIPConnection:1","http://127.0.0.1:{port}/ctl/2","/scpd/2.xml"],)" +
        R"(["urn:schemas-upnp-org:service:WANIPv6FirewallControl:1","/ctl/fw","/fw.xml"],)" +
        R"(["urn:schemas-upnp-org:service:WANIPConnection:1","/ctl/3","/scpd/3.xml"],)" +
        R"(["urn:schemas-upnp-org:service:WANPPPConnection:1","/ctl/4","/scpd/4.xml"],)" +
        R"(["urn:schemas-upnp-org:service:WANIPConnection:1","/ctl/5","/scpd/5.xml"]])";

// The doubled backslashes leave the two characters \r and \n in the text, because it is pasted
// into a JSON string that does the unescaping later. The port placeholder stays as text, since the
// HTTP port isn't known before the gateway runs. The extra blanks after LOCATION make the module
// skip white space.
std::string searchAnswer(const std::string& host) {
    return "HTTP/1.1 200 OK\\r\\nCACHE-CONTROL: max-age=120\\r\\nST: "
           "urn:schemas-upnp-org:device:WANConnectionDevice:1\\r\\nUSN: uuid:x::urn:schemas-upnp-org:device:"
           "WANConnectionDevice:1\\r\\nLOCATION:   http://" +
           host + ":{port}/desc.xml\\r\\n\\r\\n";
}
// A JSON array with the answers to one search. The "ssdp" member is an array of such arrays, one
// for each search in turn, which is why callers wrap this value in another pair of brackets.
const std::string kGoodAnswer = "[\"" + searchAnswer("127.0.0.1") + "\"]";

// The stand-in's process and what it printed.
class Gateway {
public:
    // Starts the script with the configuration as its argument and reads the two port lines it
    // prints first, SSDP and then HTTP. "SSDP 40001" gives 40001. A missing or different line
    // leaves that port at 0, which the tests assert against before going on. These two lines
    // aren't put into mLines.
    explicit Gateway(const std::string& config)
        : mPeer(Quarn::Test::ReadFile(std::string(UPNP_TESTS_DIR) + "/gateway.py"), {config}) {
        std::string line;
        if (mPeer.readLine(line) && line.rfind("SSDP ", 0) == 0) mSsdp = std::stoi(line.substr(5));
        if (mPeer.readLine(line) && line.rfind("HTTP ", 0) == 0) mHttp = std::stoi(line.substr(5));
    }
    int ssdpPort() const { return mSsdp; }
    int httpPort() const { return mHttp; }

    // The next line that starts with the prefix; other lines are kept.
    bool next(const std::string& prefix, std::string& line, int timeoutMs = 30000) {
        for (;;) {
            // The timeout applies to each line, so a gateway that keeps printing other lines can
            // hold this loop for longer than timeoutMs in total.
            if (!mPeer.readLine(line, timeoutMs)) return false;
            // The matching line is stored too, so requests() later sees the complete output in its
            // order.
            mLines.push_back(line);
            // An empty prefix matches whatever comes next. The probe checks use that to prove that
            // no search was printed before the PROBE line.
            if (line.rfind(prefix, 0) == 0) return true;
        }
    }
    // The requests, once everything printed so far has been read.
    std::vector<Request> requests() {
        // Reading stops after 300 ms without a line. The whole of mLines is then parsed again, so
        // the result is cumulative: a second call returns the earlier requests followed by the new
        // ones.
        std::string line;
        while (mPeer.readLine(line, 300)) mLines.push_back(line);
        std::vector<Request> out;
        for (const std::string& l : mLines) {
            if (l.rfind("REQ ", 0) == 0) {
                Request r;
                // For "REQ GET /desc.xml" the search from index 4 finds the blank at 7, which
                // gives "GET" as the method and the rest from index 8 as the path.
                const auto space = l.find(' ', 4);
                r.method = l.substr(4, space - 4);
                r.path = l.substr(space + 1);
                out.push_back(r);
            } else if (out.empty()) {
                // Lines before the first REQ, such as SEARCH and PROBE, belong to no request.
                // Skipping them here also keeps out.back() below valid.
                continue;
            } else if (l.rfind("HDR ", 0) == 0) {
                out.back().header += l.substr(4) + "\n";
            } else if (l.rfind("BODY ", 0) == 0) {
                out.back().body = Quarn::Test::FromHexString(l.substr(5));
            } else if (l.rfind("ACTION ", 0) == 0) {
                // Takes the name up to the next blank. Without a blank the count becomes huge and
                // substr stops at the end of the line.
                out.back().action = l.substr(7, l.find(' ', 7) - 7);
            }
        }
        return out;
    }
    // Requests that carry a SOAP action, as "action path" and in the order of arrival. It calls
    // requests(), so it also waits for the output to fall quiet.
    std::vector<std::string> actions() {
        std::vector<std::string> out;
        for (const Request& r : requests())
            if (!r.action.empty()) out.push_back(r.action + " " + r.path);
        return out;
    }

private:
    netsdk::test::PyPeer mPeer;
    int mSsdp = 0;
    int mHttp = 0;
    // Every line read after the two port lines, whether by next() or by requests().
    std::vector<std::string> mLines;
};

std::string gatewayConfig(const std::string& ssdp, const std::string& extra = "") {
    return R"({"ssdp":)" + ssdp + R"(,"services":)" + kServices + R"(,"urlbase":"http://127.0.0.1:{port}/")" + extra +
           "}";
}

// The exact bytes expected of a SOAP request, blanks and the final empty line included. Arguments
// appear in the order given and aren't escaped, so callers pass only plain values.
std::string envelope(const std::string& action, const std::string& type,
                     const std::vector<std::pair<std::string, std::string>>& args) {
    std::string body =
            "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n <s:Body>\r\n  <u:" +
            action + " xmlns:u=\"" + type + "\">\r\n";
    for (const auto& [name, value] : args) body += "   <" + name + ">" + value + "</" + name + ">\r\n";
    return body + "  </u:" + action + ">\r\n </s:Body>\r\n</s:Envelope>\r\n\r\n";
}

// The AddPortMapping body for the default port 3658. An empty host gives an empty NewRemoteHost
// element, which stands for any remote host; the lease is decimal text.
std::string addBody(const std::string& host, const std::string& lease) {
    return envelope("AddPortMapping", kIp1,
                    {{"NewRemoteHost", host},
                     {"NewExternalPort", "3658"},
                     {"NewProtocol", "UDP"},
                     {"NewInternalPort", "3658"},
                     {"NewInternalClient", "127.0.0.1"},
                     {"NewEnabled", "1"},
                     {"NewPortMappingDescription", "Quarn Tunnel"},
                     {"NewLeaseDuration", lease}});
}

// Starts NetConn around each test and releases the modules a test made through make(), including
// when an assertion ends the test early.
class NetUpnpGateway : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(NetConnStartup("-noupnp"), 0); }
    void TearDown() override {
        // The real clock goes back first, so neither the destruction below nor the next test runs
        // on gTick.
        NetUpnpSetClock(nullptr);
        for (NetUpnpRefT* m : mModules) NetUpnpDestroy(m);
        // Shuts down for as long as 'open' still answers 1. The limit of eight keeps a status that
        // doesn't change from hanging the run.
        for (int i = 0; i < 8 && NetConnStatus(sel("open"), 0, nullptr, 0) == 1; ++i) NetConnShutdown(0);
    }
    NetUpnpRefT* make(const Gateway& gateway) {
        NetUpnpRefT* m = NetUpnpCreate();
        if (m == nullptr) return nullptr;
        mModules.push_back(m);
        // Searches go to the gateway's own UDP port on loopback instead of the multicast group.
        // INADDR_LOOPBACK is passed in host byte order.
        NetUpnpSetSearchTarget(m, INADDR_LOOPBACK, static_cast<std::uint16_t>(gateway.ssdpPort()));
        return m;
    }
    // Runs a macro to its end.
    bool runMacro(NetUpnpRefT* m, const char (&macro)[5]) {
        // A refused macro fails at once, without waiting for the timeout. True means that the
        // macro ended, not that its commands succeeded; callers check 'stat' for that.
        if (control(m, "macr", sel(macro)) != 0) return false;
        return drive(m, [&] { return status(m, "done") == 1; });
    }
    // One entry for each reference still to be released. A test that destroys a module itself has
    // to remove its entry first, or TearDown releases it a second time.
    std::vector<NetUpnpRefT*> mModules;
};

TEST_F(NetUpnpGateway, UpnpMacroFindsTheRouterOnlyAtItsOwnAddressAndMapsThePort) {
    // The first search is answered by a reply that points elsewhere.
    Gateway gateway(gatewayConfig("[[\"" + searchAnswer("127.0.0.2") + "\"]," + kGoodAnswer + "]"));
    ASSERT_GT(gateway.httpPort(), 0);
    NetUpnpRefT* m = make(gateway);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(NetUpnpCreate(), m) << "one module per process";
    // Balances the second create only; the module stays usable through m for the rest of the test.
    NetUpnpDestroy(m);

    // The tick is set before the clock is installed, so the module's first reading is already the
    // fixed value.
    gTick = 1000000;
    NetUpnpSetClock(fakeClock);
    ASSERT_EQ(control(m, "macr", sel("upnp")), 0);
    NetUpnpUpdate(m);
    std::string line;
    ASSERT_TRUE(gateway.next("SEARCH 1 ", line));
    // "SEARCH 1 " is nine characters long; the datagram follows it as hex.
    const std::string search = Quarn::Test::FromHexString(line.substr(9));
    // The text has 131 characters, so the length 132 takes in the literal's terminating zero as
    // well: the module sends that byte as part of the datagram.
    EXPECT_EQ(search, std::string("M-SEARCH * HTTP/1.1\r\nHost:239.255.255.250:1900\r\n"
                                  "ST:urn:schemas-upnp-org:device:WANConnectionDevice:1\r\n"
                                  "Man:\"ssdp:discover\"\r\nMX:3\r\n\r\n",
                                  132));

    // The foreign answer is heard but not taken.
    ASSERT_TRUE(drive(m, [&] { return (status(m, "stat") & kNetUpnpHeard) != 0; }));
    // Further updates give the module the chance to act on the refused answer, so the checks below
    // show that it stays in discovery.
    for (int i = 0; i < 20; ++i) NetUpnpUpdate(m);
    EXPECT_EQ(status(m, "disc"), 0);
    EXPECT_EQ(status(m, "ctrl"), sel("disc"));
    EXPECT_EQ(status(m, "macr"), sel("disc"));
    // Commands wait; parameters do not.
    EXPECT_EQ(control(m, "desc"), -1);
    EXPECT_EQ(control(m, "disc"), -1);
    // Accepted while discovery runs. The value is the default, so the AddPortMapping body checked
    // later still has 14400.
    EXPECT_EQ(control(m, "ldur", kNetUpnpDefaultLease), 0);

    // No second search before 15 s have passed on the module's clock: the
    // probe sent now arrives before any search.
    gTick += kNetUpnpSearchPeriodMs - 1;
    for (int i = 0; i < 20; ++i) NetUpnpUpdate(m);
    ASSERT_TRUE(sendProbe(gateway.ssdpPort()));
    ASSERT_TRUE(gateway.next("", line));
    EXPECT_EQ(line, "PROBE");
    // The last millisecond completes the period, which pins the limit as inclusive: one short
    // sends nothing, exactly the period sends the second search.
    gTick += 1;
    NetUpnpUpdate(m);
    ASSERT_TRUE(gateway.next("SEARCH 2 ", line));
    EXPECT_EQ(Quarn::Test::FromHexString(line.substr(9)), search);

    ASSERT_TRUE(drive(m, [&] { return status(m, "done") == 1; }));
    EXPECT_EQ(status(m, "stat"), kNetUpnpHeard | kNetUpnpServices | kNetUpnpExternal | kNetUpnpMapped);
    // The address is a host-order number whose top bit is set, so it is negative as int32 and is
    // cast before the comparison.
    EXPECT_EQ(static_cast<std::uint32_t>(status(m, "extn")), 0xCB007107u);  // 203.0.113.7
    EXPECT_EQ(text(m, "dnam"), "Stand & Co Gateway 7");
    EXPECT_EQ(text(m, "durn"), "uuid:01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(status(m, "macr"), 0);
    EXPECT_EQ(status(m, "lerr"), 0);
    EXPECT_EQ(status(m, "idle"), 1);

    const std::vector<Request> requests = gateway.requests();
    // One GET for the description and three SOAP calls. No DeletePortMapping is among them, since
    // this gateway has no mapping configured.
    ASSERT_EQ(requests.size(), 4u);
    const std::string host = "127.0.0.1:" + std::to_string(gateway.httpPort());
    EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /desc.xml");
    const std::vector<std::pair<std::string, std::string>> soap = {
            {"GetExternalIPAddress", envelope("GetExternalIPAddress", kIp1, {})},
            {"GetSpecificPortMappingEntry",
             envelope("GetSpecificPortMappingEntry", kIp1,
                      {{"NewRemoteHost", ""}, {"NewExternalPort", "3658"}, {"NewProtocol", "UDP"}})},
            {"AddPortMapping", addBody("", "14400")}};
    for (std::size_t i = 0; i < soap.size(); ++i) {
        const Request& r = requests[i + 1];
        EXPECT_EQ(r.action, soap[i].first);
        EXPECT_EQ(r.body, soap[i].second);
        // Compares the complete header, so the order and spelling of the fields count as well.
        // Content-Length includes the line breaks that end the envelope.
        EXPECT_EQ(r.header, "POST /ctl/0 HTTP/1.1\nHost: " + host + "\nContent-Length: " +
                                    std::to_string(soap[i].second.size()) + "\nConnection: Close" +
                                    "\nUser-Agent: NetHttp 1.4/TS 18.0.0 (AppleOSX)\n"
                                    "Content-Type: text/xml; charset=\"utf-8\"\nSOAPAction: \"" +
                                    kIp1 + "#" + soap[i].first + "\"\nCache-Control: no-cache\n");
    }
    char body[16384];
    // 'rbdy' gives back the last request body sent and 'body' the last answer received, here both
    // from AddPortMapping.
    NetUpnpStatus(m, sel("rbdy"), body, sizeof body);
    EXPECT_EQ(body, soap.back().second);
    NetUpnpStatus(m, sel("body"), body, sizeof body);
    EXPECT_NE(std::string(body).find("AddPortMappingResponse"), std::string::npos);
}

// What AddPortMapping's faults and an existing mapping lead to.
struct FaultCase {
    const char* name;
    std::string extra;                 // gateway configuration
    std::uint32_t remoteHost;          // 'host' before the macro
    std::vector<std::string> actions;  // after GetExternalIPAddress and GetSpecificPortMappingEntry
    std::vector<std::string> addBodies;
    bool mapped;
};

TEST_F(NetUpnpGateway, FaultsAndExistingMappings) {
    const std::string any = "";
    // The numbers under "soap" are used up one for each call of that action, and later calls
    // succeed. With [725] the second AddPortMapping goes through; with [725,725] both fail.
    const std::vector<FaultCase> cases = {
            {"725 once: again with lease 0",
             R"(,"soap":{"AddPortMapping":[725]})",
             0xFFFFFFFF,
             {"AddPortMapping", "AddPortMapping"},
             {addBody(any, "14400"), addBody(any, "0")},
             true},
            {"725 twice: the command ends",
             R"(,"soap":{"AddPortMapping":[725,725]})",
             0xFFFFFFFF,
             {"AddPortMapping", "AddPortMapping"},
             {addBody(any, "14400"), addBody(any, "0")},
             false},
            {"726 once: again with any remote host",
             R"(,"soap":{"AddPortMapping":[726]})",
             0x7F000005,
             {"AddPortMapping", "AddPortMapping"},
             {addBody("127.0.0.5", "14400"), addBody(any, "14400")},
             true},
            {"726 twice: the command ends",
             R"(,"soap":{"AddPortMapping":[726,726]})",
             0x7F000005,
             {"AddPortMapping", "AddPortMapping"},
             {addBody("127.0.0.5", "14400"), addBody(any, "14400")},
             false},
            {"716 ends at once",
             R"(,"soap":{"AddPortMapping":[716]})",
             0xFFFFFFFF,
             {"AddPortMapping"},
             {addBody(any, "14400")},
             false},
            {"other errors: lease 0, then any host, then the end",
             R"(,"soap":{"AddPortMapping":[718,718,718]})",
             0x7F000005,
             {"AddPortMapping", "AddPortMapping", "AddPortMapping"},
             {addBody("127.0.0.5", "14400"), addBody("127.0.0.5", "0"), addBody(any, "0")},
             false},
            {"our own mapping is deleted first",
             R"(,"client":"127.0.0.1")",
             0xFFFFFFFF,
             {"DeletePortMapping", "AddPortMapping"},
             {addBody(any, "14400")},
             true},
            {"a delete that fails is not repeated",
             R"(,"client":"127.0.0.1","soap":{"DeletePortMapping":[501]})",
             0xFFFFFFFF,
             {"DeletePortMapping", "AddPortMapping"},
             {addBody(any, "14400")},
             true},
            {"another client's mapping is left alone", R"(,"client":"127.0.0.9")", 0xFFFFFFFF, {}, {}, false},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new gateway for each case, so its fault list and its printed requests start empty.
        Gateway gateway(gatewayConfig("[" + kGoodAnswer + "]", c.extra));
        ASSERT_GT(gateway.httpPort(), 0);
        NetUpnpRefT* m = make(gateway);
        ASSERT_NE(m, nullptr);
        control(m, "host", static_cast<std::int32_t>(c.remoteHost));
        // The macro has to end in the failing cases too; whether the port was mapped is a separate
        // check.
        ASSERT_TRUE(runMacro(m, "upnp"));
        EXPECT_EQ((status(m, "stat") & kNetUpnpMapped) != 0, c.mapped);

        std::vector<std::string> actions, bodies;
        for (const Request& r : gateway.requests()) {
            // Leaves out the description GET and the two calls that come before every case's own
            // actions.
            if (r.action.empty() || r.action == "GetExternalIPAddress" || r.action == "GetSpecificPortMappingEntry")
                continue;
            actions.push_back(r.action);
            if (r.action == "AddPortMapping") bodies.push_back(r.body);
        }
        EXPECT_EQ(actions, c.actions);
        EXPECT_EQ(bodies, c.addBodies);
        // Removed before the destroy so that TearDown doesn't release it again. With the module
        // gone, the next case starts without the remote host and router found in this one.
        mModules.pop_back();
        NetUpnpDestroy(m);
    }
}

TEST_F(NetUpnpGateway, KeepsFiveServicesOnTheRouterAndTriesEachForTheAddress) {
    // Every service answers 0.0.0.0; the URL base that names another host is
    // not taken, the one from the search answer is.
    Gateway gateway(R"({"ssdp":[)" + kGoodAnswer + R"(],"services":)" + kServices +
                    R"(,"urlbase":"http://127.0.0.2:{port}/","external":"0.0.0.0"})");
    ASSERT_GT(gateway.httpPort(), 0);
    NetUpnpRefT* m = make(gateway);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(runMacro(m, "dscg"));
    EXPECT_EQ(status(m, "stat"), kNetUpnpHeard | kNetUpnpServices);
    EXPECT_EQ(gateway.actions(), (std::vector<std::string>{"GetExternalIPAddress /ctl/0", "GetExternalIPAddress /ctl/1",
                                                           "GetExternalIPAddress /ctl/2", "GetExternalIPAddress /ctl/3",
                                                           "GetExternalIPAddress /ctl/4"}));
    const std::vector<Request> requests = gateway.requests();
    ASSERT_EQ(requests.size(), 6u);
    // Index 2 is the second service asked, after the GET and /ctl/0. Its SOAPAction has to name
    // its own type, not that of the first service.
    EXPECT_NE(requests[2].header.find("SOAPAction: \"" + std::string(kPpp1) + "#GetExternalIPAddress\""),
              std::string::npos);

    // The SCPD of the service in use, and a variable query with its name.
    ASSERT_EQ(control(m, "sdsc"), 0);
    ASSERT_TRUE(drive(m, [&] { return status(m, "idle") == 1; }));
    ASSERT_EQ(control(m, "gvar", 0, "ExternalIPAddress"), 0);
    EXPECT_EQ(control(m, "gadr"), -1) << "a command runs";
    ASSERT_TRUE(drive(m, [&] { return status(m, "idle") == 1; }));
    const std::vector<Request> more = gateway.requests();
    // requests() is cumulative: the six from before and then the two made here.
    ASSERT_EQ(more.size(), 8u);
    // The service tried last stays in use after all of them failed, hence the SCPD of /ctl/4 and
    // the PPP type in the query below.
    EXPECT_EQ(more[6].method + " " + more[6].path, "GET /scpd/4.xml");
    EXPECT_EQ(more[7].body, envelope("QueryStateVariable", kPpp1, {{"varName", "ExternalIPAddress"}}));
}

TEST_F(NetUpnpGateway, OverlongAnswersAreCutToTheirFields) {
    // A search answer past the datagram size with a long location, and a
    // description whose texts and URLs exceed every field.
    const std::string answer =
            "HTTP/1.1 200 OK\\r\\nST: urn:schemas-upnp-org:device:WANConnectionDevice:1\\r\\n"
            "LOCATION: http://127.0.0.1:{port}/" +
            std::string(300, 'd') + "\\r\\nX-Pad: " + std::string(3000, 'p') + "\\r\\n\\r\\n";
    const std::string type = std::string(kIp1) + std::string(200, 't');
    Gateway gateway(R"({"ssdp":[[")" + answer + R"("]],"services":[[")" + type + R"(","/)" + std::string(400, 'c') +
                    R"(","/)" + std::string(300, 's') + R"("]],"maker":")" + std::string(500, 'M') +
                    R"(","udn":"uuid:)" + std::string(300, 'u') + R"("})");
    ASSERT_GT(gateway.httpPort(), 0);
    NetUpnpRefT* m = make(gateway);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(runMacro(m, "dscg"));
    EXPECT_EQ(status(m, "stat"), kNetUpnpHeard | kNetUpnpServices | kNetUpnpExternal);
    EXPECT_EQ(text(m, "dnam"), std::string(126, 'M'));
    // "uuid:" and 58 letters make 63 characters, the most this field holds.
    EXPECT_EQ(text(m, "durn"), "uuid:" + std::string(58, 'u'));
    char small[8];
    // Eight bytes hold seven characters and the terminator; the return value leaves the terminator
    // out.
    EXPECT_EQ(NetUpnpStatus(m, sel("body"), small, sizeof small), 7);

    const std::string origin = "http://127.0.0.1:" + std::to_string(gateway.httpPort());
    const std::vector<Request> requests = gateway.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The limit of 127 covers the whole URL. With an origin of 22 characters the path is a slash
    // and 104 letters. The control URL below is cut in the same way at 255.
    EXPECT_EQ(origin + requests[0].path, origin + "/" + std::string(127 - origin.size() - 1, 'd'));
    EXPECT_EQ(origin + requests[1].path, origin + "/" + std::string(255 - origin.size() - 1, 'c'));
    // The service type is cut to 63 characters: the 46 of kIp1 and 17 of the added letters.
    EXPECT_NE(requests[1].header.find("SOAPAction: \"" + type.substr(0, 63) + "#GetExternalIPAddress\""),
              std::string::npos);
}

TEST_F(NetUpnpGateway, WithoutAnAnswerSearchesEveryFifteenSeconds) {
    Gateway gateway(R"({"ssdp":[],"services":[]})");
    ASSERT_GT(gateway.ssdpPort(), 0);
    NetUpnpRefT* m = make(gateway);
    ASSERT_NE(m, nullptr);
    // Starts 4096 ms before the wrap, so the first half period of 7500 ms carries the tick over
    // zero to 3404.
    gTick = 0xFFFFF000u;  // the tick wraps on the way
    NetUpnpSetClock(fakeClock);
    ASSERT_EQ(control(m, "macr", sel("upnp")), 0);
    std::string line;
    for (int search = 1; search <= 4; ++search) {
        NetUpnpUpdate(m);
        ASSERT_TRUE(gateway.next("SEARCH " + std::to_string(search) + " ", line));
        // Advances in two halves. The updates in the middle must send nothing; the search falls
        // due at the first update of the next round.
        gTick += kNetUpnpSearchPeriodMs / 2;
        for (int i = 0; i < 10; ++i) NetUpnpUpdate(m);
        gTick += kNetUpnpSearchPeriodMs / 2;
    }
    // No update has run since the last advance, so the fifth search isn't out yet and the probe
    // must be the next line.
    ASSERT_TRUE(sendProbe(gateway.ssdpPort()));
    ASSERT_TRUE(gateway.next("", line));
    EXPECT_EQ(line, "PROBE") << "a search went out early";
    EXPECT_EQ(status(m, "ctrl"), sel("disc"));
    EXPECT_EQ(status(m, "done"), 0);
    // 'abrt' leaves discovery; the macro goes on with commands that are
    // refused without a router, and ends.
    EXPECT_EQ(control(m, "abrt"), 0);
    // Idle at once, without an update in between.
    EXPECT_EQ(status(m, "idle"), 1);
    ASSERT_TRUE(drive(m, [&] { return status(m, "done") == 1; }));
    EXPECT_EQ(status(m, "stat"), 0);
}

}  // namespace
