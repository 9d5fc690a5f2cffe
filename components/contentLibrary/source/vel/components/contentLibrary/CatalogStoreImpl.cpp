/*
 * Turns requests for offers into paged catalog queries and merges the answers into the entry
 * table. Ids wait in mQueuedOfferIds and their callbacks in mPendingCallbacks; sendFromQueue cuts
 * pages while query slots are free, evaluate makes entries or an error text of each answer, and
 * onQueryComplete merges before it runs the waiting callbacks. A follow-up task on the work queue
 * then drops the runner and sends further pages, until no ids are left. Steam App ID requests
 * bypass the id queue but share the slots and the parsing. Callbacks run with mQueueMutex held, so
 * results are posted to a queue, not delivered in place.
 */
#include <vel/components/contentLibrary/CatalogStoreImpl.h>

#include <vel/components/contentLibrary/CatalogParser.h>
#include <vel/components/contentLibrary/EntitlementTelemetry.h>
#include <vel/components/contentLibrary/QueryUtils.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/model/FeatureArea.h>
#include <vel/domain/serialize/content/ContentSerialize.h>
#include <vel/foundation/utilities/Encodings.h>
#include <vel/foundation/utilities/Json.h>
#include <vel/foundation/utilities/TextConversions.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/graphql/GraphQLRequest.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

namespace vel::components::contentLibrary {

namespace {

using nlohmann::json;
using vel::foundation::SourceLocation;
using vel::foundation::WorkQueueHandle;
using vel::foundation::WrappedTask;
using BulkResult = vel::Result<void, std::string>;

constexpr vel::domain::model::FeatureArea kCatalogFeatureArea{7};
constexpr std::chrono::seconds kQueryTimeout{60};
constexpr uint8_t kQueryAttempts = 3;
constexpr std::chrono::milliseconds kFirstRetryDelay{500};
constexpr float kRetryDelayFactor = 5.0f;
constexpr const char kFailureRateKey[] = "qa.catalogQueryFailureRate";
constexpr const char kLocale[] = "DEFAULT";

// What both catalog queries select; the Steam form aliases its root fields to these names, so
// one parser reads both answers.
constexpr const char kLegacyOfferSelection[] = R"GQL( {
    offerId: id
    contentId
    basePlatform
    primaryMasterTitleId
    mdmProjectNumber
    achievementSetOverride
    gameLauncherURL
    gameLauncherURLClientID
    stagingKeyPath
    mdmTitleIds
    multiplayerId
    executePathOverride
    installationDirectory
    installCheckOverride
    monitorPlay
    displayName
    displayType
    zelBrowserDefaultUrl
    executeParameters
    softwareLocales
    dipManifestRelativePath
    metadataInstallLocation
    distributionSubType
    downloads {
      zelApiEnabled
      downloadType
      version
      executeElevated
      buildReleaseVersion
      buildLiveDate
      buildMetaData
      gameVersion
      treatUpdatesAsMandatory
      enableDifferentialUpdate
    }
    locale
    greyMarketControls
    isDownloadable
    isPreviewDownload
    downloadStartDate
    releaseDate
    useEndDate
    subscriptionUnlockDate
    subscriptionUseEndDate
    softwarePlatform
    softwareId
    downloadPackageType
    installerPath
    processorArchitecture
    macBundleID
    gameEditionTypeFacetKeyRankDesc
    appliedCountryCode
    cloudSaveConfigurationOverride
    firstParties {
      partner
      partnerId
      partnerIdType
    }
    suppressedOfferIds
  }
)GQL";

// The last brace closes the whole query, not this selection, so this text must come last in both
// query strings.
constexpr const char kGameProductSelection[] = R"GQL( {
    items {
      name
      ambrelOfferId
      isAgeVerificationRequired
      baseItem {
        title
        baseGameSlug
        gameType
        regionalRatingV2 {
          ageRating {
            minAge
          }
        }
      }
      gameSlug
    }
  }
}
)GQL";

// Built at the first call and shared afterwards; the language makes that first initialisation safe
// across threads, and the reference stays valid until the program ends.
const std::string& catalogQueryText() {
    static const std::string text =
            std::string("\nquery getLegacyCatalogDefs($offerIds: [String!]!, $locale: Locale) {\n") +
            "  legacyOffers(offerIds: $offerIds, locale: $locale)" + kLegacyOfferSelection +
            "  gameProducts(offerIds: $offerIds, locale: $locale)" + kGameProductSelection;
    return text;
}

const std::string& steamCatalogQueryText() {
    static const std::string text =
            std::string("\nquery getLegacyCatalogDefsBySteamAppId($steamAppId: String!, $locale: Locale) {\n") +
            "  legacyOffers: legacyOffersBySteamAppId(steamAppId: $steamAppId, locale: $locale)" +
            kLegacyOfferSelection +
            "  gameProducts: gameProductsBySteamAppId(steamAppId: $steamAppId, locale: $locale)" +
            kGameProductSelection;
    return text;
}

// Falls back when the configuration singleton does not exist, as well as passing the fallback on
// for a key that is not set.
template <class T>
T configValue(const char* key, const T& fallback) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config == nullptr ? fallback : config->get<T>(key, fallback, false);
}

// Both callers pass a string literal as name, so the view stays valid however long the query runs.
query::QueryConfig queryConfig(std::string_view name) {
    return query::QueryConfig{name, vel::foundation::getGlobalComputeQueue(), kQueryAttempts, kFirstRetryDelay,
                              kRetryDelayFactor};
}

// The answer body as a document. Deeper nesting than the foundation's JSON limit is refused while
// parsing: copying or writing such a document would exhaust a thread's stack.
json parseBody(const std::string& body) {
    // A document exactly kMaxDepth deep passes, one level more throws. The exception is the
    // standard out_of_range, not nlohmann's, so evaluate reports it as kind 2.
    const json::parser_callback_t limitDepth = [](int depth, json::parse_event_t, json&) {
        if (depth > static_cast<int>(vel::foundation::json::kMaxDepth)) {
            throw std::out_of_range(fmt::format("JSON nested deeper than {}", vel::foundation::json::kMaxDepth));
        }
        // True keeps the parsed value; false would silently drop it from the document.
        return true;
    };
    // Malformed or empty text throws nlohmann's parse_error, which evaluate reports as kind 0.
    return json::parse(body, limitDepth);
}

std::string messageOf(const std::exception& e) {
    const char* what = e.what();
    return (what == nullptr || *what == '\0') ? std::string("Unspecified") : std::string(what);
}

// One refresh with a completion: its outstanding offers, and the completion that runs once.
class BulkResultHolder {
public:
    BulkResultHolder(WrappedTask<void(BulkResult&&)>&& completion, int64_t outstanding)
        : mCompletion(std::move(completion)), mOutstanding(outstanding) {}

    // One offer's outcome, from whichever thread answered its page.
    void onOffer(const std::optional<std::string>& error) {
        // The value before the decrement decides. With three offers, successes see 3, 2 and 1, and
        // the one that sees 1 completes with success. If the first fails instead, it sees 3, sets
        // the count to 0 and completes with its error; the other two then see 0 and -1 and do
        // nothing.
        const int64_t before = mOutstanding.fetch_sub(1);
        if (error.has_value() && before > 0) {
            mOutstanding.exchange(0);
            complete(vel::makeError(*error));
        } else if (before == 1) {
            complete(vel::makeOk());
        }
    }

private:
    void complete(BulkResult&& result) {
        // The exchange lets just one caller through, which matters because the completion is moved
        // from and must not run twice.
        if (mCompleted.exchange(true)) return;
        if (mCompletion) mCompletion(std::move(result));
    }

    WrappedTask<void(BulkResult&&)> mCompletion;
    std::atomic<int64_t> mOutstanding;
    std::atomic<bool> mCompleted{false};
};

// Drops empty ids and duplicates: "b", "", "a", "b" becomes "a", "b". The size of the result is
// the number of answers a BulkResultHolder waits for, so it must match the callbacks that
// queueOffers registers.
std::vector<std::string> sortedDistinctIds(const std::vector<vel::domain::model::OfferId>& offerIds) {
    std::vector<std::string> ids;
    ids.reserve(offerIds.size());
    for (const auto& id : offerIds) {
        if (!id.empty()) ids.push_back(id.get());
    }
    // std::unique removes only neighbouring duplicates, hence the sort before it.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// A task for queue that hands result to completion.
void postResult(WorkQueueHandle queue, CatalogBulkCallback&& completion, BulkResult&& result,
                const SourceLocation& location) {
    // Completion and result are moved into the task, and the lambda is mutable so that both can be
    // moved out again when it runs. An empty completion is accepted and does nothing.
    queue.push(WrappedTask<void()>(
            [completion = std::move(completion), result = std::move(result)]() mutable {
                if (completion) completion(std::move(result));
            },
            location));
}

}  // namespace

CatalogStoreImpl::CatalogStoreImpl(WorkQueueHandle workQueue) : mWorkQueue(workQueue) {}

CatalogStoreImpl::~CatalogStoreImpl() = default;

void CatalogStoreImpl::refreshOffers(const std::vector<OfferId>& offerIds, WorkQueueHandle queue,
                                     CatalogBulkCallback&& completion) {
    const std::vector<std::string> ids = sortedDistinctIds(offerIds);
    // With no ids, no offer would ever be answered and the holder would never complete, so success
    // is posted here.
    if (ids.empty()) {
        postResult(queue, std::move(completion), vel::makeOk(), SourceLocation{"", "refreshOffers", __LINE__});
        return;
    }
    // Each queued id gets a callback with a share of this holder, which therefore lives until the
    // last of them is answered and erased, even after an early error has completed it.
    auto holder = std::make_shared<BulkResultHolder>(
            WrappedTask<void(BulkResult &&)>(
                    [queue, completion = std::move(completion)](BulkResult&& result) mutable {
                        // Runs inside onQueryComplete with mQueueMutex held. Posting lets the
                        // completion ask for another refresh, which would deadlock on that mutex
                        // if it were called directly.
                        postResult(queue, std::move(completion), std::move(result),
                                   SourceLocation{"", "refreshOffers", __LINE__});
                    },
                    VEL_SOURCE_LOCATION),
            static_cast<int64_t>(ids.size()));
    std::lock_guard lock(mQueueMutex);
    queueOffers(ids, [holder](const std::optional<std::string>& error) { holder->onOffer(error); });
}

void CatalogStoreImpl::refreshOffers(const std::vector<OfferId>& offerIds) {
    const std::vector<std::string> ids = sortedDistinctIds(offerIds);
    if (ids.empty()) return;
    std::lock_guard lock(mQueueMutex);
    // A callback that does nothing rather than an empty std::function: onQueryComplete calls each
    // one unchecked, and an empty one would throw.
    queueOffers(ids, [](const std::optional<std::string>&) {});
}

void CatalogStoreImpl::refreshMissingOffers(const std::vector<OfferId>& offerIds, CatalogBulkCallback&& completion) {
    if (!mLoaded.load()) {
        // Only the last request before the load counts; an earlier completion is dropped.
        mDeferredRefreshOfferIds = offerIds;
        mDeferredRefreshCallback = std::move(completion);
        // A separate flag, because neither an empty id list nor an empty completion shows that no
        // request is held.
        mDeferredRefreshHeld = true;
        return;
    }
    std::vector<OfferId> missing;
    {
        // Released at the end of the block, so mEntriesMutex is not held while refreshOffers takes
        // mQueueMutex.
        std::shared_lock lock(mEntriesMutex);
        for (const auto& id : offerIds) {
            if (mEntries.find(id) == mEntries.end()) missing.push_back(id);
        }
    }
    // If nothing is missing, the list is empty and refreshOffers posts success without a query.
    refreshOffers(missing, mWorkQueue, std::move(completion));
}

// Joins requests for the same offer. If "a" is in flight and "a" and "b" are asked for, "a" only
// gains a callback while "b" gets a new pending entry and is queued; one answer for "a" then
// serves both requests.
void CatalogStoreImpl::queueOffers(const std::vector<std::string>& offerIds, const OfferCallback& callback) {
    std::vector<std::string> added;
    for (const std::string& id : offerIds) {
        auto [found, isNew] = mPendingCallbacks.try_emplace(OfferId(id));
        if (isNew) added.push_back(id);
        found->second.push_back(callback);
    }
    if (added.empty()) return;
    mQueuedOfferIds.insert(mQueuedOfferIds.end(), added.begin(), added.end());
    sendFromQueue();
}

// Draws again on a collision, since emplace leaves an existing entry alone and the new runner
// would be destroyed instead of stored.
size_t CatalogStoreImpl::newQueryKey() const {
    size_t key = 0;
    do {
        key = std::hash<std::string>{}(vel::foundation::generateUuid());
    } while (mQueriesInFlight.count(key) != 0);
    return key;
}

// Needs mQueueMutex and the work queue thread. With the default settings, 40 queued ids and
// nothing in flight, it sends pages of 16, 16 and 8. With one query already in flight two slots
// remain, so 32 ids go out and 8 wait for removeQuery.
void CatalogStoreImpl::sendFromQueue() {
    // Raised to at least 1: a page size of 0 would send queries without ids and never shorten the
    // queue.
    const size_t pageSize =
            static_cast<size_t>(std::max<int32_t>(configValue<int32_t>("graphql.catalogQueryPageSize", 16), 1));
    const uint64_t maxInFlight =
            std::max<uint64_t>(configValue<uint64_t>("graphql.catalogQueryMaxParallelCount", 3), 1);
    const uint64_t inFlight = mQueriesInFlight.size();
    // Steam queries start without looking at the limit, so more than maxInFlight can be running;
    // the comparison keeps the unsigned subtraction from wrapping to a huge number of slots.
    const uint64_t slots = inFlight >= maxInFlight ? 0 : maxInFlight - inFlight;

    for (uint64_t slot = 0; slot < slots && !mQueuedOfferIds.empty(); ++slot) {
        const size_t count = std::min(pageSize, mQueuedOfferIds.size());
        // Cut from the back: the ids queued last go first.
        std::vector<std::string> page(mQueuedOfferIds.end() - static_cast<std::ptrdiff_t>(count),
                                      mQueuedOfferIds.end());

        vel::services::graphql::Query request(catalogQueryText(), kCatalogFeatureArea);
        request.setVariable("offerIds", page);
        request.setVariable("locale", kLocale);
        request.setTimeout(kQueryTimeout);

        const size_t key = newQueryKey();
        query::QueryCallback completion(
                [self = shared_from_this(), page, key](query::QueryResult&& result) {
                    self->onQueryComplete(result, page, key);
                },
                VEL_SOURCE_LOCATION);
        // The answer cannot be merged before this task returns: its follow-up, which removes the
        // runner, is queued behind it on the same queue.
        mQueriesInFlight.emplace(key, std::make_unique<query::QueryRunner>(
                                              std::move(request), queryConfig("Catalog Query"), std::move(completion)));
        // Removes exactly the ids copied into page from the back.
        mQueuedOfferIds.resize(mQueuedOfferIds.size() - count);
    }
}

// Makes either entries or an error, never both, and reports the outcome to telemetry except for an
// injected failure. It touches no member of the store, so it needs no lock.
CatalogStoreImpl::Outcome CatalogStoreImpl::evaluate(query::QueryResult& result, const char* injectedFailureLog) {
    Outcome outcome;
    if (shouldIntentionallyFail(kFailureRateKey)) {
        VEL_LOG(DEBUG, "{}", injectedFailureLog);
        outcome.error = "intentional error";
        return outcome;
    }
    const int64_t duration = result.totalTime.count();
    const std::string fingerprint =
            vel::foundation::toHexString(result.certificateFingerprint.data(), result.certificateFingerprint.size());
    const std::string requestId = result.requestId.value_or(std::string());
    if (result.status != 200) {
        reportCatalogQueryError(static_cast<unsigned>(result.networkError), result.body, requestId, duration,
                                fingerprint);
        // Carries status and body, as in "Net[503]: " followed by the body; this text reaches the
        // callers' completions.
        outcome.error = fmt::format("Net[{}]: {}", result.status, result.body);
        return outcome;
    }
    int kind = 0;
    std::string failure;
    // nlohmann's exceptions derive from std::exception and must be caught first.
    try {
        // The parser throws rather than return part of an answer, so one bad member fails the
        // whole page.
        outcome.entries = parseCatalogQueryResponse(parseBody(result.body));
        reportCatalogLoadSuccess(static_cast<int>(outcome.entries.size()), duration);
        return outcome;
    } catch (const json::exception& e) {
        kind = 0;
        failure = messageOf(e);
    } catch (const std::invalid_argument& e) {
        // Includes an unknown download type, which the parser refuses with this exception.
        kind = 1;
        failure = messageOf(e);
    } catch (const std::out_of_range& e) {
        kind = 2;
        failure = messageOf(e);
    } catch (const std::exception& e) {
        kind = 0;
        failure = messageOf(e);
    }
    // Keeps the rule that an outcome with an error has no entries, even if the exception came
    // after the assignment.
    outcome.entries.clear();
    reportCatalogQueryError(static_cast<unsigned>(kind), failure, requestId, duration, fingerprint);
    outcome.error = fmt::format("ParserError[{}]: {}", kind, failure);
    return outcome;
}

// Replaces whole entries and leaves offers not in the answer untouched. The event also fires for
// an empty map, which is how a failed page reaches its listeners.
void CatalogStoreImpl::merge(const CatalogEntries& entries) {
    std::unique_lock lock(mEntriesMutex);
    for (const auto& [offerId, entry] : entries) mEntries.insert_or_assign(offerId, entry);
    entriesUpdatedEvent.notify(entries);
}

void CatalogStoreImpl::onQueryComplete(query::QueryResult& result, const std::vector<std::string>& page,
                                       const size_t& key) {
    const Outcome outcome = evaluate(result, "intentionally fail");
    // Before the callbacks, so that a completion told of success finds the new entries in the
    // table.
    merge(outcome.entries);

    std::lock_guard lock(mQueueMutex);
    std::vector<OfferId> answered;
    answered.reserve(page.size());
    // Goes by the ids asked for, not those returned: an offer the backend left out still counts as
    // answered, with the page's outcome.
    for (const std::string& id : page) {
        const OfferId offerId(id);
        const auto found = mPendingCallbacks.find(offerId);
        if (found == mPendingCallbacks.end()) {
            VEL_ASSERT_UNCONDITIONAL(Error, "Somehow got to the end of a query but an offer wasn't in flight map");
            continue;
        }
        for (const OfferCallback& callback : found->second) callback(outcome.error);
        // From here on a new request for this id queues it again instead of joining the finished
        // query.
        mPendingCallbacks.erase(found);
        answered.push_back(offerId);
    }
    offersRefreshedEvent.notify(answered);

    // Read under mQueueMutex, together with the pending map. A refresh of 40 offers in three pages
    // thus does not save after each page, only when the last outstanding one has brought entries.
    const bool finished = mQueuedOfferIds.empty() && mPendingCallbacks.empty() && !outcome.entries.empty();
    mWorkQueue.push(WrappedTask<void()>(
            [self = shared_from_this(), finished, key] {
                if (finished) {
                    self->setStagedBuildInfo();
                    self->saveToFile();
                }
                // On the work queue because mQueriesInFlight has no lock of its own; erasing in
                // onQueryComplete would race with sendFromQueue.
                self->removeQuery(key);
            },
            SourceLocation{"", "onQueryComplete", __LINE__}));
}

void CatalogStoreImpl::removeQuery(size_t key) {
    // Erased before sendFromQueue counts the map, otherwise the finished query would still occupy
    // its slot.
    mQueriesInFlight.erase(key);
    std::lock_guard lock(mQueueMutex);
    sendFromQueue();
}

void CatalogStoreImpl::refreshOffersBySteamAppId(const std::string& steamAppId, WorkQueueHandle queue,
                                                 CatalogBulkCallback&& completion) {
    if (steamAppId.empty()) {
        postResult(queue, std::move(completion), vel::makeError(std::string("Empty Steam App ID")),
                   SourceLocation{"", "refreshOffersBySteamAppId", __LINE__});
        return;
    }
    vel::services::graphql::GetQuery request(steamCatalogQueryText(), kCatalogFeatureArea);
    request.setVariable("steamAppId", steamAppId);
    request.setVariable("locale", kLocale);
    request.setTimeout(kQueryTimeout);

    // Sent at once and not registered in mPendingCallbacks, so two requests for the same App ID
    // make two queries. While in flight it takes up a slot that sendFromQueue counts.
    const size_t key = newQueryKey();
    query::QueryCallback done(
            [self = shared_from_this(), queue, completion = std::move(completion), steamAppId,
             key](query::QueryResult&& result) mutable {
                self->onSteamQueryComplete(result, steamAppId, queue, std::move(completion), key);
            },
            VEL_SOURCE_LOCATION);
    mQueriesInFlight.emplace(key, std::make_unique<query::QueryRunner>(
                                          std::move(request), queryConfig("Steam Catalog Query"), std::move(done)));
}

void CatalogStoreImpl::onSteamQueryComplete(query::QueryResult& result, const std::string& steamAppId,
                                            WorkQueueHandle queue, CatalogBulkCallback&& completion, size_t key) {
    Outcome outcome = evaluate(result, "intentionally fail Steam catalog query");
    // An answer with no offers is still a success: the table stays as it is and the completion
    // gets no error.
    if (!outcome.error.has_value()) {
        merge(outcome.entries);
        VEL_LOG(INFO, "Successfully queried catalog for Steam App ID [{}], found [{}] offers", steamAppId,
                outcome.entries.size());
    }
    BulkResult answer =
            outcome.error.has_value() ? BulkResult(vel::makeError(*outcome.error)) : BulkResult(vel::makeOk());
    // Posted after the merge, so the completion can read the entries from the table.
    postResult(queue, std::move(completion), std::move(answer),
               SourceLocation{"", "refreshOffersBySteamAppId", __LINE__});
    // The slot this query held goes back to the paged queries.
    mWorkQueue.push(WrappedTask<void()>([self = shared_from_this(), key] { self->removeQuery(key); },
                                        SourceLocation{"", "refreshOffersBySteamAppId", __LINE__}));
}

std::string CatalogStoreImpl::toJsonString() const {
    // Held for the whole serialization, so the text shows one consistent state; other readers go
    // on, but a merge waits until it is done.
    std::shared_lock lock(mEntriesMutex);
    return vel::domain::serialize::content::serializeCatalogEntries(mEntries);
}

}  // namespace vel::components::contentLibrary
