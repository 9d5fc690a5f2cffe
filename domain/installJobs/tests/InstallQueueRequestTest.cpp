/*
 * Checks the request inside a queued job, which holds either nothing or one of four kinds at the
 * indexes 1 to 4. Shared accessors answer for whichever kind is held and give empty values when
 * there is none, while the typed getters insist on their own kind. In JSON the index decides how
 * "value" is read, so these numbers belong to the written format: reordering the kinds would make
 * data already written read as something else.
 */
#include "RecordSamples.h"

#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <functional>
#include <variant>

namespace vel::domain::model {
namespace {

using nlohmann::json;

TEST(InstallQueueRequests, AccessorsFollowTheHeldKind) {
    const InstallQueueRequest none;
    EXPECT_EQ(none.index(), 0u);
    EXPECT_FALSE(none.isInstall() || none.isUpdate() || none.isRepair() || none.isChangeLanguage());
    EXPECT_EQ(none.getRequestData(), ownership::RequestData{});
    EXPECT_EQ(none.getTrigger(), "");
    EXPECT_EQ(none.getSlug(), Slug());
    EXPECT_FALSE(none.isAutoUpdate());

    const InstallQueueRequest install(samples::install());
    EXPECT_TRUE(install.isInstall());
    EXPECT_EQ(install.index(), 1u);
    EXPECT_EQ(install.getAsInstall(), samples::install());
    EXPECT_FALSE(install.isAutoUpdate()) << "keepUpToDate is no auto-update";

    const InstallQueueRequest update(samples::update());
    EXPECT_EQ(update.index(), 2u);
    EXPECT_TRUE(update.isAutoUpdate());
    EXPECT_EQ(update.getAsUpdate(), samples::update());
    // The same update with the flag off shows that the flag decides, not the mere fact of being an
    // update.
    auto manual = samples::update();
    manual.autoUpdate = false;
    EXPECT_FALSE(InstallQueueRequest(manual).isAutoUpdate());

    const InstallQueueRequest repair(samples::repair());
    EXPECT_EQ(repair.index(), 3u);
    EXPECT_EQ(repair.getTrigger(), "repair-button");
    EXPECT_EQ(repair.getSlug(), Slug("third"));
    EXPECT_EQ(repair.getRequestData(), samples::requestData(3));

    const InstallQueueRequest change(samples::changeLanguage());
    EXPECT_EQ(change.index(), 4u);
    EXPECT_EQ(change.getAsChangeLanguage(), samples::changeLanguage());
    EXPECT_EQ(change.getTrigger(), "settings");
}

TEST(InstallQueueRequests, GettersOfAnotherKindReportThenThrow) {
    const InstallQueueRequest install(samples::install());
    const InstallQueueRequest repair(samples::repair());
    const struct {
        const char* condition;
        // Wrapped in a function so that the getter runs inside the loop, once the recorder of that
        // row exists. The lambdas refer to install and repair, which are declared before the table
        // and so outlive it.
        std::function<void()> get;
    } table[] = {
            {"isRepair()", [&] { install.getAsRepair(); }},
            {"isInstall()", [&] { repair.getAsInstall(); }},
            {"isUpdate()", [&] { install.getAsUpdate(); }},
            {"isChangeLanguage()", [&] { InstallQueueRequest().getAsChangeLanguage(); }},
    };
    for (const auto& row : table) {
        // A new recorder for each row, so the single report expected below can come from that
        // row's getter alone.
        foundation::testing::AssertRecorder asserts;
        // This is the exception std::get throws for an alternative that is not held. The assert is
        // reported in addition and does not stop the call, so callers must be ready for the throw.
        EXPECT_THROW(row.get(), std::bad_variant_access) << row.condition;
        const auto reports = asserts.reports();
        ASSERT_EQ(reports.size(), 1u) << row.condition;
        EXPECT_EQ(reports[0].level, foundation::AssertLevel::Error);
        EXPECT_EQ(reports[0].condition, row.condition);
    }
}

TEST(InstallQueueRequests, WrittenFormsAndReadBack) {
    EXPECT_EQ(toJson(InstallQueueRequest()).dump(), R"({"index":0})");

    const json update = toJson(samples::update());
    EXPECT_EQ(update["offerId"], "Origin.OFR.50.0003");
    // Compares the text because json treats 0 and 0.0 as equal, and the member has to be written
    // as an integer.
    EXPECT_EQ(update["externalType"].dump(), "0");
    // Reading ignores both extras.
    json changed = update;
    changed["offerId"] = "something else";
    changed["externalType"] = "not even a number";
    EXPECT_EQ(fromJson<UpdateContentRequest>(changed).unwrapUnchecked(), samples::update());

    // Without offers the single-offer member is still a string.
    auto empty = samples::update();
    empty.offerIds.clear();
    const json emptyJson = toJson(empty);
    EXPECT_EQ(emptyJson["offerId"], "");
    EXPECT_EQ(emptyJson["offerIds"], json::array());
    // An empty array is still an array, so the empty "offerId" is not used as a fallback.
    // Otherwise the result would hold one offer with an empty id.
    EXPECT_EQ(fromJson<UpdateContentRequest>(emptyJson).unwrapUnchecked(), empty);

    for (const InstallQueueRequest& request :
         {InstallQueueRequest(samples::install()), InstallQueueRequest(samples::update()),
          InstallQueueRequest(samples::repair()), InstallQueueRequest(samples::changeLanguage())}) {
        const json written = toJson(request);
        EXPECT_EQ(written["index"], request.index());
        EXPECT_TRUE(written["index"].is_number_unsigned());
        EXPECT_EQ(written["value"]["slug"], request.getSlug().get());
        // Goes through the printed text, so the index and the nested value have to survive both
        // dump and parse.
        auto back = fromJson<InstallQueueRequest>(json::parse(written.dump()));
        ASSERT_TRUE(back.isOk()) << back.peekErrorUnchecked();
        EXPECT_EQ(back.peekUnchecked(), request) << written.dump();
    }
}

TEST(InstallQueueRequests, LenientAndOptionalMembers) {
    const json data = toJson(samples::requestData(9));
    // Index 0 ignores what "value" holds; a fraction is cut off.
    EXPECT_EQ(fromJson<InstallQueueRequest>(json{{"index", 0}, {"value", {{"x", 1}}}}).unwrapUnchecked(),
              InstallQueueRequest());
    const json repair = {{"offerId", "o"}, {"trigger", "t"}, {"requestData", data}};
    // 3.7 is cut to 3, which selects the repair kind. The object has neither a slug nor
    // launchWhenDone; they read as empty and false.
    auto read = fromJson<InstallQueueRequest>(json{{"index", 3.7}, {"value", repair}});
    ASSERT_TRUE(read.isOk()) << read.peekErrorUnchecked();
    EXPECT_TRUE(read.peekUnchecked().isRepair());
    EXPECT_EQ(read.peekUnchecked().getSlug(), Slug());
    EXPECT_FALSE(read.peekUnchecked().getAsRepair().launchWhenDone);
    json odd = repair;
    // Text is not converted to a flag, so "yes" reads as false just like an absent member.
    odd["launchWhenDone"] = "yes";
    EXPECT_FALSE(fromJson<RepairContentRequest>(odd).unwrapUnchecked().launchWhenDone);

    // An update passes over offers that are not strings, and falls back to "offerId".
    const json update = {
            {"offerIds", {1, "a", nullptr, "b"}}, {"autoUpdate", false}, {"requestData", data}, {"trigger", "t"}};
    auto offers = fromJson<UpdateContentRequest>(update);
    ASSERT_TRUE(offers.isOk()) << offers.peekErrorUnchecked();
    // The number and the null are dropped without an error, and the remaining offers keep their
    // order.
    EXPECT_EQ(offers.peekUnchecked().offerIds, (std::vector<OfferId>{OfferId("a"), OfferId("b")}));
    EXPECT_FALSE(offers.peekUnchecked().skipDlcDiscovery);
    json single = update;
    // With the wrong type the list counts as missing, and that is the case in which the single
    // offer is used. The result is a list of one.
    single["offerIds"] = "not an array";
    single["offerId"] = "one";
    EXPECT_EQ(fromJson<UpdateContentRequest>(single).unwrapUnchecked().offerIds, std::vector<OfferId>{OfferId("one")});
}

}  // namespace
}  // namespace vel::domain::model
