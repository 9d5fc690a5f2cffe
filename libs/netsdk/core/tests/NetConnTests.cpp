// NetConn start-up and shut-down, its selectors and its connection states.
#include <netsdk/cacert/TolmCert.h>
#include <netsdk/core/NetConn.h>
#include <netsdk/core/SocketInternal.h>
#include <netsdk/crypt/CryptRand.h>
#include <netsdk/tls/NetSsl.h>

#include "SocketTestSupport.h"

#include <gtest/gtest.h>
#include <quarn/test/TestKit.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace netsdk::test;

// The array reference of five characters accepts a literal of exactly four letters plus its NUL,
// so a selector of the wrong length fails to compile instead of turning into some other code.
std::int32_t netStatus(const char (&selector)[5], std::int32_t value = 0, void* buffer = nullptr,
                       std::int32_t length = 0) {
    return NetConnStatus(TolmFourCc(selector), value, buffer, length);
}

std::int32_t netControl(const char (&selector)[5], std::int32_t value = 0, std::int32_t value2 = 0,
                        void* pointer = nullptr, void* pointer2 = nullptr) {
    return NetConnControl(TolmFourCc(selector), value, value2, pointer, pointer2);
}

std::string serviceName() {
    char name[128] = {};
    if (TolmCertStatus(TolmFourCc("snam"), name, sizeof name) != 0) return "<none>";
    return name;
}

// Start-up creates threads, and an atomic keeps the count well defined whichever of them asks for
// entropy.
std::atomic<int> gEntropyCalls{0};
// Stands in for the system's entropy source. It reports success with a fixed byte pattern, so it
// must be installed only for the start-up under test and be replaced again afterwards.
int countingEntropy(void* buffer, int length) {
    ++gEntropyCalls;
    std::memset(buffer, 0x5A, static_cast<std::size_t>(length));
    return 0;
}

// NetConn and the modules below it are global to the process, so state left by one test would
// change the next. The fixture therefore tears everything down after each test, and sdkThreadsGone
// lets a test confirm that the SDK's threads have really ended.
class NetConn : public ::testing::Test {
protected:
    // NetConn goes first because it uses the other modules. The loop is needed since every
    // start-up wants its own shut-down, and its limit of 8 keeps a cleanup that never finishes
    // from hanging the run. The socket module is destroyed only if it still exists.
    void TearDown() override {
        // Whatever a failed assertion left running goes, so the next test
        // starts from nothing.
        for (int i = 0; i < 8 && netStatus("open") == 1; ++i) NetConnShutdown(0);
        if (socketdetail::module() != nullptr) SocketModuleDestroy();
        NetSSLShutdown();
        TolmCertDestroy();
    }

    // Polls instead of looking once, because a thread can stay visible for a moment after it was
    // told to stop.
    static bool sdkThreadsGone() {
        return waitFor([] { return threadsNamed("RovEvu").empty() && threadsNamed("SocketRecv").empty(); });
    }
};

TEST_F(NetConn, StartsModulesAndThreadsAndStopsThemAgain) {
    EXPECT_EQ(netStatus("open"), 0);
    EXPECT_EQ(netStatus("vers"), 1800000000);
    // Before start-up the connection state isn't known and gives -3, whereas 'open' and 'vers' are
    // answered at any time.
    EXPECT_EQ(netStatus("conn"), -3);
    // Threads still ending from an earlier test would spoil the counts of exactly one below.
    ASSERT_TRUE(sdkThreadsGone());

    // A generator that is already running would have no need to ask for entropy again. Destroying
    // it first makes the start-up fetch some through the counting source.
    CryptRandDestroy();
    const CryptRandEntropyFn previous = CryptRandSetEntropySource(countingEntropy);
    gEntropyCalls = 0;
    ASSERT_EQ(NetConnStartup("-servicename=svc -noupnp"), 0);
    EXPECT_GT(gEntropyCalls.load(), 0) << "the random generator was not started";
    // The real source is restored at once, before anything else can draw from the fixed pattern.
    CryptRandSetEntropySource(previous);

    EXPECT_EQ(netStatus("open"), 1);
    EXPECT_EQ(netStatus("vers"), 1800000000);
    EXPECT_EQ(threadsNamed("RovEvu").size(), 1u);
    EXPECT_EQ(threadsNamed("SocketRecv").size(), 1u);
    EXPECT_EQ(NetSSLStarted(), 1);
    // A name without a dash is completed to the full form, so svc becomes svc-2024-osx.
    EXPECT_EQ(serviceName(), "svc-2024-osx");
    EXPECT_EQ(netStatus("affn"), 0);

    // 'ipvp' reaches the socket layer; selectors nobody handles answer -12.
    EXPECT_EQ(netControl("ipvp", 1), 0);
    // Reads the socket layer's own field, which shows that the selector was passed on and not
    // merely accepted.
    EXPECT_EQ(socketdetail::module()->ipv6Preference.load(), 1);
    EXPECT_EQ(netControl("ipvp", 0), 0);
    EXPECT_EQ(socketdetail::module()->ipv6Preference.load(), 0);
    EXPECT_EQ(netControl("zzzz", 0), -12);
    EXPECT_EQ(netStatus("zzzz"), -12);
    EXPECT_EQ(netStatus("envi"), -12);
    EXPECT_STREQ(NetConnEnvironmentName(), "unkn");

    // A name with a '-' is taken as it is.
    EXPECT_EQ(netControl("snam", 0, 0, const_cast<char*>("game-2030-linux")), 0);
    EXPECT_EQ(serviceName(), "game-2030-linux");

    EXPECT_EQ(NetConnShutdown(0), 0);
    EXPECT_EQ(netStatus("open"), 0);
    EXPECT_TRUE(sdkThreadsGone());
    // All that start-up created has to be gone: the threads, the socket module, the TLS layer and
    // the certificate client. A leftover would make the next start-up fail at that step.
    EXPECT_EQ(socketdetail::module(), nullptr);
    EXPECT_EQ(NetSSLStarted(), 0);
    EXPECT_EQ(TolmCertStatus(TolmFourCc("snam"), nullptr, 0), -1) << "the CA client outlived NetConn";
    EXPECT_EQ(NetConnShutdown(0), 0) << "a shut-down without start-up is answered as 0";
    // When nothing is open, the plain form gives 0 but the waiting form gives -3, so a caller that
    // loops on the result has to treat them differently.
    EXPECT_EQ(NetConnShutdown(kNetConnShutdownWait), -3);
}

// Start-ups are counted. The second one only raises the count and ignores its arguments, so the
// name it carries isn't set. The first shut-down lowers the count and leaves the thread running;
// the second really stops it.
TEST_F(NetConn, EveryStartUpNeedsItsShutDown) {
    ASSERT_EQ(NetConnStartup("-noupnp"), 0);
    ASSERT_EQ(NetConnStartup("-servicename=other -noupnp"), 0);
    EXPECT_EQ(serviceName(), "<none>") << "a second start-up changes nothing";
    EXPECT_EQ(NetConnShutdown(0), 0);
    EXPECT_EQ(netStatus("open"), 1);
    EXPECT_EQ(threadsNamed("RovEvu").size(), 1u);
    EXPECT_EQ(NetConnShutdown(0), 0);
    EXPECT_EQ(netStatus("open"), 0);
    EXPECT_TRUE(sdkThreadsGone());
}

// In this mode no thread drives the SDK in the background. Tests that need each step under their
// own control use it and call NetConnIdle themselves.
TEST_F(NetConn, SingleThreadedStartsNoThread) {
    ASSERT_EQ(NetConnStartup("-singlethreaded -noupnp"), 0);
    EXPECT_EQ(netStatus("open"), 1);
    EXPECT_TRUE(threadsNamed("RovEvu").empty());
    EXPECT_TRUE(threadsNamed("SocketRecv").empty());
    EXPECT_EQ(NetConnShutdown(0), 0);
}

TEST_F(NetConn, AffinityComesFromTheArguments) {
    // The mask is read as hexadecimal with or without the 0x, so c is 12. An empty value and
    // missing arguments both mean 0, and a null argument string is allowed.
    const struct {
        const char* arguments;
        std::int32_t mask;
    } cases[] = {
            {"-affinity=0x3 -noupnp", 3},
            {"-noupnp -affinity=c", 12},
            {"-affinity= -noupnp", 0},
            {nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments != nullptr ? c.arguments : "(null)");
        ASSERT_EQ(NetConnStartup(c.arguments), 0);
        EXPECT_EQ(netStatus("affn"), c.mask);
        // The mask has to reach the socket module too, not only the value that NetConn reports.
        EXPECT_EQ(socketdetail::module()->affinity, c.mask);
        EXPECT_EQ(NetConnShutdown(0), 0);
    }
}

// A module made before start-up fails that step; what start-up made itself
// is undone, what existed before stays.
TEST_F(NetConn, FailedStepUndoesOnlyWhatStartUpMade) {
    enum Made { kSocket, kSsl, kCert };
    // Each row prepares one module in advance and expects the code of the step that trips over it:
    // -4 for sockets, -6 for TLS and -5 for the certificate client. The caller can tell from the
    // number which module was in the way.
    const struct {
        Made made;
        std::int32_t code;
    } cases[] = {{kSocket, -4}, {kSsl, -6}, {kCert, -5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        if (c.made == kSocket) {
            ASSERT_EQ(SocketModuleCreate(-1, 0, 0), 0);
        } else if (c.made == kSsl) {
            ASSERT_EQ(NetSSLStartup(), 0);
        } else {
            ASSERT_EQ(TolmCertCreate(), 0);
            // The name marks the client as the test's own. If the failed start-up had replaced it
            // or set its -servicename, "theirs" would be gone in the check below.
            ASSERT_EQ(TolmCertControl(TolmFourCc("snam"), 0, 0, "theirs"), 0);
        }

        EXPECT_EQ(NetConnStartup("-servicename=svc -noupnp"), c.code);
        EXPECT_EQ(netStatus("open"), 0);
        EXPECT_EQ(netStatus("conn"), -3);
        EXPECT_TRUE(sdkThreadsGone());
        // Compares existence with expectation, so one line covers both directions: the module made
        // here must survive, and in the other two rows the one that start-up made must be gone.
        EXPECT_EQ(socketdetail::module() != nullptr, c.made == kSocket);
        EXPECT_EQ(NetSSLStarted(), c.made == kSsl ? 1 : 0);
        EXPECT_EQ(serviceName(), c.made == kCert ? "theirs-2024-osx" : "<none>");

        // The test removes what it created itself, since the failed start-up rightly left it
        // alone. Only then can the next start-up succeed.
        if (c.made == kSocket) {
            EXPECT_EQ(SocketModuleDestroy(), 0);
        } else if (c.made == kSsl) {
            NetSSLShutdown();
        } else {
            EXPECT_EQ(TolmCertDestroy(), 0);
        }
        // Nothing of the failed start stays behind to block the next one.
        ASSERT_EQ(NetConnStartup("-noupnp"), 0);
        EXPECT_EQ(NetConnShutdown(0), 0);
    }
}

// Returns whatever the test's variable holds at the time. Anything but 0 keeps the cleanup
// pending, so the test decides when it is finished by writing 0. The variable has to live until
// then.
std::int32_t cleanupReturns(void* userData) { return *static_cast<std::int32_t*>(userData); }

// Needs several passes: starting from 3 it returns 3, 2, 1 and then 0, when it counts as done. The
// variable stays at 0 and doesn't go negative if it is called again.
std::int32_t cleanupCountsDown(void* userData) {
    auto* left = static_cast<std::int32_t*>(userData);
    return *left > 0 ? (*left)-- : 0;
}

TEST_F(NetConn, PendingCleanupHoldsShutDownUntilItIsDone) {
    ASSERT_EQ(NetConnStartup("-noupnp"), 0);
    // One entry that stays pending among 13 that finish at once is enough to hold the whole
    // shut-down back.
    std::int32_t pending = 1;
    std::int32_t done = 0;
    // More than the first list holds, so that it grows.
    for (int i = 0; i < 13; ++i)
        ASSERT_EQ(netControl("recu", 0, 0, reinterpret_cast<void*>(&cleanupReturns), &done), 0);
    ASSERT_EQ(netControl("recu", 0, 0, reinterpret_cast<void*>(&cleanupReturns), &pending), 0);
    // A cleanup without a function is refused with -17 when it is registered, not when the list is
    // run.
    EXPECT_EQ(netControl("recu", 0, 0, nullptr, nullptr), -17);
    // -2 means "not yet": NetConn stays open with its thread, and the call can be repeated. The
    // second try shows that the first one left nothing half closed.
    EXPECT_EQ(NetConnShutdown(0), -2);
    EXPECT_EQ(NetConnShutdown(0), -2);
    EXPECT_EQ(netStatus("open"), 1);
    EXPECT_EQ(threadsNamed("RovEvu").size(), 1u);
    pending = 0;
    EXPECT_EQ(NetConnShutdown(0), 0);
    EXPECT_EQ(netStatus("open"), 0);

    // The waiting form retries by itself.
    ASSERT_EQ(NetConnStartup("-noupnp"), 0);
    std::int32_t passes = 3;
    ASSERT_EQ(netControl("recu", 0, 0, reinterpret_cast<void*>(&cleanupCountsDown), &passes), 0);
    // The cleanup needs three more passes after the first. A single call has to bring the counter
    // to 0, which shows that the retries happen inside it.
    EXPECT_EQ(NetConnShutdown(kNetConnShutdownWait), 0);
    EXPECT_EQ(passes, 0);
    EXPECT_EQ(netStatus("open"), 0);
}

TEST_F(NetConn, SelectorChecks) {
    unsigned char id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char back[8] = {};
    // Before start-up only 'open' and 'vers' are answered.
    EXPECT_EQ(netStatus("acid", 0, back, 8), -3);
    EXPECT_EQ(netStatus("affn"), -3);
    EXPECT_EQ(netControl("chat", 1), -3);
    EXPECT_EQ(netControl("snam", 0, 0, const_cast<char*>("x")), -3);

    ASSERT_EQ(NetConnStartup("-noupnp"), 0);
    // The calls run while the table is built, from top to bottom, as a braced list guarantees. The
    // order matters: the valid 'peid' write fills slot 3 for the comparison further down, and
    // 'chat' is set to 7 before it is read. Users run from 0 to 3; 4 and -1 give -16. A missing or
    // short buffer gives -17, a wrong size on writing -15.
    const struct {
        const char* what;
        std::int32_t result;
        std::int32_t expected;
    } cases[] = {
            {"status peid user 4", netStatus("peid", 4, back, 8), -16},
            {"status acid 4-byte buffer", netStatus("acid", 0, back, 4), -17},
            {"status acid no buffer", netStatus("acid", 0, nullptr, 8), -17},
            {"status macx no buffer", netStatus("macx"), -17},
            {"status chat user -1", netStatus("chat", -1), -16},
            {"control acid size 4", netControl("acid", 0, 4, id), -15},
            {"control acid user 4", netControl("acid", 4, 8, id), -16},
            {"control tick user 5", netControl("tick", 5), -16},
            {"control scid no pointer", netControl("scid"), -17},
            {"control peid user 3", netControl("peid", 3, 8, id), 0},
            {"status bbnd", netStatus("bbnd"), 1},
            {"status type", netStatus("type"), 4},
            {"status proc", netStatus("proc"), -1},
            {"status onln", netStatus("onln"), 0},
            {"status upnp without client", netStatus("upnp"), -12},
            {"control chat", netControl("chat", 7), 0},
            {"status chat", netStatus("chat"), 7},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;

    // Slot 3 must return all eight bytes. Slot 2 of the same selector and slot 3 of 'acid' must
    // still read as zero, so a write may not spill over to another user or another kind of id.
    EXPECT_EQ(netStatus("peid", 3, back, 8), 0);
    EXPECT_EQ(std::memcmp(back, id, 8), 0);
    EXPECT_EQ(netStatus("peid", 2, back, 8), 0);
    EXPECT_EQ(back[0], 0) << "slots are separate";
    EXPECT_EQ(netStatus("acid", 3, back, 8), 0);
    EXPECT_EQ(back[0], 0) << "'acid' and 'peid' are separate";
    std::int64_t group = 0;
    EXPECT_EQ(netStatus("mgrp", 0, &group, 8), kTolmMemGroupDefault);
    EXPECT_EQ(NetConnShutdown(0), 0);
}

TEST_F(NetConn, ConnectionStatesFollowTheSocketLayer) {
    // Without the background thread the state moves on only in the calls made here, which makes
    // every intermediate state visible.
    ASSERT_EQ(NetConnStartup("-singlethreaded -noupnp"), 0);
    EXPECT_EQ(netStatus("conn"), 0);
    EXPECT_EQ(NetConnDisconnect(), 0) << "idle: nothing to do";

    // Connecting only begins the change. The state is "~con" until an idle pass sees that the
    // socket layer is up and turns it into "+onl"; asking to connect again in between is accepted
    // with 0 and doesn't disturb it.
    ASSERT_EQ(NetConnConnect(nullptr, "peerport=4000"), 0);
    EXPECT_EQ(netStatus("conn"), TolmFourCc("~con"));
    EXPECT_EQ(NetConnConnect(nullptr, nullptr), 0);
    NetConnIdle();
    EXPECT_EQ(netStatus("conn"), TolmFourCc("+onl"));
    EXPECT_EQ(netStatus("onln"), 1);

    // Registered before the disconnect, so that there is a cleanup to wait for when the reconnect
    // comes.
    std::int32_t pending = 1;
    ASSERT_EQ(netControl("recu", 0, 0, reinterpret_cast<void*>(&cleanupReturns), &pending), 0);
    ASSERT_EQ(NetConnDisconnect(), 0);
    EXPECT_EQ(netStatus("conn"), TolmFourCc("-dsc"));
    // 'lcon' still gives the online state while 'conn' already reports the disconnect, so the two
    // must not be used in place of each other.
    EXPECT_EQ(netStatus("lcon"), TolmFourCc("+onl"));
    EXPECT_EQ(SocketStatus(nullptr, TolmFourCc("conn"), 0, nullptr, 0), TolmFourCc("-off"));

    // A reconnect while the cleanup runs waits for it.
    ASSERT_EQ(NetConnConnect(nullptr, nullptr), 0);
    EXPECT_EQ(netStatus("conn"), TolmFourCc("~cln"));
    // An idle pass with the cleanup unfinished must change nothing. Once it reports 0, one pass
    // moves from "~cln" to "~con" and another one goes online.
    NetConnIdle();
    EXPECT_EQ(netStatus("conn"), TolmFourCc("~cln"));
    pending = 0;
    NetConnIdle();
    EXPECT_EQ(netStatus("conn"), TolmFourCc("~con"));
    NetConnIdle();
    EXPECT_EQ(netStatus("onln"), 1);
    EXPECT_EQ(NetConnShutdown(0), 0);
}

TEST_F(NetConn, IdleTableRefusesDuplicatesAndOverflow) {
    // Counts its calls through the user data, so each array element records one table entry. Using
    // a single function for all of them shows that function and data together identify an entry.
    auto function = [](void* userData, std::uint32_t) { ++*static_cast<int*>(userData); };
    int calls[kNetConnIdleMax + 1] = {};
    // Empties the table first; entries left by earlier code would make the count of free places
    // wrong.
    NetConnIdleShutdown();
    EXPECT_EQ(NetConnIdleAdd(function, &calls[0]), 0);
    // The same pair a second time gives -1, while a full table gives -2. The loop fills the rest
    // with other data pointers, which don't count as duplicates.
    EXPECT_EQ(NetConnIdleAdd(function, &calls[0]), -1);
    for (int i = 1; i < kNetConnIdleMax; ++i) ASSERT_EQ(NetConnIdleAdd(function, &calls[i]), 0);
    EXPECT_EQ(NetConnIdleAdd(function, &calls[kNetConnIdleMax]), -2);
    EXPECT_EQ(NetConnIdleDel(function, &calls[5]), 0);
    EXPECT_EQ(NetConnIdleDel(function, &calls[5]), -1);
    EXPECT_EQ(NetConnIdleAdd(function, &calls[kNetConnIdleMax]), 0) << "the freed entry is reused";
    NetConnIdle();
    EXPECT_EQ(calls[0], 0) << "not open: nothing runs";
    // Without clearing the table again, the entry for calls[1] would still be there and adding it
    // below would be refused as a duplicate.
    NetConnIdleShutdown();

    ASSERT_EQ(NetConnStartup("-singlethreaded -noupnp"), 0);
    ASSERT_EQ(NetConnIdleAdd(function, &calls[1]), 0);
    NetConnIdle();
    NetConnIdle();
    // Two idle passes make exactly two calls, because no thread of the SDK runs the table in this
    // mode.
    EXPECT_EQ(calls[1], 2);
    EXPECT_EQ(NetConnShutdown(0), 0);
}

TEST(NetConnArgValue, CopiesUpToABlankOrTheDefault) {
    const struct {
        const char* text;
        std::int32_t size;
        const char* key;
        const char* expected;
    } cases[] = {
            {"-servicename=svc -noupnp", 32, "-servicename=", "svc"},
            {"-a -servicename=long-name", 32, "-servicename=", "long-name"},
            {"-servicename=abcdef", 4, "-servicename=", "abc"},
            {"-noupnp", 32, "-servicename=", "dflt"},
            {nullptr, 32, "-servicename=", "dflt"},
            {"-servicename= x", 32, "-servicename=", ""},
    };
    for (const auto& c : cases) {
        char out[32];
        const std::int32_t n = NetConnArgValue(out, c.size, c.key, c.text, "dflt");
        EXPECT_STREQ(out, c.expected) << (c.text != nullptr ? c.text : "(null)");
        EXPECT_EQ(n, static_cast<std::int32_t>(std::strlen(c.expected)));
    }
}

// ---- In a network namespace of the test's own: a veth pair with a known
// link address, and a name server that is on the link but never answers,
// so that a lookup thread lives long enough to be seen.
std::string nameServer() {
    // Takes the first IPv4 entry outside the loopback range. A server on loopback wouldn't be
    // reached over the test's link. An empty result tells the caller to leave the lookup part out.
    std::ifstream resolv("/etc/resolv.conf");
    std::string line;
    while (std::getline(resolv, line)) {
        std::istringstream words(line);
        std::string key, address;
        if (words >> key >> address && key == "nameserver" && address.find('.') != std::string::npos &&
            address.rfind("127.", 0) != 0)
            return address;
    }
    return "";
}

std::uint64_t allowedMask(const std::string& task) {
    // Reads the CPU mask of one thread from the kernel's own view. The colon in the prefix keeps
    // the similar Cpus_allowed_list line out.
    std::ifstream status("/proc/self/task/" + task + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Cpus_allowed:", 0) != 0) continue;
        // The kernel writes the mask in comma-separated groups with the highest CPUs first. The
        // commas are dropped, and the last 16 digits hold the lowest 64 CPUs, which is what fits
        // the result.
        std::string hex;
        for (char c : line.substr(13))
            if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
        if (hex.size() > 16) hex = hex.substr(hex.size() - 16);
        return std::strtoull(hex.c_str(), nullptr, 16);
    }
    // Reached when the thread has already ended and its file can't be opened.
    return 0;
}

TEST_F(NetConn, NamespaceLinkAddressAndLookupAffinity) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    QUARN_REQUIRE_TOOL("ip");
    IsolatedNetwork network;
    ASSERT_TRUE(network.isolated());
    ASSERT_TRUE(Quarn::Test::RunShell("ip link add veth0 address 00:11:22:aa:bb:cc type veth peer name veth1 && "
                                      "ip link set veth0 up && ip link set veth1 up")
                        .ok());
    const std::string server = nameServer();
    if (!server.empty()) {
        // Gives the interface an address in the name server's own /24, so that queries go out on
        // the link and wait there for an answer instead of failing at once for want of a route.
        ASSERT_TRUE(
                Quarn::Test::RunShell("ip addr add " + server.substr(0, server.rfind('.')) + ".1/24 dev veth0").ok());
    }

    SocketLinkInterface("veth0");
    // Limits the resolver to one attempt of one second: long enough to catch the lookup thread,
    // short enough that the test doesn't drag on.
    setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
    ASSERT_EQ(NetConnStartup("-affinity=0x3 -noupnp"), 0);
    // The text is a dollar sign and the twelve hex digits of the address given to veth0 above.
    EXPECT_STREQ(NetConnMacText(), "$001122aabbcc");
    EXPECT_EQ(netStatus("affn"), 3);

    cpu_set_t process;
    CPU_ZERO(&process);
    sched_getaffinity(0, sizeof process, &process);
    // The kernel grants only CPUs that the process may use. The expected mask is therefore the
    // overlap: with CPU 0 alone allowed, the requested 3 ends up as 1. If neither CPU is available
    // there is nothing to compare, and the part is skipped.
    std::uint64_t expected = 0;
    for (int cpu = 0; cpu < 2; ++cpu)
        if (CPU_ISSET(cpu, &process)) expected |= 1u << cpu;
    if (!server.empty() && expected != 0) {
        SocketLookupT* record = SocketLookup("quarn-affinity-check.example", 1000);
        ASSERT_NE(record, nullptr);
        std::vector<std::string> lookups;
        // Also stops when the lookup is finished, so that a thread that came and went doesn't cost
        // the whole waiting time; the check after it then reports that case.
        waitFor([&] { return !(lookups = threadsNamed("SocketLookup")).empty() || record->done(record) != 0; });
        ASSERT_FALSE(lookups.empty()) << "the lookup ended before its thread was seen";
        EXPECT_EQ(allowedMask(lookups.front()), expected);
        // The lookup is given up to 30 seconds to end before its record is released.
        waitFor([&] { return record->done(record) != 0; }, 30000);
        record->free(record);
    }
    EXPECT_EQ(NetConnShutdown(0), 0);
    // The environment and the chosen interface belong to the whole process and would otherwise
    // reach into later tests.
    unsetenv("RES_OPTIONS");
    SocketLinkInterface(nullptr);
}

}  // namespace
