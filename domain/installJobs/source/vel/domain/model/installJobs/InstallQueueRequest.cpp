/*
 * Writes the request variant as an object with the "index" of the held kind and its record under
 * "value", reads it back, and answers questions about the held request. Writing takes the index
 * from the variant and lets std::visit pick the toJson overload. Reading goes the other way: the
 * index picks the fromJson specialisation, and the record it gives is wrapped in the variant
 * again. The switch at the end must therefore agree with the order of the variant's alternatives.
 * The readers of the four kinds share the helpers for slug, request data and the closing error
 * test.
 */
#include <vel/domain/model/installJobs/InstallQueueRequest.h>
#include <vel/domain/model/installJobs/MemberReader.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/Json.h>

#include <fmt/format.h>

#include <cstdint>

namespace vel::domain::model {
namespace {

using detail::MemberReader;

// A slug is read only when its member is there, and must then be a string.
void readSlug(MemberReader& reader, Slug& slug) {
    // Without the key the slug keeps its default and the reader stays free of errors.
    if (reader.failed() || !reader.has("slug")) return;
    if (auto text = reader.string("slug")) slug = Slug(std::move(*text));
}

// Unlike the slug, the request data is required: a missing "requestData" ends the read. The target
// is assigned only from a complete record.
void readRequestData(MemberReader& reader, ownership::RequestData& data) {
    if (auto object = reader.object("requestData")) {
        if (auto read = reader.take(ownership::fromJson(*object))) data = std::move(*read);
    }
}

// Must be the last step of a reader, since it takes the error out. Callers pass the record with
// std::move, so T is the plain record type and the record is moved into the result; with an lvalue
// T would be deduced as a reference.
template <class T>
vel::Result<T, std::string> finish(MemberReader& reader, T&& record) {
    if (reader.failed()) return vel::makeError(reader.takeError());
    return vel::makeOk(std::forward<T>(record));
}

nlohmann::json offerIdsToJson(const std::vector<OfferId>& offerIds) {
    // Starts as an array so that no offers give an empty list and not null, which the readers
    // would not take as an array. Order and duplicates are kept.
    nlohmann::json array = nlohmann::json::array();
    for (const auto& offerId : offerIds) array.push_back(offerId.get());
    return array;
}

}  // namespace

// Gives a copy, as do the three getters below, so changes to it do not reach the queued request.
// The report carries the index actually held: asking an update for its install request reports
// index 2.
InstallContentRequest InstallQueueRequest::getAsInstall() const {
    VEL_ASSERT(Error, isInstall(), "request of index [{}] is not an install request", mValue.index());
    return std::get<InstallContentRequest>(mValue);
}

UpdateContentRequest InstallQueueRequest::getAsUpdate() const {
    VEL_ASSERT(Error, isUpdate(), "request of index [{}] is not an update request", mValue.index());
    return std::get<UpdateContentRequest>(mValue);
}

RepairContentRequest InstallQueueRequest::getAsRepair() const {
    VEL_ASSERT(Error, isRepair(), "request of index [{}] is not a repair request", mValue.index());
    return std::get<RepairContentRequest>(mValue);
}

ChangeLanguageContentRequest InstallQueueRequest::getAsChangeLanguage() const {
    VEL_ASSERT(Error, isChangeLanguage(), "request of index [{}] is not a change-language request", mValue.index());
    return std::get<ChangeLanguageContentRequest>(mValue);
}

ownership::RequestData InstallQueueRequest::getRequestData() const {
    // std::visit needs one return type for all alternatives, and an empty brace list has no type
    // to deduce, so the lambda names its type.
    return std::visit(
            [](const auto& request) -> ownership::RequestData {
                // Decided at compile time for each alternative; only InvalidContentRequest lacks
                // the member. A new kind that names it differently would still compile and give
                // the default here, so keep the member names alike. The trigger and the slug below
                // work the same way.
                if constexpr (requires { request.requestData; }) {
                    return request.requestData;
                } else {
                    return {};
                }
            },
            mValue);
}

std::string InstallQueueRequest::getTrigger() const {
    return std::visit(
            [](const auto& request) -> std::string {
                if constexpr (requires { request.trigger; }) {
                    return request.trigger;
                } else {
                    return {};
                }
            },
            mValue);
}

Slug InstallQueueRequest::getSlug() const {
    return std::visit(
            [](const auto& request) -> Slug {
                // The job falls back on this slug when it has no catalog data.
                if constexpr (requires { request.slug; }) {
                    return request.slug;
                } else {
                    return {};
                }
            },
            mValue);
}

bool InstallQueueRequest::isAutoUpdate() const {
    // get_if gives null for another kind where std::get would throw, so this can be asked of any
    // request.
    const auto* update = std::get_if<UpdateContentRequest>(&mValue);
    return update != nullptr && update->autoUpdate;
}

// Apart from the slug, each of these members is required by the matching reader, so leaving one
// out here makes the written request unreadable.
nlohmann::json toJson(const InstallContentRequest& request) {
    nlohmann::json json = nlohmann::json::object();
    json["offerIds"] = offerIdsToJson(request.offerIds);
    json["slug"] = request.slug.get();
    json["installPath"] = request.installPath;
    json["preferredLanguage"] = request.preferredLanguage;
    json["keepUpToDate"] = request.keepUpToDate;
    json["touchupArgument"] = request.touchupArgument;
    json["trigger"] = request.trigger;
    json["requestData"] = ownership::toJson(request.requestData);
    json["isITD"] = request.isITD;
    json["contentLocation"] = request.contentLocation;
    return json;
}

nlohmann::json toJson(const UpdateContentRequest& request) {
    nlohmann::json json = nlohmann::json::object();
    json["offerIds"] = offerIdsToJson(request.offerIds);
    // Readers that know only one offer per update take this one.
    json["offerId"] = request.offerIds.empty() ? std::string() : request.offerIds.front().get();
    // Written as a constant; the update reader below does not look at it.
    json["externalType"] = 0;
    json["slug"] = request.slug.get();
    json["autoUpdate"] = request.autoUpdate;
    json["skipDlcDiscovery"] = request.skipDlcDiscovery;
    json["requestData"] = ownership::toJson(request.requestData);
    json["trigger"] = request.trigger;
    return json;
}

nlohmann::json toJson(const RepairContentRequest& request) {
    nlohmann::json json = nlohmann::json::object();
    json["offerId"] = request.offerId.get();
    json["slug"] = request.slug.get();
    json["trigger"] = request.trigger;
    json["requestData"] = ownership::toJson(request.requestData);
    json["launchWhenDone"] = request.launchWhenDone;
    return json;
}

nlohmann::json toJson(const ChangeLanguageContentRequest& request) {
    nlohmann::json json = nlohmann::json::object();
    json["offerId"] = request.offerId.get();
    json["slug"] = request.slug.get();
    json["trigger"] = request.trigger;
    json["requestData"] = ownership::toJson(request.requestData);
    return json;
}

nlohmann::json toJson(const InstallQueueRequest& request) {
    nlohmann::json json = nlohmann::json::object();
    // Cast to a fixed width, so the number written does not depend on the platform's size_t.
    json["index"] = static_cast<uint64_t>(request.index());
    std::visit(
            [&json](const auto& held) {
                // The invalid kind has no toJson overload. The test must be constexpr, so that the
                // call is not compiled for that alternative at all.
                if constexpr (!std::is_same_v<std::decay_t<decltype(held)>,
                                              InstallQueueRequest::InvalidContentRequest>) {
                    json["value"] = toJson(held);
                }
            },
            request.value());
    return json;
}

template <>
vel::Result<InstallContentRequest, std::string> fromJson<InstallContentRequest>(const nlohmann::json& json) {
    MemberReader reader(json);
    InstallContentRequest request;
    if (auto offerIds = reader.array("offerIds")) {
        for (const auto& element : *offerIds) {
            // Strict: a single element that is no string refuses the request, while the update
            // reader below skips such elements.
            auto text = reader.take(foundation::json::expectString(element));
            if (!text) break;
            request.offerIds.emplace_back(text->get<std::string>());
        }
    }
    readSlug(reader, request.slug);
    if (auto text = reader.string("installPath")) request.installPath = std::move(*text);
    if (auto text = reader.string("preferredLanguage")) request.preferredLanguage = std::move(*text);
    if (auto flag = reader.boolean("keepUpToDate")) request.keepUpToDate = *flag;
    if (auto text = reader.string("touchupArgument")) request.touchupArgument = std::move(*text);
    if (auto text = reader.string("trigger")) request.trigger = std::move(*text);
    readRequestData(reader, request.requestData);
    if (auto flag = reader.boolean("isITD")) request.isITD = *flag;
    if (auto text = reader.string("contentLocation")) request.contentLocation = std::move(*text);
    return finish(reader, std::move(request));
}

template <>
vel::Result<UpdateContentRequest, std::string> fromJson<UpdateContentRequest>(const nlohmann::json& json) {
    MemberReader reader(json);
    UpdateContentRequest request;
    // Asked directly and not through the reader, because a missing "offerIds" must not count as a
    // failure while "offerId" can still stand in for it. An array that is there wins even when it
    // is empty: the request then has no offers, and "offerId" is not looked at.
    auto offerIds = foundation::json::getArray(json, "offerIds");
    if (offerIds.isOk()) {
        // Elements that are not strings are passed over.
        for (const auto& element : offerIds.peekUnchecked()) {
            // For example "A", 7, "B" gives the offers A and B.
            if (element.is_string()) request.offerIds.emplace_back(element.get<std::string>());
        }
    } else if (auto offerId = reader.string("offerId")) {
        // The single offer becomes a list of one. With neither member usable, the reader holds the
        // error for "offerId" and the request is refused.
        request.offerIds.emplace_back(std::move(*offerId));
    }
    readSlug(reader, request.slug);
    if (auto flag = reader.boolean("autoUpdate")) request.autoUpdate = *flag;
    // May be missing, which leaves it false, but a value of another type is an error.
    if (!reader.failed() && reader.has("skipDlcDiscovery")) {
        if (auto flag = reader.boolean("skipDlcDiscovery")) request.skipDlcDiscovery = *flag;
    }
    readRequestData(reader, request.requestData);
    if (auto text = reader.string("trigger")) request.trigger = std::move(*text);
    return finish(reader, std::move(request));
}

template <>
vel::Result<RepairContentRequest, std::string> fromJson<RepairContentRequest>(const nlohmann::json& json) {
    MemberReader reader(json);
    RepairContentRequest request;
    if (auto text = reader.string("offerId")) request.offerId = OfferId(std::move(*text));
    readSlug(reader, request.slug);
    if (auto text = reader.string("trigger")) request.trigger = std::move(*text);
    readRequestData(reader, request.requestData);
    // More lenient than the flags above: a value of another type also gives false and no error.
    request.launchWhenDone = reader.booleanOr("launchWhenDone", false);
    return finish(reader, std::move(request));
}

// Only the slug may be missing.
template <>
vel::Result<ChangeLanguageContentRequest, std::string> fromJson<ChangeLanguageContentRequest>(
        const nlohmann::json& json) {
    MemberReader reader(json);
    ChangeLanguageContentRequest request;
    if (auto text = reader.string("offerId")) request.offerId = OfferId(std::move(*text));
    readSlug(reader, request.slug);
    if (auto text = reader.string("trigger")) request.trigger = std::move(*text);
    readRequestData(reader, request.requestData);
    return finish(reader, std::move(request));
}

namespace {

// A result of one record type is not a result of the variant, so both outcomes are wrapped anew:
// the error text passes unchanged, and the constructor for Request sets the matching alternative.
template <class Request>
vel::Result<InstallQueueRequest, std::string> readKind(const nlohmann::json& value) {
    auto read = fromJson<Request>(value);
    if (read.isError()) return vel::makeError(read.unwrapErrorUnchecked());
    return vel::makeOk(InstallQueueRequest(read.unwrapUnchecked()));
}

}  // namespace

template <>
vel::Result<InstallQueueRequest, std::string> fromJson<InstallQueueRequest>(const nlohmann::json& json) {
    MemberReader reader(json);
    const auto number = reader.number("index");
    // Read before the index is judged, so an object with index 9 and no "value" is refused for the
    // missing value and not for the index.
    const auto value = reader.object("value");
    // From here on both optionals hold a value, which the dereferences below rely on.
    if (reader.failed()) return vel::makeError(reader.takeError());

    // Cut toward zero; a number beyond 32 bits names no kind either.
    const auto index = detail::integerFromNumber<int32_t>(*number);
    // Prints the number as it was given, since there is no converted one: 5000000000 gives
    // "unknown index [5000000000]".
    if (!index) return vel::makeError(fmt::format("unknown index [{}]", number->dump()));
    // The cases are the variant's indexes. As fractions are already cut, 2.9 reads an update.
    switch (*index) {
    case 0: return vel::makeOk(InstallQueueRequest());
    case 1: return readKind<InstallContentRequest>(*value);
    case 2: return readKind<UpdateContentRequest>(*value);
    case 3: return readKind<RepairContentRequest>(*value);
    case 4: return readKind<ChangeLanguageContentRequest>(*value);
    // Prints the cut number: 7.5 gives "unknown index [7]".
    default: return vel::makeError(fmt::format("unknown index [{}]", *index));
    }
}

}  // namespace vel::domain::model
