/*
 * Builds the fixed values that the message tests pack, compare and cut. The builders fill messages
 * from nested samples and return a new value per call, so a test can change its copy without
 * touching another's. Several tests rely on exact names, lengths and positions in the packed
 * forms, so a changed literal here can shift the offsets and texts they compute.
 */
#pragma once

// The fixed messages of content_messages.py, built here the same way, over the model records'
// samples.

#include "ModelSamples.h"

#include <vel/domain/messages/content/ContentMessages.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vel::domain::messages::content::test {

namespace samples = vel::domain::model::test;
using namespace vel::domain::model;

// Goes past 32 bits with the 5000000000 required bytes and to the top of 64 bits with the
// allocated ones, and has quotes in the detail text that JSON must escape. The three flags after
// the disk data are read, write and execute access.
inline InstallErrorOccurred installError() {
    InstallErrorOccurred e;
    e.offerId = "OFR.1";
    e.slug = "slug-e";
    e.errorCategory = 1;
    e.errorCode = 200;
    e.extraContext = "ctx";
    e.errorDetail = "message=[x] \"q\"";
    e.errorData = {ModifyContentErrorData::DiskFull{5000000000ull, 1, UINT64_MAX, true, "C:"}, true, false, true};
    return e;
}

// As the install flow reports a failed preparation.
inline InstallErrorOccurred prepareError() {
    InstallErrorOccurred e;
    e.offerId = "OFR.2";
    e.slug = "slug-p";
    e.errorCategory = 0;
    e.errorCode = 7;
    e.errorDetail = "prepare failed";
    return e;
}

// Leaves offer id and slug unset, unlike installError(), and carries the locking process as
// another kind of error data.
inline InstallErrorOccurred sharingError() {
    InstallErrorOccurred e;
    e.errorCategory = 3;
    e.errorCode = 255;
    e.extraContext = "x";
    e.errorData = {ModifyContentErrorData::SharingViolation{"/usr/bin/locker"}, false, true, false};
    return e;
}

// Sets nothing but the error data; category, code and texts keep their defaults.
inline InstallErrorOccurred wrongDiskError() {
    InstallErrorOccurred e;
    e.errorData = {ModifyContentErrorData::WrongDiskInserted{2}, true, false, true};
    return e;
}

inline InstallStatus installStatus() {
    return {{samples::installInfo()}, {{SoftwareId("SW-1:a"), samples::catalogDefinition()}}};
}

inline LocalHostGameLaunchRequest launchRequest() {
    return {7, OfferId("OFR.1"), samples::requestData(), "-cmd \"x\""};
}

// The first entry has just a software id, the second has its paths too.
inline DetectBundles detectBundles() {
    return {{{SoftwareId("a"), {}, ""}, {SoftwareId("SW-1"), samples::gamePath(), "/opt/G.app/"}}};
}

inline InstallUpdated installUpdated() {
    return {{samples::offerKey()}, {samples::installInfo()}, {SoftwareId("SW-1:a"), SoftwareId("SW-2")}};
}

// The first entry must stay the running one: a failure test removes the first isGameRunning member
// that is true and expects the error from that entry. The request id fills the eight bytes before
// the entry count, which another test overwrites.
inline GameStatusInfoResponse statusResponse() {
    return {UINT64_MAX,
            {{samples::entitlement(), samples::installInfo(), true},
             {samples::childrenEntitlement(), model::content::ContentInstallInfo{}, false}}};
}

inline VerifyDetectedBundles verifyBundles() { return {{samples::detectedBundle(), {}}}; }

// The content travels as a string that holds JSON, not as a nested object; a load that meets an
// object there is refused.
inline ContentUpdated contentUpdated() {
    return {{samples::offerKey(), {OfferId("OFR.2"), 2}},
            R"({"contentInfos":[],"metadata":{"lastLegacyQueryRefresh":0},"schema":{"version":53}})"};
}

inline InstallQueueUpdated queueUpdated() { return {{samples::group(), InstallQueueGroup{}}, {samples::job()}}; }

// One group of one job with every member set but the volume, updating.
inline InstallQueueUpdated fullQueueUpdate() {
    InstallQueueJob j;
    j.id = Uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
    j.previousStatus = JobStatus::Pending;
    j.status = JobStatus::Started;
    // The first counter needs more than 32 bits and the second is the largest 32-bit value, so a
    // narrower type on the way would change them.
    j.metrics.counters = {5000000000ull, UINT32_MAX, 2, 3};
    InstallClocks& c = j.metrics.clocks;
    // These clock values are sums of a few powers of two, so a float holds them exactly and
    // comparing them after a round trip needs no tolerance.
    c.prepareTime = 0.5f;
    c.downloadPhaseTime = 1.5f;
    c.finalizeTime = -2.0f;
    c.transferTime = 3.0f;
    c.scanTime = 0.25f;
    c.validateTime = 0.125f;
    c.patchBuildTime = 65536.5f;
    c.patchPlanConversionTime = 7.0f;
    c.loadingLocalDiffsTime = 8.25f;
    c.metrics = {{download::ModifyContentFlowStep::Downloading, 2.5f}};
    j.metrics.isDownloadThrottled = true;
    j.requestedTimeUtc = 1700000000;
    j.finishedTimeUtc = 1700000100;
    j.offerId = OfferId("OFR.1");
    j.modifyType = ModifyType::Update;
    j.pauseReason = PauseReason::GameLaunch;
    j.currentDiskNo = 1;
    j.expectingDiskNo = 2;
    j.isInPlaceUpdate = true;
    j.isKvp = true;
    j.request = UpdateContentRequest{
            {OfferId("OFR.3"), OfferId("OFR.4")}, Slug("slug-u"), true, true, samples::requestData(), "auto"};
    j.catalogData = InstallQueueCatalogData{
            SoftwareId("SW-2"), Slug("slug-c"), {MasterTitleId("MT-1")}, Slug("base-slug"), true};
    return {{InstallQueueGroup{{j}}}, {}};
}

inline PreLaunchError preLaunchError() {
    PreLaunchError e;
    e.offerKey = samples::offerKey();
    e.errorCode = static_cast<GamePreLaunchError>(1000);
    e.requestData = samples::requestData();
    e.slug = Slug("slug-p");
    // A negative value comes back unchanged only through a signed field.
    e.lifecycleType = -7;
    e.childOfferId = OfferId("OFR.child");
    e.closeExternalLauncher = true;
    return e;
}

// As a sender without a lifecycle type, or with 0, builds it.
inline PreLaunchError preLaunchErrorWith(std::optional<int32_t> lifecycle, GamePreLaunchError code) {
    PreLaunchError e;
    e.errorCode = code;
    e.lifecycleType = lifecycle;
    return e;
}

inline InstallGameRequest installGame() {
    return {"code-9", Slug("slug-g"), ExternalAppId("1234560"), samples::requestData()};
}

// The slug is six bytes and the offer id five; a test adds these lengths up to cut the binary form
// inside the request data.
inline ContentUninstallRequest uninstallRequest() {
    return {Slug("slug-u"), OfferId("OFR.1"), true, false, samples::requestData()};
}

// Names the same software id twice, so a reader that merged duplicates would not give the message
// back.
inline ContentInstallStateChanged installStateChanged() {
    return {UINT64_MAX, {samples::offerKey()}, {SoftwareId("SW-1:a"), SoftwareId("SW-1:a")}};
}

}  // namespace vel::domain::messages::content::test
