/*
 * Checks how the four download messages pack and load, with a Python module as the second
 * implementation. ourForms() packs one set of named samples; the oracle tests hold them against
 * Python's forms, and the damage test cuts them short, drops their members and flips their bytes.
 * Each sample hides its message type behind two factory functions, so one loop can serve unlike
 * types. The loading and memory tests use hand-made payloads instead. Sample names join the parts:
 * they must match Python's, and the text before a dot must be the message's type name.
 */
#include "ModelSamples.h"

#include <PackedMessage.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/download/DownloadMessages.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vel::domain::messages::download::test {
namespace {

namespace messaging = vel::foundation::messaging;
namespace samples = vel::domain::model::test;
using model::OfferId;
using model::Slug;
using model::download::ClientDownloadState;
using model::download::ModifyContentFlowStep;
using Quarn::Test::FromHexString;
using Quarn::Test::ToHex;
using samples::binaryError;
using samples::in;
using samples::jsonError;
using samples::le;
using samples::wrapped;

const std::string kNs = "vel::domain::messages::download::";
// What follows this prefix is the source text of the RapidJSON condition that failed, so the
// expected errors depend on how the library spells its checks.
const std::string kAssertion = "rapidjson internal assertion failure: ";

// The slice argv[1:4] takes exactly the three directories passed below; a fourth would need a
// wider slice. Placed at the front of sys.path, they win over an installed module of the same
// name. Bytecode is switched off before the import so that no cache files appear in the test
// directories. The body runs after the import and can use d and sys.
Quarn::Test::CommandResult runDownloadMessages(const std::string& body, std::string_view input = {}) {
    return Quarn::Test::RunPython(
            "import sys\nsys.dont_write_bytecode = True\nsys.path[:0] = sys.argv[1:4]\n"
            "import download_messages as d\n" +
                    body,
            {DOMAIN_MESSAGECORE_TEST_DIR, DOMAIN_MODELWIRE_TEST_DIR, DOMAIN_MESSAGES_DOWNLOAD_TEST_DIR}, input);
}

// A packed message (its rebuilt records are compared, not repacked) and the factories' error
// texts, empty when a message was made.
struct Sample : vel::domain::messagecore::test::PackedMessage {
    bool decodable;  // DownloadStateUpdate and InsertDisk only pack
    // The message type is known only inside these two functions, which lets samples of different
    // messages share one map.
    std::function<std::string(const std::string&)> binaryFactoryError;
    std::function<std::string(const std::string&)> jsonFactoryError;
};

template <class M>
Sample sample(const M& value, bool decodable = true) {
    // The values fill the aggregate in order, base part first and then the members as declared, so
    // a reordering of Sample must be repeated here.
    return {vel::domain::messagecore::test::packMessage(value, false), decodable,
            [](const std::string& payload) {
                auto made = messaging::makeMessageFromBinary<M>(payload);
                return made.isError() ? made.peekErrorUnchecked() : std::string();
            },
            [](const std::string& payload) {
                auto made = messaging::makeMessageFromJson<M>(payload);
                return made.isError() ? made.peekErrorUnchecked() : std::string();
            }};
}

DownloadStateUpdate stateUpdates() {
    using model::download::DownloadStateUpdate;
    using std::chrono::microseconds;
    // The middle record's time lies one microsecond before the epoch, and the last holds the
    // lowest state and the highest time, so sign and full width are both exercised. The size check
    // further down counts on these texts: 5 + 6 + 0 + 0 + 5 + 1 = 17 bytes.
    return {{{OfferId("OFR.1"), Slug("slug-d"), 3, {}},
             {OfferId(""), Slug(""), 4, SystemTimePoint(microseconds(-1))},
             {OfferId("OFR.3"), Slug("x"), INT32_MIN, SystemTimePoint(microseconds(INT64_MAX))}}};
}

ClientDownloadStateUpdate states() { return {{{OfferId("OFR.1"), 3}, {OfferId("OFR.2"), 4}, {OfferId(""), -1}}}; }

std::map<std::string, Sample> ourForms() {
    // Several values need the full width of their fields: 5000000000 does not fit in 32 bits, and
    // UINT64_MAX and UINT32_MAX set every bit. 1234567.875 is exact as a float, whereas 0.1f is
    // not and so shows how a rounded value is written.
    return {
            {"ModifyContentProgress",
             sample(ModifyContentProgress{OfferId("OFR.1"), Slug("slug-d"), ModifyContentFlowStep::Downloading,
                                          5000000000ull, UINT64_MAX, 1234567.875f})},
            {"ModifyContentProgress.fraction",
             sample(ModifyContentProgress{{}, {}, static_cast<ModifyContentFlowStep>(25), 0, 1, 0.1f})},
            {"ModifyContentProgress.default", sample(ModifyContentProgress{})},
            {"ClientDownloadStateUpdate", sample(states())},
            {"ClientDownloadStateUpdate.empty", sample(ClientDownloadStateUpdate{})},
            {"DownloadStateUpdate", sample(stateUpdates(), false)},
            {"DownloadStateUpdate.empty", sample(DownloadStateUpdate{}, false)},
            {"InsertDisk", sample(InsertDisk{OfferId("OFR.1"), "slug-d", UINT32_MAX}, false)},
            {"InsertDisk.default", sample(InsertDisk{}, false)},
    };
}

TEST(DownloadMessagesOracle, PythonEncoderAgreesForEveryMessage) {
    auto run = runDownloadMessages("d.emit_named(d.MESSAGES)\n");
    ASSERT_TRUE(run.ok()) << run.err;
    std::map<std::string, std::pair<std::string, std::string>> forms;
    // Each line is a name and two hex words. Hex keeps JSON that contains blanks in one word,
    // which reading with >> relies on.
    std::istringstream lines(run.out);
    std::string name, binary, json;
    while (lines >> name >> binary >> json) forms[name] = {FromHexString(binary), FromHexString(json)};

    const auto ours = ourForms();
    // Equal sizes, together with the lookup of each name below, prove that both sides hold the
    // same set of samples.
    ASSERT_EQ(forms.size(), ours.size());
    std::string jsonPairs;
    for (const auto& [name, mine] : ours) {
        const auto found = forms.find(name);
        ASSERT_NE(found, forms.end()) << name;
        // InsertDisk.default gives InsertDisk; without a dot, find returns npos and substr keeps
        // the whole name.
        EXPECT_EQ(mine.typeName, kNs + name.substr(0, name.find('.'))) << name;
        EXPECT_EQ(ToHex(mine.binary), ToHex(found->second.first)) << name;
        // Only the progress holds a float, whose last widened digit may differ.
        if (name.rfind("ModifyContentProgress", 0) != 0) {
            EXPECT_EQ(mine.json, found->second.second) << name;
        }
        if (mine.decodable) {
            // The factories are fed Python's bytes and not ours, so reading is tested
            // independently of our own packing.
            mine.checkFactories(found->second.first, found->second.second);
        }
        // Every sample is collected, so the progress messages, left out of the exact comparison
        // above, have their JSON compared by Python after the loop.
        jsonPairs += name + " " + ToHex(mine.json) + " " + ToHex(found->second.second) + "\n";
    }
    auto compared = runDownloadMessages("d.report_json_differences(sys.stdin)\n", jsonPairs);
    ASSERT_TRUE(compared.ok()) << compared.err;
    EXPECT_EQ(compared.out, "") << "messages whose JSON differs";

    EXPECT_EQ(ours.at("ClientDownloadStateUpdate.empty").json, R"({"downloadStateUpdates":[]})");
    EXPECT_EQ(ToHex(ours.at("ClientDownloadStateUpdate.empty").binary), std::string(16, '0'));
    EXPECT_EQ(ours.at("DownloadStateUpdate.empty").json, R"({"downloadStateupdates":[]})");
    EXPECT_EQ(ToHex(ours.at("DownloadStateUpdate.empty").binary), std::string(16, '0'));
    EXPECT_EQ(ours.at("InsertDisk").json, R"({"offerId":"OFR.1","slug":"slug-d","diskNo":4294967295})");
    EXPECT_NE(ours.at("ModifyContentProgress.default").json.find(R"("denomintator":0,)"), std::string::npos);
    // Two empty texts take 8 bytes of length each, the step 4, the two counters 8 each and the
    // float 4, which makes 40.
    EXPECT_EQ(ours.at("ModifyContentProgress.default").binary.size(), 8u + 8 + 4 + 8 + 8 + 4);
}

// Python reads what we pack of the pack-only state updates, member by member and to the last byte.
TEST(DownloadMessagesOracle, PythonReaderDecodesTheStateUpdates) {
    const auto ours = ourForms();
    std::string packed;
    for (const char* name : {"DownloadStateUpdate", "DownloadStateUpdate.empty"}) {
        const Sample& mine = ours.at(name);
        packed += std::string(name) + " " + ToHex(mine.binary) + " " + ToHex(mine.json) + "\n";
    }
    auto read = runDownloadMessages("d.wv.check_rows(d.ROWS, sys.stdin)\n", packed);
    ASSERT_TRUE(read.ok()) << read.err;
    EXPECT_EQ(read.out, "");
    // rfind with position 0 looks only at the start, so a result of 0 means "starts with". The
    // first record's unset time appears as a count of 0.
    EXPECT_EQ(ours.at("DownloadStateUpdate")
                      .json.rfind(R"({"downloadStateupdates":[{"offerId":"OFR.1","slug":"slug-d",)"
                                  R"("state":3,"startTime":{"time_since_epoch":{"count":0}}},)",
                                  0),
              0u);
    // The full record is offer and slug texts, then 4 bytes of state and 8 of start time.
    EXPECT_EQ(ours.at("DownloadStateUpdate").binary.size(), 8u + 3 * (8 + 8 + 4 + 8) + 5 + 6 + 5 + 1);
}

TEST(DownloadMessages, LoadsByNameWithTheirKinds) {
    // The members stand in reverse order with an unknown one among them, so this passes only if
    // loading goes by name. The integer 0 must also be accepted for the float.
    auto integer = messaging::unpackJson<ModifyContentProgress>(
            R"({"bandwidthBps":0,"extra":true,"denomintator":2,"numerator":1,"step":14,"slug":"s","offerId":"o"})");
    ASSERT_TRUE(integer.isOk()) << integer.peekErrorUnchecked();
    EXPECT_EQ(integer.peekUnchecked(),
              (ModifyContentProgress{OfferId("o"), Slug("s"), ModifyContentFlowStep::Downloading, 1, 2, 0.0f}));
    auto fraction = messaging::unpackJson<ModifyContentProgress>(
            R"({"offerId":"","slug":"","step":0,"numerator":0,"denomintator":0,"bandwidthBps":0.1})");
    ASSERT_TRUE(fraction.isOk());
    // 0.1 has no exact binary form; equality holds because the loaded value ends up as the same
    // float as the literal.
    EXPECT_EQ(fraction.peekUnchecked().bandwidthBps, 0.1f);

    const std::string progress = kNs + "ModifyContentProgress";
    const std::string update = kNs + "ClientDownloadStateUpdate";
    const std::string entry = "vel::domain::model::download::ClientDownloadState";
    struct Case {
        const char* name;
        std::string actual;
        std::string expected;
    };
    // An error inside a list entry names the entry's type first and the message after it, hence
    // in(update) behind wrapped() in those rows. 2147483648 is one above the largest 32-bit int.
    // The over-declared case claims nine entries and has no bytes behind the count. The cut entry
    // has a count of 1, a text length of 1, the letter o and then a single byte where the state
    // needs four.
    const std::vector<Case> cases = {
            {"denominator spelt right",
             jsonError<ModifyContentProgress>(
                     R"({"offerId":"","slug":"","step":0,"numerator":0,"denominator":0,"bandwidthBps":0})"),
             wrapped("JSON Parsing failed - provided NVP (denomintator) not found", progress)},
            {"numerator negative",
             jsonError<ModifyContentProgress>(
                     R"({"offerId":"","slug":"","step":0,"numerator":-1,"denomintator":0,"bandwidthBps":0})"),
             wrapped(kAssertion + "data_.f.flags & kUint64Flag", progress)},
            {"bandwidth a string",
             jsonError<ModifyContentProgress>(
                     R"({"offerId":"","slug":"","step":0,"numerator":0,"denomintator":0,"bandwidthBps":"1"})"),
             wrapped(kAssertion + "IsNumber()", progress)},
            {"states an object", jsonError<ClientDownloadStateUpdate>(R"({"downloadStateUpdates":{}})"),
             wrapped(kAssertion + "IsArray()", update)},
            {"state beyond 32 bits",
             jsonError<ClientDownloadStateUpdate>(R"({"downloadStateUpdates":[{"offerId":"o","state":2147483648}]})"),
             wrapped(kAssertion + "data_.f.flags & kIntFlag", entry) + in(update)},
            {"entry without state",
             jsonError<ClientDownloadStateUpdate>(R"({"downloadStateUpdates":[{"offerId":"o"}]})"),
             wrapped("JSON Parsing failed - provided NVP (state) not found", entry) + in(update)},
            {"entries over-declared", binaryError<ClientDownloadStateUpdate>(le(9, 8)),
             wrapped("Binary input declares too many container elements", update)},
            {"entry cut in its state", binaryError<ClientDownloadStateUpdate>(le(1, 8) + le(1, 8) + "o" + "\x03"),
             wrapped("Binary input declares 4 bytes with only 1 bytes remaining", entry) + in(update)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// The first ending fits a failure among the message's own members. The second fits one inside a
// nested record, where the record's type is named before the message.
bool endsInContext(const std::string& error, const std::string& typeName) {
    return error.ends_with("]\nWhile processing <" + typeName + ">") || error.ends_with(" in <" + typeName + "()>");
}

// Appends a path for each object member at any depth, parents before their children. Array
// elements get no path of their own, only the members inside them: a list with one state entry
// gives /downloadStateUpdates, /downloadStateUpdates/0/offerId and /downloadStateUpdates/0/state.
void memberPaths(const nlohmann::ordered_json& node, nlohmann::json::json_pointer at,
                 std::vector<nlohmann::json::json_pointer>& paths) {
    if (node.is_object()) {
        for (const auto& [key, value] : node.items()) {
            paths.push_back(at / key);
            memberPaths(value, at / key, paths);
        }
    } else if (node.is_array()) {
        for (size_t i = 0; i < node.size(); ++i) memberPaths(node[i], at / i, paths);
    }
}

// Every prefix is short input and every dropped member is named, in context; under the
// sanitizers a flipped byte gives an error or a message, never a report.
TEST(DownloadMessages, PrefixesDroppedMembersAndFlippedBytes) {
    for (const auto& [name, mine] : ourForms()) {
        // The bound leaves out the full length, which would decode. Pack-only messages run through
        // here as well, since the factories work from the type and need no registry.
        for (size_t length = 0; length < mine.binary.size(); ++length) {
            const std::string error = mine.binaryFactoryError(mine.binary.substr(0, length));
            // This opening is shared by the error for too many elements and the one for too few
            // bytes, so a cut may land in a count, a text or a number.
            EXPECT_EQ(error.rfind("[][Binary input declares ", 0), 0u) << name << " " << length << ": " << error;
            EXPECT_TRUE(endsInContext(error, mine.typeName)) << name << " " << length << ": " << error;
        }
        const auto document = nlohmann::ordered_json::parse(mine.json);
        std::vector<nlohmann::json::json_pointer> paths;
        memberPaths(document, nlohmann::json::json_pointer(), paths);
        for (const auto& path : paths) {
            // A fresh copy for each path keeps it to one missing member at a time.
            auto dropped = document;
            // For /downloadStateUpdates/0/state the parent pointer selects entry 0 and back() is
            // the key state. Each path ends in a member name, so the parent is an object and erase
            // takes a key.
            dropped[path.parent_pointer()].erase(path.back());
            const std::string error = mine.jsonFactoryError(dropped.dump());
            EXPECT_EQ(error.rfind("[][JSON Parsing failed - provided NVP (" + path.back() + ") not found]\n", 0), 0u)
                    << name << " " << path.to_string() << ": " << error;
            EXPECT_TRUE(endsInContext(error, mine.typeName)) << name << " " << path.to_string() << ": " << error;
        }
        for (const std::string* payload : {&mine.binary, &mine.json}) {
            for (size_t i = 0; i < payload->size(); ++i) {
                // The masks change the lowest bit, the highest bit and all eight. The result is
                // dropped because some changes still decode: the digit 1 with its lowest bit
                // flipped is 0.
                for (const unsigned mask : {0x01u, 0x80u, 0xFFu}) {
                    std::string flipped = *payload;
                    flipped[i] = static_cast<char>(flipped[i] ^ mask);
                    (void)(payload == &mine.binary ? mine.binaryFactoryError(flipped) : mine.jsonFactoryError(flipped));
                }
            }
        }
    }
}

// ru_maxrss is a high-water mark, in KiB on Linux, and does not fall when memory is freed. The
// difference of two readings is therefore how far the peak rose between them.
long peakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A count the payload's length allows, of entries its bytes do not hold: the entries grow as they
// are read, so the failure comes at a small fraction of what the count would presize.
TEST(DownloadMessages, ADeclaredCountNeverPresizesTheEntries) {
    // 3.5 MiB, or 3670016 bytes. The first eight become a count of that same number and the rest
    // stay zero. A zero entry takes 12 bytes, an empty id's length and a state, so the input runs
    // out after 305834 entries, a twelfth of the count.
    const size_t size = 3 * 1024 * 1024 + 512 * 1024;
    std::string payload(size, '\0');
    payload.replace(0, 8, le(size, 8));
    // Read after the payload is built, so that the payload's own memory is not counted as growth.
    const long before = peakKilobytes();
    const std::string error = binaryError<ClientDownloadStateUpdate>(payload);
    const long grown = peakKilobytes() - before;
    // The ending checked next, about bytes remaining, shows that the count itself was let through
    // and that reading stopped at an entry.
    EXPECT_EQ(error.rfind("[][Binary input declares ", 0), 0u) << error;
    EXPECT_TRUE(
            error.ends_with(" bytes remaining]\nWhile processing <vel::domain::model::download::ClientDownloadState>" +
                            in(kNs + "ClientDownloadStateUpdate")))
            << error;
    // Presized, the entries alone would take size * sizeof(entry) bytes, and under the thread
    // sanitizer several times that again for its shadow of them.
#if defined(__SANITIZE_THREAD__)
    constexpr long kShadowFactor = 5;
#else
    constexpr long kShadowFactor = 1;
#endif
    // With an entry of 40 bytes, for example, this gives 3584 * 40 = 143360 KiB and a limit of
    // 47786. The third leaves room for the entries that are really read and for the spare capacity
    // of a growing vector.
    const long presized = static_cast<long>(size * sizeof(ClientDownloadState) / 1024) * kShadowFactor;
    EXPECT_LT(grown, presized / 3) << "grown " << grown << " KiB, presized " << presized << " KiB";
}

}  // namespace
}  // namespace vel::domain::messages::download::test
