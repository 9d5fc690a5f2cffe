/*
 * Builds small resource collections in memory and checks how ResourceManager finds, overrides,
 * lists and inflates what they hold. collection() makes the binary image, addRccData() or
 * addResource() feeds it in, and textOf() turns each lookup into one comparable string. A new
 * manager already holds the collections embedded in the test image, so totals are compared with a
 * baseline or a lower bound. The last test works one level lower, on the process-wide list behind
 * getEmbeddedResources().
 */
#include "RccFixture.h"

#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using rcctest::Collection;
using rcctest::text;
using vel::foundation::ResourceManager;
using vel::foundation::testing::AssertRecorder;

namespace {

// /config/x.json and, below /cacertificates/, a.pem and b.pem; x.json holds the given text.
std::vector<uint8_t> collection(const std::string& x, bool compressed = false) {
    // Directory calls give name, child count and index of the first child. The root is entry 0
    // with two children from 1, config is entry 1 with one child at 3, and cacertificates is entry
    // 2 with two children from 4. The calls must therefore stay in this order: both directories,
    // then x.json, a.pem and b.pem.
    Collection c;
    c.dir(0, 2, 1);
    const uint32_t config = c.name("config");
    const uint32_t certificates = c.name("cacertificates");
    c.dir(config, 1, 3);
    c.dir(certificates, 2, 4);
    if (compressed) {
        c.file(c.name("x.json"), 1, c.compressed(rcctest::zlibOf(x), uint32_t(x.size())));
    } else {
        c.file(c.name("x.json"), 0, c.stored(x));
    }
    c.file(c.name("a.pem"), 0, c.stored("A"));
    c.file(c.name("b.pem"), 0, c.stored("B"));
    return c.whole();
}

// Folds both outcomes into one string, so a single comparison covers the found text and the error
// message. isOk() has to choose the branch, because reading the error of an ok result throws.
std::string textOf(const vel::Result<std::string_view, std::string>& result) {
    return result.isOk() ? std::string(result.peekUnchecked()) : "error: " + result.peekErrorUnchecked();
}

// One leading ":" or lower-case "qrc:" is dropped and a missing leading slash is added; the path
// itself is then matched without regard to case. The error text quotes the name as it was asked
// for, not its normalized form.
TEST(ResourceManager, NameForms) {
    ResourceManager manager;
    manager.addRccData(collection("{}"));
    const struct {
        const char* name;
        std::string found;
    } cases[] = {
            {":/config/x.json", "{}"},
            {"qrc:/config/x.json", "{}"},
            {"/CONFIG/X.JSON", "{}"},
            {"config/x.json", "{}"},
            {"qrc:config/x.json", "{}"},
            {"QRC:/config/x.json", "error: Resource QRC:/config/x.json not found"},
            {"/cacertificates/", "error: Resource /cacertificates/ not found"},
            {":/missing", "error: Resource :/missing not found"},
            {"//config/x.json", "error: Resource //config/x.json not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(textOf(manager.getResourceText(c.name)), c.found) << c.name;

    // Only one prefix is removed, so "::x" keeps its second colon and ":qrc:/x" keeps "qrc:". Dot
    // segments and backslashes pass through unchanged.
    const struct {
        const char* name;
        const char* normalized;
    } names[] = {{"", "/"},
                 {":", "/"},
                 {"qrc:", "/"},
                 {"::x", "/:x"},
                 {":qrc:/x", "/qrc:/x"},
                 {"qrc:/a/../b", "/a/../b"},
                 {"a\\b", "/a\\b"},
                 {"QRC:/x", "/QRC:/x"}};
    for (const auto& n : names) EXPECT_EQ(ResourceManager::normalizeName(n.name), n.normalized) << n.name;
}

TEST(ResourceManager, LaterCollectionsAndLooseResourcesWin) {
    ResourceManager manager;
    AssertRecorder asserts;
    manager.addRccData(collection("old"));
    EXPECT_TRUE(asserts.reports().empty());
    manager.addRccData(collection("new"));
    EXPECT_EQ(asserts.count("Overwriting key /config/x.json"), 1u);
    ASSERT_EQ(asserts.reports().size(), 3u);  // one per path of the second collection
    EXPECT_EQ(asserts.reports()[0].condition, "mParsers.count(name) == 0");
    EXPECT_EQ(asserts.reports()[0].function, "addRccData");
    EXPECT_EQ(asserts.reports()[0].level, vel::foundation::AssertLevel::Warning);
    EXPECT_EQ(textOf(manager.getResourceText(":/config/x.json")), "new");

    asserts.clear();
    // No report is expected although a collection already has this path: the overwrite check for
    // loose resources looks at loose names only. The next add differs in case and prefix but
    // reaches the same key, so it does report.
    manager.addResource("config/X.json", {'l', 'o'});
    EXPECT_TRUE(asserts.reports().empty());
    EXPECT_EQ(textOf(manager.getResourceText(":/config/x.json")), "lo");
    manager.addResource(":/config/x.json", {'l'});
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].condition, "mLooseResources.count(normalizedName) == 0");
    EXPECT_EQ(asserts.reports()[0].message, "Overwriting key /config/x.json");
    EXPECT_EQ(textOf(manager.getResourceText("/config/x.json")), "l");

    // One name in both places is listed once but read twice by a prefix query.
    auto names = manager.getResourceNames();
    // Compared without case because the path was added both as X.json and as x.json.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) {
                                return vel::foundation::CaseInsensitiveEqual()(n, "/config/x.json");
                            }),
              1);
    // The results are sorted first so that the test does not depend on the order of a prefix
    // query. Both collections had these two files, yet each text comes once, since the second
    // collection replaced the first one's entries.
    std::vector<std::string> certificates;
    for (auto bytes : manager.getResourcesByPrefix("/CACERTIFICATES/")) certificates.push_back(text(bytes));
    std::sort(certificates.begin(), certificates.end());
    EXPECT_EQ(certificates, (std::vector<std::string>{"A", "B"}));
    std::vector<std::string> config;
    for (auto bytes : manager.getResourcesByPrefix(":/config")) config.push_back(text(bytes));
    std::sort(config.begin(), config.end());
    EXPECT_EQ(config, (std::vector<std::string>{"l", "new"}));
    // An empty prefix normalizes to "/" and matches everything: the loose x.json and the three
    // collection files make four, and embedded resources may add more.
    EXPECT_GE(manager.getResourcesByPrefix("").size(), 4u);
}

TEST(ResourceManager, BadCollectionAddsNothing) {
    vel::foundation::utils::Singleton<vel::ILogger>::createDerived<vel::foundation::testing::RecordingLogger>();
    ResourceManager manager;
    const size_t before = manager.getResourceNames().size();
    manager.addRccData(std::vector<uint8_t>(10, 'q'));
    EXPECT_EQ(manager.getResourceNames().size(), before);
    // The lines are copied out before the logger is destroyed, and the logger is destroyed before
    // the first assertion that can leave the test, so it does not stay behind for other tests.
    const auto lines = static_cast<vel::foundation::testing::RecordingLogger&>(
                               vel::foundation::utils::Singleton<vel::ILogger>::getMutable())
                               .lines();
    vel::foundation::utils::Singleton<vel::ILogger>::destroy();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Error parsing resources: Resource data is too small[10], needs to be at least [20]");
    // Still working afterwards.
    manager.addRccData(collection("{}"));
    EXPECT_EQ(textOf(manager.getResourceText(":/config/x.json")), "{}");
}

// The test image embeds the same files twice through cmake/QuarnEmbedQrc.cmake: plain and
// scrambled with a key. Both resolve to the files' bytes.
TEST(ResourceManager, EmbeddedCollectionsPlainAndScrambled) {
    const auto& records = vel::foundation::getEmbeddedResources();
    // A lower bound, because registerResourceData() appends to this same list, as the registration
    // test does.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].key, 0u);
    EXPECT_EQ(records[1].key, 0x8badf00ddeadbeefULL);

    // The recorder is created before the manager so that it would also catch reports raised while
    // the embedded collections are loaded.
    AssertRecorder asserts;
    ResourceManager manager;
    EXPECT_TRUE(asserts.reports().empty());
    const std::string data = QUARN_RESOURCES_TEST_DATA;
    for (const char* file : {"config/x.json", "config/env/noise.bin"}) {
        const std::string expected = Quarn::Test::ReadFile(data + "/" + file);
        for (const char* collectionName : {":/embedded/plain/", ":/embedded/scrambled/"}) {
            auto bytes = manager.getResource(std::string(collectionName) + file);
            // The streamed error is evaluated only when the assertion fails; on an ok result
            // peekErrorUnchecked() would throw.
            ASSERT_TRUE(bytes.isOk()) << collectionName << file << ": " << bytes.peekErrorUnchecked();
            EXPECT_EQ(text(bytes.peekUnchecked()), expected) << collectionName << file;
        }
    }
}

// Eight threads ask for the same compressed file. Equal data pointers show that they were all
// given the same buffer, not merely equal bytes.
TEST(ResourceManager, ThreadsShareOneInflatedCopy) {
    ResourceManager manager;
    const std::string body(100000, 'j');
    manager.addRccData(collection(body, true));
    std::vector<const uint8_t*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            auto bytes = manager.getResource(":/config/x.json");
            // Each thread writes only its own slot, so no lock is needed, and the slots are read
            // after the joins. A failed lookup or wrong text leaves the slot null, which the main
            // thread then reports.
            if (bytes.isOk() && text(bytes.peekUnchecked()) == body) seen[i] = bytes.peekUnchecked().data();
        });
    }
    for (auto& thread : threads) thread.join();
    for (const uint8_t* pointer : seen) {
        ASSERT_NE(pointer, nullptr);
        EXPECT_EQ(pointer, seen[0]);
    }
}

TEST(ResourceRegistration, KeysAndViews) {
    // Static, because the records stay in the list after the test and the unscrambled one points
    // straight into these arrays.
    static const unsigned char tree[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    static const unsigned char names[] = {0xff};
    const auto& records = vel::foundation::getEmbeddedResources();
    const size_t first = records.size();
    EXPECT_TRUE(vel::foundation::registerResourceData(2, tree, sizeof tree, names, sizeof names, nullptr, 0, 0));
    const uint64_t key = 0x0807060504030201ULL;
    EXPECT_TRUE(vel::foundation::registerResourceData(3, tree, sizeof tree, names, sizeof names, nullptr, 0, key));
    // Unregistering returns true but removes nothing: the size below is still two more than
    // before.
    EXPECT_TRUE(vel::foundation::unregisterResourceData(2, tree, sizeof tree, names, sizeof names, nullptr));
    ASSERT_EQ(records.size(), first + 2);
    const auto& plain = records[first];
    const auto& scrambled = records[first + 1];
    EXPECT_EQ(plain.version, 2);
    EXPECT_EQ(plain.tree.data(), tree);
    EXPECT_EQ(plain.names.data(), names);
    EXPECT_TRUE(plain.data.empty());
    EXPECT_EQ(scrambled.version, 3);
    EXPECT_EQ(scrambled.key, key);
    // The key is applied by exclusive or, lowest byte first, and repeats after eight bytes: 1^1 to
    // 8^8 give 00, and the ninth byte gives 9^1 = 08. It starts afresh for the names, where ff^01
    // = fe.
    EXPECT_EQ(Quarn::Test::ToHex(scrambled.tree.data(), scrambled.tree.size()), "000000000000000008");
    EXPECT_EQ(Quarn::Test::ToHex(scrambled.names.data(), scrambled.names.size()), "fe");
    EXPECT_TRUE(scrambled.data.empty());
}

}  // namespace
