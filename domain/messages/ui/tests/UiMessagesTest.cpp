#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/ui/ShowErrorDialog.h>
#include <vel/domain/messages/ui/SplashMessages.h>
#include <vel/domain/messages/ui/StartupMessages.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vel::domain::messages::ui {
namespace {

namespace messaging = vel::foundation::messaging;
using Quarn::Test::FromHexString;

const std::string kAssertion = "rapidjson internal assertion failure: ";
const std::string kDialog = "vel::domain::messages::ui::ShowErrorDialog";

using Factory = vel::Result<messaging::MessagePtr, std::string> (*)(const std::string&);

std::string frameError(const std::string& what, const std::string& type) {
    return "[][" + what + "]\nWhile processing <" + type + ">";
}
// A fault inside the context: the record first, then the message.
std::string contextError(const std::string& what) { return frameError(what, "vel::KVPs") + " in <" + kDialog + "()>"; }

std::string dialogJson(const std::string& wrapper) {
    return R"({"errorCode":108,"additionalContexts":{"ptr_wrapper":)" + wrapper + "}}";
}

struct PointerCase {
    const char* what;
    Factory factory;
    std::string payload;
    std::optional<vel::KVPs::Pairs> context;  // when it loads: the pairs, or none for an empty pointer
    std::string error;                        // else the factory's error
};

TEST(ShowErrorDialog, PointerWrapperIds) {
    const Factory binary = &messaging::makeMessageFromBinary<ShowErrorDialog>;
    const Factory json = &messaging::makeMessageFromJson<ShowErrorDialog>;
    // One pair "a" = "b" and no comments.
    const std::string record =
            FromHexString("0100000000000000 0100000000000000 61 0100000000000000 62 0000000000000000");
    const std::string notFound = "Error while trying to deserialize a smart pointer. Could not find id 1";
    const PointerCase cases[] = {
            {"binary id 0", binary, FromHexString("6c000000 00000000"), vel::KVPs::Pairs{}, ""},
            {"json id 0, stray data", json, dialogJson(R"({"id":0,"data":{"mKvps":{"a":"b"},"mComments":[]}})"),
             vel::KVPs::Pairs{}, ""},
            {"binary first pointer", binary, FromHexString("6c000000 01000080") + record, vel::KVPs::Pairs{{"a", "b"}},
             ""},
            {"binary counter 7", binary, FromHexString("6c000000 07000080") + record, vel::KVPs::Pairs{{"a", "b"}}, ""},
            {"json counter 7", json, dialogJson(R"({"id":2147483655,"data":{"mKvps":{"a":"b"},"mComments":[]}})"),
             vel::KVPs::Pairs{{"a", "b"}}, ""},
            {"binary id 1", binary, FromHexString("6c000000 01000000"), std::nullopt, frameError(notFound, kDialog)},
            {"json id 1", json, dialogJson(R"({"id":1})"), std::nullopt, frameError(notFound, kDialog)},
            {"binary ends before the id", binary, FromHexString("6c000000"), std::nullopt,
             frameError("Binary input declares 4 bytes with only 0 bytes remaining", kDialog)},
            {"binary ends before the record", binary, FromHexString("6c000000 01000080"), std::nullopt,
             contextError("Binary input declares 8 bytes with only 0 bytes remaining")},
            {"json first pointer without data", json, dialogJson(R"({"id":2147483649})"), std::nullopt,
             frameError("JSON Parsing failed - provided NVP (data) not found", kDialog)},
            {"json without id", json, dialogJson("{}"), std::nullopt,
             frameError("JSON Parsing failed - provided NVP (id) not found", kDialog)},
            {"json id beyond 32 bits", json, dialogJson(R"({"id":4294967296})"), std::nullopt,
             frameError(kAssertion + "data_.f.flags & kUintFlag", kDialog)},
            {"json without the wrapper", json, R"({"errorCode":108,"additionalContexts":{}})", std::nullopt,
             frameError("JSON Parsing failed - provided NVP (ptr_wrapper) not found", kDialog)},
    };
    for (const PointerCase& c : cases) {
        auto made = c.factory(c.payload);
        if (!c.context) {
            ASSERT_TRUE(made.isError()) << c.what;
            EXPECT_EQ(made.peekErrorUnchecked(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(made.isOk()) << c.what << ": " << made.peekErrorUnchecked();
        const ShowErrorDialog* dialog = made.peekUnchecked()->get<ShowErrorDialog>();
        EXPECT_EQ(dialog->errorCode, 108) << c.what;
        if (c.context->empty()) {
            EXPECT_EQ(dialog->additionalContexts, nullptr) << c.what;
        } else {
            ASSERT_NE(dialog->additionalContexts, nullptr) << c.what;
            EXPECT_EQ(dialog->additionalContexts->pairs, *c.context) << c.what;
            // Loaded from counter 7, packed again as this payload's first pointer.
            EXPECT_EQ(Quarn::Test::ToHex(made.peekUnchecked()->serialize(0).peekUnchecked().payload.substr(4, 4)),
                      "01000080");
        }
    }
}

TEST(ShowErrorDialog, ContextFaultsNameTheRecordThenTheMessage) {
    const auto json = [](const std::string& data) {
        return messaging::makeMessageFromJson<ShowErrorDialog>(dialogJson(R"({"id":2147483649,"data":)" + data + "}"));
    };
    EXPECT_EQ(json(R"({"mKvps":{"k":1},"mComments":[]})").peekErrorUnchecked(),
              contextError(kAssertion + "IsString()"));
    EXPECT_EQ(json(R"({"mKvps":["k"],"mComments":[]})").peekErrorUnchecked(), contextError(kAssertion + "IsObject()"));
    EXPECT_EQ(json(R"({"mKvps":{},"mComments":{}})").peekErrorUnchecked(), contextError(kAssertion + "IsArray()"));
    EXPECT_EQ(json(R"({"mKvps":{},"mComments":[2]})").peekErrorUnchecked(), contextError(kAssertion + "IsString()"));
    EXPECT_EQ(json(R"({"mKvps":{}})").peekErrorUnchecked(),
              contextError("JSON Parsing failed - provided NVP (mComments) not found"));
    EXPECT_EQ(json(R"({"mComments":[]})").peekErrorUnchecked(),
              contextError("JSON Parsing failed - provided NVP (mKvps) not found"));
    // A pair count the payload cannot hold fails before anything is stored.
    const auto binary = [](const std::string& hex) {
        return messaging::makeMessageFromBinary<ShowErrorDialog>(FromHexString("6c000000 01000080" + hex));
    };
    EXPECT_EQ(binary("ffffffff00000000").peekErrorUnchecked(),
              contextError("Binary input declares too many container elements"));
    EXPECT_EQ(binary("0100000000000000 0500000000000000 6162").peekErrorUnchecked(),
              contextError("Binary input declares 5 bytes with only 2 bytes remaining"));
    // Members in another order and unknown members load as always.
    auto reordered = json(R"({"x":0,"mComments":["c"],"mKvps":{"k":"v"}})");
    ASSERT_TRUE(reordered.isOk()) << reordered.peekErrorUnchecked();
    EXPECT_EQ(reordered.peekUnchecked()->get<ShowErrorDialog>()->additionalContexts->comments,
              std::vector<std::string>{"c"});
}

TEST(ShowErrorDialog, RepeatedKeyKeepsItsFirstValueAndAReadStartsEmpty) {
    auto fromJson = messaging::makeMessageFromJson<ShowErrorDialog>(
            dialogJson(R"({"id":2147483649,"data":{"mKvps":{"k":"first","k":"second"},"mComments":[]}})"));
    ASSERT_TRUE(fromJson.isOk()) << fromJson.peekErrorUnchecked();
    EXPECT_EQ(fromJson.peekUnchecked()->get<ShowErrorDialog>()->additionalContexts->pairs,
              (vel::KVPs::Pairs{{"k", "first"}}));
    auto fromBinary =
            messaging::makeMessageFromBinary<ShowErrorDialog>(FromHexString("6c000000 01000080 0200000000000000"
                                                                            "0100000000000000 6b 0100000000000000 31"
                                                                            "0100000000000000 6b 0100000000000000 32"
                                                                            "0000000000000000"));
    ASSERT_TRUE(fromBinary.isOk()) << fromBinary.peekErrorUnchecked();
    EXPECT_EQ(fromBinary.peekUnchecked()->get<ShowErrorDialog>()->additionalContexts->pairs,
              (vel::KVPs::Pairs{{"k", "1"}}));

    // Loaded over a record that holds pairs and comments, only the payload's stay.
    vel::KVPs target{{"old", "x"}, {"k", "old"}};
    target.comments = {"old comment"};
    const std::string bytes =
            FromHexString("0100000000000000 0100000000000000 6b 0100000000000000 31 0000000000000000");
    std::istringstream in(bytes);
    cereal::BinaryInputArchive binary(in, bytes.size());
    binary(target);
    EXPECT_EQ(target.pairs, (vel::KVPs::Pairs{{"k", "1"}}));
    EXPECT_TRUE(target.comments.empty());

    target = vel::KVPs{{"old", "x"}};
    std::istringstream text(R"({"v":{"mKvps":{"k":"2"},"mComments":["c"]}})");
    vel::serialization::JsonInputArchive json(text);
    json(cereal::make_nvp("v", target));
    EXPECT_EQ(target.pairs, (vel::KVPs::Pairs{{"k", "2"}}));
    EXPECT_EQ(target.comments, std::vector<std::string>{"c"});
}

struct LoadCase {
    const char* what;
    Factory factory;
    std::string payload;
    std::string error;  // empty: loads
};

TEST(UiMessages, LoadsTakeWhatTheirKindsAllow) {
    const auto json = [](auto type) { return &messaging::makeMessageFromJson<typename decltype(type)::type>; };
    const auto binary = [](auto type) { return &messaging::makeMessageFromBinary<typename decltype(type)::type>; };
    using Dialog = std::type_identity<ShowSplashErrorDialog>;
    using Pressed = std::type_identity<SplashErrorDialogButtonPressed>;
    using Splash = std::type_identity<ChangeSplashVisibility>;
    using Nav = std::type_identity<LocalHostSpaNavigationRequest>;
    using Auth = std::type_identity<CheckAuthViewVisibility>;
    using Ack = std::type_identity<StartupUiUserAcknowledged>;
    const std::string dialogType = "vel::domain::messages::ui::ShowSplashErrorDialog";
    const std::string navType = "vel::domain::messages::ui::LocalHostSpaNavigationRequest";
    const std::string dialog = R"({"dialogId":1,"errorCode":-1,"title":"t","body":"b","buttons":)";
    const LoadCase cases[] = {
            {"buttons holding a number", json(Dialog{}), dialog + R"(["ok",1]})",
             frameError(kAssertion + "IsString()", dialogType)},
            {"buttons as an object", json(Dialog{}), dialog + R"({"a":"ok"}})",
             frameError(kAssertion + "IsArray()", dialogType)},
            {"buttons missing", json(Dialog{}), R"({"dialogId":1,"errorCode":-1,"title":"t","body":"b"})",
             frameError("JSON Parsing failed - provided NVP (buttons) not found", dialogType)},
            {"members reordered, one unknown", json(Dialog{}),
             R"({"buttons":[],"x":[1],"body":"b","title":"t","errorCode":-1,"dialogId":1})", ""},
            {"dialogId -1", json(Dialog{}), R"({"dialogId":-1,"errorCode":0,"title":"","body":"","buttons":[]})",
             frameError(kAssertion + "data_.f.flags & kUint64Flag", dialogType)},
            {"buttonIndex -1", json(Pressed{}), R"({"dialogId":1,"buttonIndex":-1})",
             frameError(kAssertion + "data_.f.flags & kUintFlag",
                        "vel::domain::messages::ui::SplashErrorDialogButtonPressed")},
            {"buttonIndex 1.0", json(Pressed{}), R"({"dialogId":1,"buttonIndex":1.0})",
             frameError(kAssertion + "data_.f.flags & kUintFlag",
                        "vel::domain::messages::ui::SplashErrorDialogButtonPressed")},
            {"reason beyond 32 bits", json(Splash{}), R"({"reason":4294967296,"type":0,"antiCheatProcessId":0})",
             frameError(kAssertion + "data_.f.flags & kUintFlag", "vel::domain::messages::ui::ChangeSplashVisibility")},
            {"destination above the signed range", json(Nav{}), R"({"requestId":0,"destination":2147483648})",
             frameError(kAssertion + "data_.f.flags & kIntFlag", navType)},
            {"requestId -1", json(Nav{}), R"({"requestId":-1,"destination":0})",
             frameError(kAssertion + "data_.f.flags & kUint64Flag", navType)},
            {"action missing", json(Ack{}), R"({})",
             frameError("JSON Parsing failed - provided NVP (action) not found",
                        "vel::domain::messages::ui::StartupUiUserAcknowledged")},
            {"a buttons count beyond the payload", binary(Dialog{}),
             FromHexString("0100000000000000 00000000 0000000000000000 0000000000000000 e803000000000000"),
             frameError("Binary input declares too many container elements", dialogType)},
            {"a title longer than the payload", binary(Dialog{}),
             FromHexString("0100000000000000 00000000 0300000000000000 6162"),
             frameError("Binary input declares 3 bytes with only 2 bytes remaining", dialogType)},
            {"request of 8 bytes", binary(Nav{}), FromHexString("0100000000000000"),
             frameError("Binary input declares 4 bytes with only 0 bytes remaining", navType)},
            {"request of 16 bytes", binary(Nav{}), FromHexString("0100000000000000 02000000 03000000"), ""},
            {"no fields, any bytes", binary(Auth{}), "\x01\x02\x03", ""},
            {"no fields, an array", json(Auth{}), "[1]", ""},
            {"no fields, the empty text", json(Auth{}), "",
             "Failed to unpack vel::domain::messages::ui::CheckAuthViewVisibility: [" + kAssertion + "IsObject()]"},
    };
    for (const LoadCase& c : cases) {
        auto made = c.factory(c.payload);
        if (c.error.empty()) {
            EXPECT_TRUE(made.isOk()) << c.what << ": " << made.peekErrorUnchecked();
        } else {
            ASSERT_TRUE(made.isError()) << c.what;
            EXPECT_EQ(made.peekErrorUnchecked(), c.error) << c.what;
        }
    }
    auto request = messaging::makeMessageFromBinary<LocalHostSpaNavigationRequest>(
            FromHexString("0100000000000000 02000000 03000000"));
    EXPECT_EQ(*request.peekUnchecked()->get<LocalHostSpaNavigationRequest>(), (LocalHostSpaNavigationRequest{1, 2}));
    auto close = messaging::makeMessageFromJson<ChangeSplashVisibility>(
            R"({"type":3,"reason":4294967295,"antiCheatProcessId":9})");
    ASSERT_TRUE(close.isOk()) << close.peekErrorUnchecked();
    EXPECT_EQ(static_cast<uint32_t>(close.peekUnchecked()->get<ChangeSplashVisibility>()->type), 3u);
}

}  // namespace
}  // namespace vel::domain::messages::ui
