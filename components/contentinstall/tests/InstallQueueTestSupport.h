/*
 * Turns short offer names into install queue input and reads the queue back as one line of text,
 * so a test can state an expected order in a single string. Ids and slugs are derived from the
 * names by fixed prefixes, and idOf depends on the prefix the job builder uses. The fixture
 * registers the configuration store and the clock before a test body runs and takes them down
 * after it; the catalog double stays empty until a test fills it.
 */
#pragma once

// Jobs, a catalog and the process services the install queue's tests share.

#include <vel/components/contentInstall/InstallQueue.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/FixedClock.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vel::components::contentInstall::test {

using namespace vel::domain::model;
using vel::foundation::utils::Singleton;
using Job = InstallQueue::Job;

// 2026-12-30 12:00:00 UTC.
inline constexpr int64_t kNowSeconds = 1'798'632'000;

// A default Family has no master titles and an empty base game slug; job() passes that on when the
// caller names no family.
struct Family {
    std::vector<std::string> masterTitleIds;
    std::string baseGameSlug;
};

// The slug follows from the software id: "sw1" gives "slug-sw1". TestCatalog::put builds it the
// same way, so a job and its catalog entry agree only while both keep the prefix.
inline InstallQueueCatalogData catalogData(const std::string& softwareId, bool baseGame, const Family& family) {
    InstallQueueCatalogData data;
    data.softwareId = SoftwareId(softwareId);
    data.slug = Slug("slug-" + softwareId);
    for (const auto& id : family.masterTitleIds) data.masterTitleIds.emplace(id);
    data.baseGameSlug = Slug(family.baseGameSlug);
    data.isBaseGame = baseGame;
    return data;
}

// A job named after its offer; catalog data only when a software id is given.
inline Job job(const std::string& offer, const std::string& softwareId = {}, bool baseGame = false,
               const Family& family = {}) {
    Job made;
    made.id = Uuid("id-" + offer);
    made.offerId = OfferId(offer);
    InstallContentRequest request;
    request.offerIds = {OfferId(offer)};
    made.request = InstallQueueRequest(std::move(request));
    if (!softwareId.empty()) made.catalogData = catalogData(softwareId, baseGame, family);
    return made;
}

// Works on its own copy, so the caller's job keeps its source. The request is taken out, changed
// and wrapped again, which presumes an install request such as job() makes.
inline Job fromGameSdk(Job made) {
    InstallContentRequest request = made.request.getAsInstall();
    request.requestData.requestSource = ownership::RequestSource::GameSdk;
    made.request = InstallQueueRequest(std::move(request));
    return made;
}

// Has to match the id job() gives: offer "a" becomes "id-a" in both places.
inline Uuid idOf(const std::string& offer) { return Uuid("id-" + offer); }

// The queue's offers, one text per group: "a b | c".
inline std::string layout(const InstallQueue& queue) {
    std::string text;
    for (const auto& group : queue.mGroups) {
        if (!text.empty()) text += " | ";
        for (size_t i = 0; i < group.jobs.size(); ++i) text += (i == 0 ? "" : " ") + group.jobs[i].offerId.get();
    }
    return text;
}

// Returns the queue's own element, not a copy, and the first match when an offer is queued twice.
inline const Job& queued(const InstallQueue& queue, const std::string& offer) {
    for (const auto& group : queue.mGroups) {
        for (const auto& job : group.jobs) {
            if (job.offerId.get() == offer) return job;
        }
    }
    ADD_FAILURE() << "offer " << offer << " is not queued";
    // ADD_FAILURE does not leave the function, so something must still be returned; a static
    // object keeps the reference valid after the call.
    static const Job none;
    return none;
}

// The content library's store fills the table; here a test double does.
class TestCatalog : public catalog::CatalogStore {
public:
    // A second call for the same offer replaces its earlier entry.
    void put(const std::string& offer, const std::string& softwareId, bool baseGame, const Family& family) {
        catalog::CatalogEntry entry;
        entry.catalogIds.offerId = OfferId(offer);
        entry.catalogIds.softwareId = SoftwareId(softwareId);
        entry.catalogIds.slug = Slug("slug-" + softwareId);
        entry.catalogIds.masterTitleIds = family.masterTitleIds;
        entry.catalogIds.baseGameSlug = Slug(family.baseGameSlug);
        entry.catalogDef.isBaseGame = baseGame;
        mEntries[OfferId(offer)] = entry;
    }
};

// A configuration store, a recording logger and a clock standing at kNowSeconds, as process
// instances for the life of the fixture.
class QueueFixture : public ::testing::Test {
protected:
    // The clock is set in microseconds, hence the factor of a million.
    QueueFixture()
        : config(Singleton<vel::config::ConfigSystem>::create()),
          clock(Singleton<vel::IClock>::createDerived<vel::foundation::testing::FixedClock>(kNowSeconds * 1'000'000)) {}
    // Reverse order of creation. This body runs before the members are destroyed, so the logger
    // and the assert recorder still exist while the two instances go.
    ~QueueFixture() override {
        Singleton<vel::IClock>::destroy();
        Singleton<vel::config::ConfigSystem>::destroy();
    }

    std::vector<std::string> lines(vel::LogSeverity severity) const {
        std::vector<std::string> found;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == severity) found.push_back(line.message);
        }
        return found;
    }

    // ASSERT_TRUE leaves only this function: after a refused job the remaining ones are not added,
    // and the calling test runs on with the failure recorded.
    void add(InstallQueue& queue, std::initializer_list<Job> jobs) {
        for (const auto& made : jobs) {
            auto result = queue.addJob(made);
            ASSERT_TRUE(result.isOk()) << result.peekErrorUnchecked().message;
        }
    }

    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    vel::config::ConfigSystem& config;
    vel::foundation::testing::FixedClock& clock;
};

}  // namespace vel::components::contentInstall::test
