#include "PlatformMessagesSamples.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace vel::domain::messages::gls::test {
namespace {

using Quarn::Test::FromHexString;
using Quarn::Test::ToHex;

Quarn::Test::CommandResult runPlatformMessages(const std::string& body, std::string_view input = {}) {
    return Quarn::Test::RunPython(
            "import sys\nsys.dont_write_bytecode = True\nsys.path[:0] = sys.argv[1:3]\n"
            "import platform_messages as p\n" +
                    body,
            {DOMAIN_MESSAGECORE_TEST_DIR, DOMAIN_MESSAGES_GLS_TEST_DIR}, input);
}

std::string hexOrDash(const std::string& bytes) { return bytes.empty() ? "-" : ToHex(bytes); }

TEST(PlatformMessagesOracle, PythonReadsWhatWePack) {
    std::string rows;
    std::set<std::string> covered;
    for (const auto& [name, message] : fixedRows()) {
        auto binary = message->serialize(0);
        auto json = message->serialize(1);
        ASSERT_TRUE(binary.isOk() && json.isOk()) << name;
        EXPECT_EQ(binary.peekUnchecked().typeName, kinds().at(name).qualifiedName);
        EXPECT_EQ(json.peekUnchecked().typeName, kinds().at(name).qualifiedName);
        rows += name + " " + hexOrDash(binary.peekUnchecked().payload) + " " + ToHex(json.peekUnchecked().payload) +
                "\n";
        covered.insert(name);
    }
    EXPECT_EQ(covered.size(), kinds().size()) << "a message without a fixed row";
    auto run = runPlatformMessages("p.check_rows(sys.stdin.read().splitlines())\n", rows);
    ASSERT_TRUE(run.ok()) << run.err;
    EXPECT_EQ(run.out, "") << "rows the python reader refuses or encodes otherwise";
}

TEST(PlatformMessagesOracle, WeReadWhatPythonPacks) {
    auto run = runPlatformMessages("p.emit_random(12, 98)\n");
    ASSERT_TRUE(run.ok()) << run.err;
    std::istringstream lines(run.out);
    std::string name, binaryHex, jsonHex;
    std::set<std::string> seen;
    while (lines >> name >> binaryHex >> jsonHex) {
        const Kind& kind = kinds().at(name);
        const std::string binary = binaryHex == "-" ? "" : FromHexString(binaryHex);
        const std::string json = FromHexString(jsonHex);
        auto fromBinary = kind.binary(binary);
        auto fromJson = kind.json(json);
        ASSERT_TRUE(fromBinary.isOk()) << name << " " << binaryHex << ": " << fromBinary.peekErrorUnchecked();
        ASSERT_TRUE(fromJson.isOk()) << name << " " << json << ": " << fromJson.peekErrorUnchecked();
        const auto& a = fromBinary.peekUnchecked();
        const auto& b = fromJson.peekUnchecked();
        EXPECT_TRUE(kind.same(*a, *b)) << name << " " << json;
        EXPECT_EQ(ToHex(a->serialize(0).peekUnchecked().payload), ToHex(binary)) << name;
        EXPECT_EQ(b->serialize(1).peekUnchecked().payload, json) << name;
        seen.insert(name);
    }
    EXPECT_EQ(seen.size(), kinds().size());
}

}  // namespace
}  // namespace vel::domain::messages::gls::test
