// Name lookups and the host-name cache, checked against `getent`.
#include <netsdk/core/SocketInternal.h>

#include "Oracle.h"
#include "SocketTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace netsdk::test;

class SocketLookups : public ::testing::Test {
protected:
    IsolatedNetwork network;  // first: it outlives the module

    void SetUp() override {
        ASSERT_EQ(SocketModuleCreate(10, 0, -1), 0);
        module = socketdetail::module();
    }
    void TearDown() override { EXPECT_EQ(SocketModuleDestroy(), 0); }

    // Waits for the answer: 1 or -1 (0 when it never came).
    static std::int32_t wait(SocketLookupT* record) {
        std::int32_t state = 0;
        waitFor([&] { return (state = record->done(record)) != 0; }, 20000);
        return state;
    }

    std::int32_t threads() const { return module->lookupThreads.load(); }

    SocketModuleT* module = nullptr;
};

// The address as text: IPv4 dotted, or the IPv6 address behind a virtual one.
std::string addressText(std::uint32_t address) {
    if (SocketAddrIsVirtual(address)) {
        sockaddr_in6 host{};
        if (status(nullptr, "?ip6", static_cast<std::int32_t>(address), &host, sizeof host) != 1) return "<unmapped>";
        return ipv6Text(host);
    }
    in_addr four{htonl(address)};
    char buffer[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &four, buffer, sizeof buffer);
}

// Names of the hosts file (at most a few).
std::vector<std::string> hostsFileNames() {
    std::ifstream hosts("/etc/hosts");
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (std::string line; std::getline(hosts, line) && names.size() < 6;) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string address, name;
        if (!(words >> address)) continue;
        while (words >> name && names.size() < 6)
            if (seen.insert(name).second) names.push_back(name);
    }
    return names;
}

// The addresses getent reports for a name (hosts and ahosts forms).
std::set<std::string> getentAddresses(const std::string& name, std::string& first) {
    std::set<std::string> addresses;
    bool ok = false;
    for (const char* database : {"hosts", "ahosts"}) {
        for (const std::string& line : runOracle(std::string("getent ") + database + " '" + name + "'", "", ok)) {
            std::istringstream words(line);
            std::string address;
            if (!(words >> address)) continue;
            if (first.empty()) first = address;
            addresses.insert(address);
        }
    }
    return addresses;
}

TEST_F(SocketLookups, HostsFileNamesResolveAsGetentSays) {
    const auto names = hostsFileNames();
    if (names.empty()) GTEST_SKIP() << "no names in /etc/hosts";
    for (const std::string& name : names) {
        std::string first;
        const auto expected = getentAddresses(name, first);
        if (expected.empty()) continue;
        SocketLookupT* record = SocketLookup(name.c_str(), 5000);
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(wait(record), 1) << name;
        const std::string got = addressText(record->address);
        EXPECT_TRUE(expected.count(got)) << name << " resolved to " << got << ", getent says " << first;
        EXPECT_EQ(record->free(record), 0);
    }
}

TEST_F(SocketLookups, LiteralAnswersAtOnceWithoutAThread) {
    SocketLookupT* record = SocketLookup("10.0.0.1", 1000);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->state, 1);
    EXPECT_EQ(record->address, 0x0A000001u);
    EXPECT_EQ(record->finished, 1);
    EXPECT_EQ(threads(), 0);
    record->free(record);
    EXPECT_EQ(SocketLookup("10.0.0.1", -1), nullptr);
    EXPECT_EQ(SocketLookup(nullptr, 0), nullptr);
}

// An IPv6 answer becomes a virtual address that maps back to it, whatever
// the preference.
TEST_F(SocketLookups, Ipv6AnswerBecomesAVirtualAddress) {
    for (const std::int32_t prefer : {1, 0}) {
        EXPECT_EQ(control(nullptr, "ipvp", prefer), 0);
        const char* name = prefer ? "2001:db8::5" : "2001:db8::6";
        SocketLookupT* record = SocketLookup(name, 1000);
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(wait(record), 1) << name;
        EXPECT_TRUE(SocketAddrIsVirtual(record->address));
        EXPECT_EQ(addressText(record->address), name);
        EXPECT_EQ(HostnameCacheFind(module->cache, name), record->address);
        record->free(record);
    }
}

TEST_F(SocketLookups, UnknownNameFails) {
    SocketLookupT* record = SocketLookup("no-such-host.invalid", 1000);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(wait(record), -1);
    EXPECT_EQ(threads(), 1);
    EXPECT_EQ(HostnameCacheFind(module->cache, "no-such-host.invalid"), 0u);
    record->free(record);
}

// A name longer than a record holds fails; it is not cut to another name.
TEST_F(SocketLookups, OverlongNameFailsWithoutALookup) {
    const std::string name(300, 'a');
    SocketLookupT* record = SocketLookup(name.c_str(), 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->state, -1);
    EXPECT_EQ(threads(), 0);
    record->free(record);
}

TEST_F(SocketLookups, SecondLookupComesFromTheCache) {
    SocketLookupT* first = SocketLookup("localhost", 1000);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(wait(first), 1);
    EXPECT_EQ(threads(), 1);
    EXPECT_EQ(HostnameCacheFind(module->cache, "localhost"), first->address);
    SocketLookupT* second = SocketLookup("localhost", 1000);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);     // the first is no longer running: not shared
    EXPECT_EQ(second->state, 1);  // answered before SocketLookup returned
    EXPECT_EQ(second->address, first->address);
    EXPECT_EQ(threads(), 1);
    first->free(first);
    second->free(second);
    // The idle pass frees both records.
    EXPECT_TRUE(waitFor([] { return socketdetail::lookupCount() == 0; }));
}

TEST_F(SocketLookups, ConcurrentLookupsShareOneRecord) {
    // Holding "SocketDns" keeps a running lookup running until the second
    // caller asked. The section is taken once SocketLookup has started the
    // thread; should the thread have finished already, try again.
    bool shared = false;
    for (int attempt = 0; attempt < 50 && !shared; ++attempt) {
        SocketLookupT* a = SocketLookup("localhost", 1000);
        ASSERT_NE(a, nullptr);
        TolmCritEnter(&module->dnsCrit);
        if (a->state != 0) {
            TolmCritLeave(&module->dnsCrit);
            a->free(a);
            HostnameCacheDel(module->cache, "localhost", 0, 0);
            continue;
        }
        SocketLookupT* b = SocketLookup("localhost", 1000);
        EXPECT_EQ(a, b);
        EXPECT_EQ(a->refs, 3);  // two callers and the thread
        TolmCritLeave(&module->dnsCrit);
        shared = true;
        ASSERT_EQ(wait(a), 1);
        EXPECT_TRUE(waitFor([&] { return a->done(a) == 1 && socketdetail::lookupCount() >= 1; }));
        a->free(a);
        SocketIdle(nullptr);
        EXPECT_GE(socketdetail::lookupCount(), 1);  // b still holds it
        b->free(b);
    }
    ASSERT_TRUE(shared);
    EXPECT_TRUE(waitFor([] { return socketdetail::lookupCount() == 0; }));
}

TEST_F(SocketLookups, CachedNamesAgeOut) {
    // A name cached 10 s ago answers from the cache; after 31 s it is gone.
    HostnameCacheAdd(module->cache, "cached.test", 0x0A0B0C0D, 0);
    module->cache->entries[0].tick = TolmGetTickMs() - 10000;
    SocketLookupT* record = SocketLookup("cached.test", 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->state, 1);
    EXPECT_EQ(record->address, 0x0A0B0C0Du);
    record->free(record);
    module->cache->entries[0].tick = TolmGetTickMs() - 31000;
    EXPECT_TRUE(waitFor([&] { return HostnameCacheFind(module->cache, "cached.test") == 0; }));
    EXPECT_EQ(threads(), 0);
}

TEST(HostnameCache, AddFindDelAndFull) {
    HostnameCacheT* cache = HostnameCacheCreate(kTolmMemGroupDefault, nullptr);
    ASSERT_NE(cache, nullptr);
    for (int i = 0; i < kHostnameCacheSize; ++i)
        HostnameCacheAdd(cache, ("host" + std::to_string(i)).c_str(), 0x0A000000u + static_cast<std::uint32_t>(i) + 1,
                         0);
    HostnameCacheAdd(cache, "host17", 0x0B000001, 0);  // full: not cached
    EXPECT_EQ(HostnameCacheFind(cache, "host17"), 0u);
    EXPECT_EQ(HostnameCacheFind(cache, "host3"), 0x0A000004u);
    HostnameCacheAdd(cache, "host3", 0x0C000001, 0);  // known: not refreshed
    EXPECT_EQ(HostnameCacheFind(cache, "host3"), 0x0A000004u);

    HostnameCacheDel(cache, "host3", 0x0C000001, 0);  // both must match
    EXPECT_EQ(HostnameCacheFind(cache, "host3"), 0x0A000004u);
    HostnameCacheDel(cache, nullptr, 0x0A000004, 0);  // by address
    EXPECT_EQ(HostnameCacheFind(cache, "host3"), 0u);
    HostnameCacheDel(cache, "host4", 0, 0);  // by name
    EXPECT_EQ(HostnameCacheFind(cache, "host4"), 0u);
    HostnameCacheDel(cache, nullptr, 0, 0);  // the first used entry
    EXPECT_EQ(HostnameCacheFind(cache, "host0"), 0u);
    HostnameCacheAdd(cache, "host17", 0x0B000001, 0);  // room again
    EXPECT_EQ(HostnameCacheFind(cache, "host17"), 0x0B000001u);
    HostnameCacheAdd(cache, "zero", 0, 0);  // 0 is no address
    EXPECT_EQ(HostnameCacheFind(cache, "zero"), 0u);

    cache->entries[1].tick = TolmGetTickMs() - 31000;
    cache->entries[2].tick = TolmGetTickMs() - 10000;
    HostnameCacheExpire(cache, 0);
    EXPECT_EQ(HostnameCacheFind(cache, "host1"), 0u);
    EXPECT_EQ(HostnameCacheFind(cache, "host2"), 0x0A000003u);
    HostnameCacheDestroy(cache);
}

}  // namespace
