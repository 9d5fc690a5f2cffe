#include <vel/domain/model/installJobs/Subscription.h>

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace vel::domain::model {
namespace {

using foundation::testing::AssertRecorder;

TEST(Subscription, ConversionTablesAndMisses) {
    AssertRecorder asserts;

    EXPECT_EQ(convertLevel(SubscriptionLevel::PREMIUM), "PREMIUM");
    EXPECT_EQ(convertLevel(std::string("STANDARD")), SubscriptionLevel::STANDARD);
    EXPECT_EQ(convertStatus(SubscriptionStatus::PENDING), "PENDING");
    EXPECT_EQ(convertStatus(std::string("ACTIVE_PENDING_EXPIRED")), SubscriptionStatus::ACTIVE_PENDING_EXPIRED);
    EXPECT_EQ(convertAcquisitionMethod("XGP_LINKING"), AcquisitionMethod::XGP_LINKING);
    EXPECT_EQ(static_cast<int32_t>(convertAcquisitionMethod("XGP_LINKING")), 4);
    EXPECT_EQ(convertAcquisitionMethod("null"), AcquisitionMethod::Null);
    EXPECT_TRUE(asserts.reports().empty());

    EXPECT_EQ(convertLevel(static_cast<SubscriptionLevel>(4)), "UNKNOWN");
    EXPECT_EQ(asserts.count("Unexpected subscription level [4]"), 1u);

    // Texts match exactly: letter case counts.
    EXPECT_EQ(convertStatus(std::string("active")), SubscriptionStatus::UNKNOWN);
    EXPECT_EQ(asserts.count("Unexpected subscription status [active]"), 1u);
    EXPECT_EQ(convertStatus(static_cast<SubscriptionStatus>(9)), "UNKNOWN");
    EXPECT_EQ(asserts.count("Unexpected subscription status [9]"), 1u);
    EXPECT_EQ(convertLevel(std::string("premium")), SubscriptionLevel::UNKNOWN);
    EXPECT_EQ(convertAcquisitionMethod("steam"), AcquisitionMethod::Null);
    EXPECT_EQ(asserts.countContaining("steam"), 1u);

    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 5u);
    for (const auto& report : reports) {
        EXPECT_EQ(report.level, foundation::AssertLevel::Fatal);
    }
}

TEST(Subscription, OnlyActiveStatesAreActive) {
    EXPECT_TRUE(isActive(SubscriptionStatus::ACTIVE));
    EXPECT_TRUE(isActive(SubscriptionStatus::ACTIVE_PENDING_EXPIRED));
    for (auto status : {SubscriptionStatus::UNKNOWN, SubscriptionStatus::INACTIVE, SubscriptionStatus::PENDING}) {
        EXPECT_FALSE(isActive(status));
    }
}

TEST(Subscription, PersonaLookupFallsBackToOneSharedDefault) {
    AssertRecorder asserts;
    personae::Personae record;
    record.personas[1] = personae::Persona{"main", "Main", "m", "ns", "ACTIVE", 42};

    EXPECT_EQ(&getOstrelPersona(record, 1), &record.personas.at(1));
    EXPECT_TRUE(asserts.reports().empty());

    const personae::Persona& first = getOstrelPersona(record, 7);
    const personae::Persona& second = getOstrelPersona(personae::Personae{}, 8);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(first.name, "DO NOT USE");
    EXPECT_TRUE(first.displayName.empty() && first.nickName.empty() && first.namespaceName.empty() &&
                first.status.empty());
    EXPECT_EQ(first.personaId, 0);
    EXPECT_EQ(asserts.count("Could not find Quarn persona for type [7]"), 1u);
    EXPECT_EQ(asserts.count("Could not find Quarn persona for type [8]"), 1u);
}

class IdentityLogger : public foundation::testing::RecordingLogger {
public:
    void setRedactionValues(const std::pair<std::string, std::string>& values) override { received = values; }
    std::optional<std::pair<std::string, std::string>> received;
};

TEST(Subscription, IdentityGoesToTheProcessLoggerUserFirst) {
    // Without a logger there is nothing to hand to, and nothing breaks.
    ASSERT_EQ(foundation::utils::Singleton<ILogger>::getMutableUnchecked(), nullptr);
    setLogUserIdentity("u0", "p0");

    auto& logger = foundation::utils::Singleton<ILogger>::createDerived<IdentityLogger>();
    setLogUserIdentity("u1", "p1");
    ASSERT_TRUE(logger.received.has_value());
    EXPECT_EQ(*logger.received, (std::pair<std::string, std::string>("u1", "p1")));
    foundation::utils::Singleton<ILogger>::destroy();
}

}  // namespace
}  // namespace vel::domain::model
