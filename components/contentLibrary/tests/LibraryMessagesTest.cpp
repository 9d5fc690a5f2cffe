// The library's messages in both wire forms, against python3's struct and json, and which of
// them the IPC registries can rebuild.

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/domain/messages/content/LibraryStoreMessages.h>
#include <vel/domain/messages/content/OutcomeNotifications.h>
#include <vel/domain/messages/content/UpdateNotifications.h>
#include <vel/domain/messages/gls/TrialTimeRemainingWarning.h>
#include <vel/foundation/utils/TypeName.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace content = vel::domain::messages::content;
using vel::domain::model::OfferId;
using vel::domain::model::content::EntitlementLoadTrigger;
using vel::foundation::messaging::detail::ConcreteMessage;

template <class M>
std::pair<std::string, std::string> forms(M record) {
    const ConcreteMessage<M> message(std::move(record));
    auto binary = message.serialize(0);
    auto json = message.serialize(1);
    EXPECT_TRUE(binary.isOk() && json.isOk());
    if (!binary.isOk() || !json.isOk()) return {};
    EXPECT_EQ(binary.peekUnchecked().typeName, vel::foundation::utils::qualifiedTypeName<M>());
    return {Quarn::Test::ToHex(binary.peekUnchecked().payload), json.peekUnchecked().payload};
}

// python3's answer for each line of the script: the binary form's hex, a tab, then the JSON
// document's member pairs in their order (object_pairs_hook keeps it) as python prints them.
std::vector<std::string> python(const std::string& body, const std::vector<std::string>& jsonTexts) {
    std::string input;
    for (const auto& text : jsonTexts) input += Quarn::Test::ToHex(text) + "\n";
    const auto run = Quarn::Test::RunPython(
            "import json, struct, sys\n"
            "texts = [bytes.fromhex(l).decode() for l in sys.stdin.read().split()]\n"
            "def pairs(t): return json.loads(t, object_pairs_hook=lambda p: [list(x) for x in p])\n" +
                    body,
            {}, input);
    EXPECT_TRUE(run.ok()) << run.err;
    return Quarn::Test::Lines(run.out);
}

TEST(LibraryMessages, WireFormsAgreeWithPython) {
    const auto failed = forms(content::LoadEntitlementsFailed{content::LoadEntitlementsFailed::ErrorType::Offline,
                                                              EntitlementLoadTrigger::AutoRefresh});
    const auto cache = forms(content::EntitlementCacheUpdated{5, {}, {}, {}});
    const auto updated = forms(content::ContentUpdated{{{OfferId("OF-1"), 0}}, R"({"a":1})"});
    const auto entries = forms(content::CatalogEntriesUpdate{});
    const auto twoEntries = forms(content::CatalogEntriesUpdate{{OfferId("b"), OfferId("a")}});

    const auto answers =
            python("print(struct.pack('<ii', 7, 4).hex())\n"
                   "print(pairs(texts[0]))\n"
                   "print(struct.pack('<QQQQ', 5, 0, 0, 0).hex())\n"
                   "print(pairs(texts[1]))\n"
                   "print((struct.pack('<QQ', 1, 4) + b'OF-1' + struct.pack('<iQ', 0, 7) + b'{\"a\":1}').hex())\n"
                   "print(pairs(texts[2]))\n"
                   "print(struct.pack('<Q', 0).hex())\n"
                   "print(pairs(texts[3]))\n"
                   "print((struct.pack('<QQ', 2, 1) + b'b' + struct.pack('<Q', 1) + b'a').hex())\n",
                   {failed.second, cache.second, updated.second, entries.second});
    ASSERT_EQ(answers.size(), 9u);
    EXPECT_EQ(failed.first, "0700000004000000");
    EXPECT_EQ(failed.first, answers[0]);
    EXPECT_EQ(answers[1], "[['error', 7], ['entitlementTrigger', 4]]");
    EXPECT_EQ(cache.first.size(), 64u);
    EXPECT_EQ(cache.first, answers[2]);
    EXPECT_EQ(answers[3], "[['entitlementStoreCacheId', 5], ['offerKeys', []], ['slugs', []], ['contentIds', []]]");
    EXPECT_EQ(updated.first, answers[4]);
    EXPECT_EQ(answers[5],
              "[['offerKeys', [[['offerId', 'OF-1'], ['externalType', 0]]]], "
              "['serializedContent', '{\"a\":1}']]");
    EXPECT_EQ(entries.first, "0000000000000000");
    EXPECT_EQ(entries.first, answers[6]);
    EXPECT_EQ(answers[7], "[['offerIds', []]]");
    EXPECT_EQ(twoEntries.first, answers[8]);
}

template <class M>
std::string nameOf() {
    return std::string(vel::foundation::utils::qualifiedTypeName<M>());
}

TEST(LibraryMessages, OnlyThreeLeaveTheService) {
    const auto& binary = vel::foundation::messaging::getMessageRegistryBinary();
    const auto& json = vel::foundation::messaging::getMessageRegistryJson();

    const auto failedForms = forms(content::LoadEntitlementsFailed{content::LoadEntitlementsFailed::ErrorType::Offline,
                                                                   EntitlementLoadTrigger::AutoRefresh});
    const auto updatedForms = forms(content::ContentUpdated{{{OfferId("OF-1"), 2}}, "{}"});
    const auto catalogForms = forms(content::CatalogUpdated{R"({"data":null})"});
    struct Registered {
        std::string name;
        std::pair<std::string, std::string> forms;
    };
    for (const Registered& r : std::vector<Registered>{{nameOf<content::LoadEntitlementsFailed>(), failedForms},
                                                       {nameOf<content::ContentUpdated>(), updatedForms},
                                                       {nameOf<content::CatalogUpdated>(), catalogForms}}) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(binary.count(r.name), 1u);
        ASSERT_EQ(json.count(r.name), 1u);
        auto fromBinary = binary.at(r.name)(Quarn::Test::FromHexString(r.forms.first));
        auto fromJson = json.at(r.name)(r.forms.second);
        ASSERT_TRUE(fromBinary.isOk() && fromJson.isOk());
        // Rebuilt by name, each packs again to the same bytes.
        EXPECT_EQ(Quarn::Test::ToHex(fromBinary.peekUnchecked()->serialize(0).peekUnchecked().payload), r.forms.first);
        EXPECT_EQ(fromJson.peekUnchecked()->serialize(1).peekUnchecked().payload, r.forms.second);
    }
    for (const std::string& name :
         {nameOf<content::EntitlementCacheUpdated>(), nameOf<content::EntitlementDataLoaded>(),
          nameOf<content::CatalogStoreAdded>(), nameOf<content::CatalogEntriesUpdate>(),
          nameOf<vel::domain::messages::gls::TrialTimeRemainingWarning>()}) {
        EXPECT_EQ(binary.count(name), 0u) << name;
        EXPECT_EQ(json.count(name), 0u) << name;
    }
}

}  // namespace
