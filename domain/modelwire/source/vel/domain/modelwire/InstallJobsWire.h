/*
 * Tells cereal archives how to read and write the records of the install queue, in JSON and in
 * binary. Plain records return a list of names and member pointers from wireFields, while the job
 * id, the clocks and the request have their own save and load. A group leads to its jobs, and a
 * job to its metrics, request, catalog data and volume, each handled by its own overload. Binary
 * carries no member names, so the order of the fields is the layout: moving, adding or dropping
 * one changes what a peer reads.
 */
#pragma once

// Wire form of the install queue's records: groups, jobs, metrics with their counters and
// clocks, the request a job was made from (a variant of five alternatives), the four content
// requests, the catalog data and the volume of a job.

#include <vel/domain/messagecore/SerializationError.h>
#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/installJobs/InstallMetrics.h>
#include <vel/domain/model/installJobs/InstallQueueJob.h>
#include <vel/domain/model/installJobs/InstallQueueRequest.h>
#include <vel/domain/model/installJobs/VolumeInfo.h>
#include <vel/domain/modelwire/ContentWire.h>
#include <vel/domain/modelwire/OwnershipWire.h>
#include <vel/foundation/utils/TypeName.h>

#include <cereal/cereal.hpp>
#include <fmt/format.h>

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vel::domain::model {

// The job id travels as its text.
template <class Archive>
std::string save_minimal(const Archive&, const Uuid& id) {
    // With cereal's minimal form the id is a plain string value, not an object with a member
    // inside.
    return id.get();
}
template <class Archive>
void load_minimal(const Archive&, Uuid& id, const std::string& text) {
    // The text goes straight to the constructor; no format check is made at this point.
    id = Uuid(text);
}

// The std::type_identity argument holds no data. It lets overload resolution pick the list for a
// type without needing an object of that type, and the wireFields functions below work the same
// way.
constexpr auto wireFields(std::type_identity<InstallCounters>) {
    namespace wire = vel::serialization;
    using C = InstallCounters;
    return wire::fieldList(wire::field("bytesDownloaded", &C::bytesDownloaded),
                           wire::field("startCount", &C::startCount), wire::field("pauseCount", &C::pauseCount),
                           wire::field("errorCount", &C::errorCount));
}

// Shared by save and load, so that a clocks error carries the same name in both directions.
inline constexpr std::string_view kInstallClocksContext = "vel::domain::model::InstallClocks";

// The std::same_as constraint keeps this template from matching a type that merely derives from
// InstallClocks.
template <class Archive, std::same_as<InstallClocks> T>
void save(Archive& ar, const T& clocks) {
    serialization::withContext(kInstallClocksContext, [&] {
        // Nine clocks of four bytes each come first, so in binary the count of the step map starts
        // at byte 36. The member called metrics travels under the name "stepClocks".
        ar(cereal::make_nvp("prepareTime", clocks.prepareTime),
           cereal::make_nvp("downloadPhaseTime", clocks.downloadPhaseTime),
           cereal::make_nvp("finalizeTime", clocks.finalizeTime), cereal::make_nvp("transferTime", clocks.transferTime),
           cereal::make_nvp("scanTime", clocks.scanTime), cereal::make_nvp("validateTime", clocks.validateTime),
           cereal::make_nvp("patchBuildTime", clocks.patchBuildTime),
           cereal::make_nvp("patchPlanConversionTime", clocks.patchPlanConversionTime),
           cereal::make_nvp("loadingLocalDiffsTime", clocks.loadingLocalDiffsTime),
           cereal::make_nvp("stepClocks", clocks.metrics));
    });
}

// The step map in JSON is an object named by the steps; an empty array also stands for no steps,
// while an array with elements has no names to read steps from and fails as a bad step would.
template <class Archive>
void loadStepClocks(Archive& ar, StepTimings& steps) {
    // Only JSON can show an array where a map is expected; binary has a single spelling for no
    // steps, a count of zero.
    if constexpr (serialization::kIsJsonArchive<Archive>) {
        // Finds the member without entering it, so that its kind can be looked at before choosing
        // how to read it.
        ar.setNextName("stepClocks");
        ar.search();
        const auto& value = ar.current();
        if (value.IsArray()) {
            // [] passes and [1] throws. The message has the same shape as the one for an
            // unreadable step name, and the enclosing context then adds the clocks.
            if (!value.Empty()) {
                constexpr std::string_view step =
                        foundation::utils::qualifiedTypeName<download::ModifyContentFlowStep>();
                throw serialization::SerializationError::fromException(
                        fmt::format("Failed to unpack {}: [{}]", step, "Array elements have no member names"), step);
            }
            // Clearing drops timings the target already held, as loading an empty object must. The
            // skip then moves the archive past the array, which has not been read as a node.
            steps.clear();
            ar.skip();
            return;
        }
        // Whatever is not an array goes here, so a bare 5 fails as not being an object. For
        // {"3":1,"3":2} the first value stays.
        serialization::loadMap(ar, steps);
    } else {
        ar(cereal::make_nvp("stepClocks", steps));
    }
}

// Reads in the order save writes, which binary depends on.
template <class Archive, std::same_as<InstallClocks> T>
void load(Archive& ar, T& clocks) {
    serialization::withContext(kInstallClocksContext, [&] {
        // A clock written as an integer is accepted: 3 loads as 3.0f.
        ar(cereal::make_nvp("prepareTime", clocks.prepareTime),
           cereal::make_nvp("downloadPhaseTime", clocks.downloadPhaseTime),
           cereal::make_nvp("finalizeTime", clocks.finalizeTime), cereal::make_nvp("transferTime", clocks.transferTime),
           cereal::make_nvp("scanTime", clocks.scanTime), cereal::make_nvp("validateTime", clocks.validateTime),
           cereal::make_nvp("patchBuildTime", clocks.patchBuildTime),
           cereal::make_nvp("patchPlanConversionTime", clocks.patchPlanConversionTime),
           cereal::make_nvp("loadingLocalDiffsTime", clocks.loadingLocalDiffsTime));
        // Has to stay last, since save writes the step map behind the nine clocks.
        loadStepClocks(ar, clocks.metrics);
    });
}

// Both counters and clocks are records themselves: the first goes through its field list, the
// second through the save and load above.
constexpr auto wireFields(std::type_identity<InstallMetrics>) {
    namespace wire = vel::serialization;
    using M = InstallMetrics;
    return wire::fieldList(wire::field("counters", &M::counters), wire::field("clocks", &M::clocks),
                           wire::field("isDownloadThrottled", &M::isDownloadThrottled));
}

constexpr auto wireFields(std::type_identity<InstallContentRequest>) {
    namespace wire = vel::serialization;
    using R = InstallContentRequest;
    return wire::fieldList(
            wire::field("offerIds", &R::offerIds), wire::field("slug", &R::slug),
            wire::field("installPath", &R::installPath), wire::field("preferredLanguage", &R::preferredLanguage),
            wire::field("keepUpToDate", &R::keepUpToDate), wire::field("touchupArgument", &R::touchupArgument),
            wire::field("trigger", &R::trigger), wire::field("requestData", &R::requestData),
            wire::field("isITD", &R::isITD), wire::field("contentLocation", &R::contentLocation));
}

// Here requestData stands before trigger, the reverse of the other three requests. Aligning them
// would alter the binary layout.
constexpr auto wireFields(std::type_identity<UpdateContentRequest>) {
    namespace wire = vel::serialization;
    using R = UpdateContentRequest;
    return wire::fieldList(wire::field("offerIds", &R::offerIds), wire::field("slug", &R::slug),
                           wire::field("autoUpdate", &R::autoUpdate),
                           wire::field("skipDlcDiscovery", &R::skipDlcDiscovery),
                           wire::field("requestData", &R::requestData), wire::field("trigger", &R::trigger));
}

// Travels as index 3 of the request variant.
constexpr auto wireFields(std::type_identity<RepairContentRequest>) {
    namespace wire = vel::serialization;
    using R = RepairContentRequest;
    return wire::fieldList(wire::field("offerId", &R::offerId), wire::field("slug", &R::slug),
                           wire::field("trigger", &R::trigger), wire::field("requestData", &R::requestData),
                           wire::field("launchWhenDone", &R::launchWhenDone));
}

// The names and order match the repair request up to its launchWhenDone, so in binary it is the
// variant index in front that tells the two apart.
constexpr auto wireFields(std::type_identity<ChangeLanguageContentRequest>) {
    namespace wire = vel::serialization;
    using R = ChangeLanguageContentRequest;
    return wire::fieldList(wire::field("offerId", &R::offerId), wire::field("slug", &R::slug),
                           wire::field("trigger", &R::trigger), wire::field("requestData", &R::requestData));
}

// No fields: nothing in binary, an object (or array) whose content is ignored in JSON.
constexpr auto wireFields(std::type_identity<InstallQueueRequest::InvalidContentRequest>) {
    // The record type is spelled out because there is no member pointer to deduce it from.
    return vel::serialization::fieldList<InstallQueueRequest::InvalidContentRequest>();
}

inline constexpr std::string_view kInstallQueueRequestContext = "vel::domain::model::InstallQueueRequest";

template <class Archive, std::same_as<InstallQueueRequest> T>
void save(Archive& ar, const T& request) {
    // The variant sits under one name: an empty request becomes
    // {"value":{"index":0,"type":...,"data":{}}}, and in binary just the four bytes of its index.
    serialization::withContext(kInstallQueueRequestContext, [&] { ar(cereal::make_nvp("value", request.value())); });
}

template <class Archive, std::same_as<InstallQueueRequest> T>
void load(Archive& ar, T& request) {
    serialization::withContext(kInstallQueueRequestContext, [&] {
        // Read into a local first, so a load that throws leaves the request as it was.
        InstallQueueRequest::Value value;
        ar(cereal::make_nvp("value", value));
        request = std::visit(
                [](auto&& alternative) -> InstallQueueRequest {
                    using Alternative = std::decay_t<decltype(alternative)>;
                    // The invalid alternative maps to a default-built request. As the other branch
                    // is discarded at compile time, InstallQueueRequest needs no constructor that
                    // takes InvalidContentRequest.
                    if constexpr (std::is_same_v<Alternative, InstallQueueRequest::InvalidContentRequest>) {
                        return InstallQueueRequest();
                    } else {
                        // The variant is passed to std::visit as an rvalue, so the forward moves
                        // the loaded record out of it.
                        return InstallQueueRequest(std::forward<decltype(alternative)>(alternative));
                    }
                },
                std::move(value));
    });
}

constexpr auto wireFields(std::type_identity<InstallQueueCatalogData>) {
    namespace wire = vel::serialization;
    using D = InstallQueueCatalogData;
    return wire::fieldList(wire::field("softwareId", &D::softwareId), wire::field("slug", &D::slug),
                           wire::field("masterTitleIds", &D::masterTitleIds),
                           wire::field("baseGameSlug", &D::baseGameSlug), wire::field("isBaseGame", &D::isBaseGame));
}

// A job may lack its volume, as it may lack its catalog data: JSON then has null, or no member at
// all on loading, and binary has the single byte 1.
constexpr auto wireFields(std::type_identity<VolumeInfo>) {
    namespace wire = vel::serialization;
    using V = VolumeInfo;
    return wire::fieldList(wire::field("deviceId", &V::deviceId), wire::field("deviceName", &V::deviceName),
                           wire::field("devicePath", &V::devicePath));
}

constexpr auto wireFields(std::type_identity<InstallQueueJob>) {
    namespace wire = vel::serialization;
    using J = InstallQueueJob;
    // The four fixed-size fields in front of the request can be seen in the bytes: with disc
    // numbers 1 and 2, an in-place update, no isKvp and a repair request they read 1, 2, 01, 00,
    // then index 3.
    return wire::fieldList(
            wire::field("id", &J::id), wire::field("previousStatus", &J::previousStatus),
            wire::field("status", &J::status), wire::field("metrics", &J::metrics),
            wire::field("requestedTimeUtc", &J::requestedTimeUtc), wire::field("finishedTimeUtc", &J::finishedTimeUtc),
            wire::field("offerId", &J::offerId), wire::field("modifyType", &J::modifyType),
            wire::field("pauseReason", &J::pauseReason), wire::field("currentDiskNo", &J::currentDiskNo),
            wire::field("expectingDiskNo", &J::expectingDiskNo), wire::field("isInPlaceUpdate", &J::isInPlaceUpdate),
            wire::field("isKvp", &J::isKvp), wire::field("request", &J::request),
            wire::field("catalogData", &J::catalogData), wire::field("volumeInfo", &J::volumeInfo));
}

constexpr auto wireFields(std::type_identity<InstallQueueGroup>) {
    namespace wire = vel::serialization;
    return wire::fieldList(wire::field("jobs", &InstallQueueGroup::jobs));
}

}  // namespace vel::domain::model
