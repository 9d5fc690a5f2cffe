#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/telemetry/TelemetryEvent.h>
#include <vel/foundation/utilities/TelemetryEvent.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vel::domain::messages::telemetry {
namespace {

namespace messaging = vel::foundation::messaging;
using Message = vel::domain::messages::telemetry::TelemetryEvent;
using Quarn::Test::FromHexString;
using Quarn::Test::ToHex;

std::string hexOrDash(const std::string& bytes) { return bytes.empty() ? "-" : ToHex(bytes); }

// Python reads both of our forms (a struct reader, json.loads of the outer object) and packs the
// text with the wire-form encoder.
constexpr const char* kReader = R"PY(
import json, struct, sys
sys.dont_write_bytecode = True
sys.path[:0] = sys.argv[1:2]
from wireform import *
def h(t): return b'' if t == '-' else bytes.fromhex(t)
for line in sys.stdin:
    binary, text, data = (h(t) for t in line.split())
    (length,) = struct.unpack_from('<Q', binary)
    outer = json.loads(text, object_pairs_hook=list)
    if length != len(binary) - 8 or binary[8:] != data:
        print('MISMATCH binary', binary.hex())
    elif [name for name, _ in outer] != ['data'] or outer[0][1] != data.decode():
        print('MISMATCH json', repr(outer), repr(data.decode()))
    else:
        print(b_str(data).hex(), j_obj([(b'data', j_str(data))]).hex())
)PY";

TEST(TelemetryEventOracle, AnyTextTravelsWholeInBothForms) {
    const std::string eventJson = vel::foundation::toJson(vel::foundation::TelemetryEvent("a.b")).dump();
    const std::vector<std::string> texts = {
            "",
            R"(say "hi")",
            R"(C:\path\to\file)",
            "line 1\nline 2\r\n",
            std::string("\x01\x02\x1f\x7f\0end", 9),
            "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
            "not json {",
            eventJson,
    };
    std::string input;
    for (const std::string& text : texts) {
        const Message message{text};
        input += ToHex(messaging::packBinary(message).peekUnchecked()) + " " +
                 ToHex(messaging::packJson(message).peekUnchecked()) + " " + hexOrDash(text) + "\n";
    }
    auto run = Quarn::Test::RunPython(kReader, {DOMAIN_MESSAGECORE_TEST_DIR}, input);
    ASSERT_TRUE(run.ok()) << run.err;
    std::istringstream lines(run.out);
    std::string binary, json;
    size_t i = 0;
    while (lines >> binary >> json) {
        ASSERT_NE(binary, "MISMATCH") << run.out;
        ASSERT_LT(i, texts.size());
        const Message message{texts[i]};
        EXPECT_EQ(ToHex(messaging::packBinary(message).peekUnchecked()), binary) << i;
        EXPECT_EQ(ToHex(messaging::packJson(message).peekUnchecked()), json) << i;
        for (const bool fromBinary : {true, false}) {
            auto made = fromBinary ? messaging::makeMessageFromBinary<Message>(FromHexString(binary))
                                   : messaging::makeMessageFromJson<Message>(FromHexString(json));
            ASSERT_TRUE(made.isOk()) << i << ": " << made.peekErrorUnchecked();
            EXPECT_EQ(made.peekUnchecked()->get<Message>()->data, texts[i]) << i;
        }
        ++i;
    }
    EXPECT_EQ(i, texts.size()) << run.out;
}

TEST(TelemetryEvent, EmptyFormsAndRefusals) {
    const messaging::MessagePtr empty = std::make_shared<const messaging::detail::ConcreteMessage<Message>>(Message{});
    EXPECT_EQ(empty->serialize(0).peekUnchecked().typeName, "vel::domain::messages::telemetry::TelemetryEvent");
    EXPECT_EQ(empty->serialize(0).peekUnchecked().payload, std::string(8, '\0'));
    EXPECT_EQ(empty->serialize(1).peekUnchecked().payload, R"({"data":""})");

    EXPECT_EQ(messaging::makeMessageFromJson<Message>(R"({"data":{"taxonomy":"a"}})").peekErrorUnchecked(),
              "[][rapidjson internal assertion failure: IsString()]\nWhile processing "
              "<vel::domain::messages::telemetry::TelemetryEvent>");
    EXPECT_EQ(messaging::makeMessageFromBinary<Message>(FromHexString("1000000000000000 6162")).peekErrorUnchecked(),
              "[][Binary input declares too many container elements]\nWhile processing "
              "<vel::domain::messages::telemetry::TelemetryEvent>");
}

TEST(TelemetryEvent, MadeFromAnEventIsOneLineOfItsJson) {
    vel::foundation::TelemetryEvent event("service.start", {{"zeta", "line\nbreak"}, {"alpha", "\xc3\xa9t\xc3\xa9"}});
    event.timestamp = 1700000000123456;
    event.throttleCount = 3;
    event.authenticated = true;
    event.setParam("count", int64_t{-4});
    const Message message = makeTelemetryEventMessage(event);
    EXPECT_EQ(message.data.find('\n'), std::string::npos) << message.data;
    EXPECT_NE(message.data.find("\xc3\xa9t\xc3\xa9"), std::string::npos) << "UTF-8 stays as it is";

    auto run = Quarn::Test::RunPython(
            "import json, sys\nmembers = json.loads(sys.stdin.read(), object_pairs_hook=list)\n"
            "names = [n for n, _ in members]\nprint(names == sorted(names, key=lambda n: n.encode()), len(names))\n"
            "print(' '.join(names))\nprint(json.dumps(dict(dict(members)['params'])))\n",
            {}, message.data);
    ASSERT_TRUE(run.ok()) << run.err;
    EXPECT_EQ(run.out,
              "True 15\n"
              "appUptime authenticated criticalOffline criticality disableCulling enabled offline optional params "
              "systemUptime taxonomy throttleCount timeSinceSystemResume timestamp weight\n"
              R"({"alpha": "\u00e9t\u00e9", "count": -4, "zeta": "line\nbreak"})"
              "\n");
    EXPECT_EQ(nlohmann::json::parse(message.data), vel::foundation::toJson(event));

    // Bytes that are not UTF-8 cannot fail the event.
    vel::foundation::TelemetryEvent broken("service.broken");
    broken.setParam("path", std::string("/tmp/\xff\xfe"));
    const Message replaced = makeTelemetryEventMessage(broken);
    EXPECT_NE(replaced.data.find("/tmp/\xef\xbf\xbd\xef\xbf\xbd"), std::string::npos) << replaced.data;
}

}  // namespace
}  // namespace vel::domain::messages::telemetry
