/*
 * Compares each telemetry event the install code sends with a complete expected document, so a
 * missing, extra or differently typed field fails a test. Shared sample inputs and base documents
 * are combined with per-event fields into table rows; the fixture runs a row's send function,
 * takes the events recorded since the last look and checks names, contents, log lines and
 * assertion reports. A fixed clock makes the times reproducible. Further tests cover values
 * outside the name tables, time limits, parameter gathering, and logging when no telemetry sender
 * is registered.
 */
#include <vel/components/contentInstall/telemetry/InstallTelemetry.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/FixedClock.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vel::components::contentInstall {
namespace {

using nlohmann::json;
using vel::LogSeverity;
using vel::domain::model::ChangeLanguageContentRequest;
using vel::domain::model::InstallContentRequest;
using vel::domain::model::OfferId;
using vel::domain::model::PauseReason;
using vel::domain::model::RepairContentRequest;
using vel::domain::model::Slug;
using vel::domain::model::UpdateContentRequest;
using vel::domain::model::download::ModifyContentFlowStep;
using vel::foundation::TelemetryEvent;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::FixedClock;
using vel::foundation::testing::RecordingServices;
using vel::foundation::utils::Singleton;

// 2027-01-15T08:00:00Z. In single precision its neighbours are 128 s apart.
constexpr int64_t kNow = 1'800'000'000;

// The first difference between two documents, "" when none. Integers must agree in signedness
// as well as value; floating values are compared after widening through single precision, the
// width the senders' clocks have.
std::string firstDifference(const json& expected, const json& actual, const std::string& path = "") {
    // Both sides must be floating, so an integer 10 does not pass for 10.0. Narrowing lets a
    // literal 0.1 match a sender's 0.1f, which widens to 0.10000000149. It still tells
    // 30.000001192092896 from 30.0: near 30 the floats are about 0.0000019 apart, and the first
    // value rounds up to the next one.
    if (expected.is_number_float() || actual.is_number_float()) {
        if (!expected.is_number_float() || !actual.is_number_float()) return path + ": " + actual.dump();
        if (static_cast<float>(expected.get<double>()) != static_cast<float>(actual.get<double>())) {
            return path + ": " + actual.dump() + " for " + expected.dump();
        }
        return "";
    }
    // The library's own comparison treats 3 and 3u as equal, so the stored types are compared
    // first. The message adds the signedness, because both would print as the same digits.
    if (expected.type() != actual.type()) {
        const char* kind = actual.is_number_unsigned() ? " (unsigned)" : actual.is_number_integer() ? " (signed)" : "";
        return path + ": " + actual.dump() + kind + " for " + expected.dump();
    }
    // Strings, booleans, integers and arrays are compared whole; only objects are walked key by
    // key, so the returned path can lead to the exact field.
    if (!expected.is_object()) return expected == actual ? "" : path + ": " + actual.dump() + " for " + expected.dump();
    for (const auto& [key, value] : expected.items()) {
        if (!actual.contains(key)) return path + "/" + key + " missing";
        if (auto d = firstDifference(value, actual.at(key), path + "/" + key); !d.empty()) return d;
    }
    // The pass above visits the expected keys alone, so a field that was sent but not expected
    // would go unnoticed without this second one.
    for (const auto& [key, value] : actual.items()) {
        if (!expected.contains(key)) return path + "/" + key + " unexpected: " + value.dump();
    }
    return "";
}

// Works on a copy, so the shared base documents stay unchanged. A key present in both takes the
// value from more, and a nested object is replaced as a whole, not merged. Keys can be added or
// overwritten this way but not removed.
json merged(json base, const json& more) {
    base.update(more);
    return base;
}

// Input for most rows; the expected base documents below are worked out from these values, so a
// change here has to be carried over there. Rows that need something else alter their own copy.
InstallTelemetryParams sampleParams() {
    InstallTelemetryParams p;
    p.softwareId = "sw1";
    p.offerId = "offer1";
    p.slug = "slug1";
    p.contentId = "content1";
    p.installId = "inst1";
    p.contentVersion = "1.2.3.4";
    p.entitlementId = "42";
    p.mdmMasterTitleId = "mt1";
    p.trigger = "user";
    p.locale = "fr_FR";
    // In the order downloaded bytes, starts, pauses, errors, as the base documents show: 104857600
    // bytes, start_count 2, pause_count 1 and error_count 3. The byte count is exactly 100 MiB,
    // which gives a round transfer rate.
    p.metrics.counters = {104857600, 2, 1, 3};
    auto& c = p.metrics.clocks;
    c.prepareTime = 1.5f;
    c.downloadPhaseTime = 10.25f;
    c.finalizeTime = 0.5f;
    c.transferTime = 10.0f;
    // Not exactly representable in binary, so this field depends on the single-precision
    // comparison in firstDifference.
    c.scanTime = 0.1f;
    c.validateTime = 0.75f;
    c.patchBuildTime = 0.0625f;
    c.patchPlanConversionTime = 0.25f;
    c.loadingLocalDiffsTime = 2.0f;
    c.metrics = {{ModifyContentFlowStep::Downloading, 10.0f}, {ModifyContentFlowStep::Verifying, 0.75f}};
    p.metrics.isDownloadThrottled = true;
    // 61 seconds before the fixed clock. In single precision kNow - 61 rounds back to kNow, so a
    // total computed with floats would come out as 0 and not 61.
    p.requestTime = kNow - 61;
    // Operation 1 is the one that yields "update" as the install operation and "title.update" as
    // the event prefix in the expected documents.
    p.operation = 1;
    p.isBaseGame = false;
    p.requestOwner = "STEAM";
    p.requestSource = "Client";
    p.previousVersion = "1.2.3.0";
    // Set to the opposite of the flow structs' default, so the rows show which source an event
    // takes its kvp value from.
    p.isKvp = true;
    p.isInPlaceUpdate = false;
    return p;
}

// The documents of sampleParams.
const json kPin = {
        {"install_id", "inst1"},     {"install_operation", "update"}, {"install_target", "dlc"},
        {"install_trigger", "user"}, {"item_id", "offer1"},           {"item_id_type", "offer_id"},
        {"status_code", ""},         {"content_version", "1.2.3.4"},  {"content_locale", "fr_FR"},
};
// Fields common to the title events of an install flow. The u suffix matters: it makes the library
// store an unsigned number, and firstDifference refuses a signed one. The request time is 08:00:00
// less 61 seconds.
const json kTitle = {
        {"content_id", "content1"},
        {"content_version", "1.2.3.4"},
        {"content_locale", "fr_FR"},
        {"entitlement_id", "42"},
        {"error_count", 3u},
        {"install_id", "inst1"},
        {"is_base_game", false},
        {"mdm_mt_id", "mt1"},
        {"offer_id", "offer1"},
        {"pause_count", 1u},
        {"request_time", "2027-01-15T07:58:59Z"},
        {"slug", "slug1"},
        {"software_id", "sw1"},
        {"start_count", 2u},
        {"trigger", "user"},
        {"request_owner", "STEAM"},
        {"request_source", "Client"},
        {"original_version", "1.2.3.0"},
};
// Added for events that report the course of an install, but not for the started ones. The active
// time is the sum of the three phases, 1.5 + 10.25 + 0.5 = 12.25; the total is the 61 seconds
// since the request.
const json kTimings = {
        {"total_time", 61.0},
        {"active_time", 12.25},
        {"prepare_time", 1.5},
        {"download_time", 10.25},
        {"finalize_time", 0.5},
        {"transfer_time", 10.0},
        {"scan_time", 0.1},
        {"validate_time", 0.75},
        {"patchbuild_time", 0.0625},
        {"is_download_throttled", true},
        {"patchconvert_time", 0.25},
        {"loading_local_diffs_time", 2.0},
        {"metrics", {{"Downloading", 10.0}, {"Verifying", 0.75}}},
};
// Each access flag is followed by a space, including the last, so the text ends in one when no
// further detail comes after it.
const std::string kDefaultErrorData = "readAccess=[true] writeAccess=[true] executeAccess=[true] ";

// The numeric code has meaning only together with its category; the two become "Finalize Error -
// ChangedEulaParseFailed". The external code is left at its default, which the expected document
// shows as "0". Touchup details and installer logs stay unset, so the tests add them where they
// are wanted.
ModifyContentFlowError finalizeError() {
    ModifyContentFlowError e;
    e.category = InstallFlowErrorCategory::Finalize;
    e.errorCode = static_cast<uint32_t>(FinalizeErrorCode::ChangedEulaParseFailed);
    e.message = "eula unreadable";
    e.step = ModifyContentFlowStep::RunTouchup;
    e.cdn = DownloadCdn::CloudFlare;
    e.progress = 0.75f;
    e.isExternal = true;
    e.command = AsyncCommand::PAUSE;
    e.correlationId = "corr-1";
    e.extraContext = "ctx";
    e.errorZipFileInfo = "zip";
    return e;
}

// The offer list is the part that varies between rows. Owner and source of the request stay at
// their defaults; the parameter test sets them itself.
InstallContentRequest installRequest(std::vector<OfferId> offers) {
    InstallContentRequest r;
    r.offerIds = std::move(offers);
    r.slug = Slug("slug1");
    r.preferredLanguage = "de_DE";
    r.keepUpToDate = true;
    r.trigger = "store";
    return r;
}

// The first offer is reported as offer_id and the others are counted as DLC, so this list gives
// "base" and 2. For an empty list the expected count is 0u and not the huge number that an
// unsigned 0 - 1 would give.
const std::vector<OfferId> kThreeOffers = {OfferId("base"), OfferId("dlc1"), OfferId("dlc2")};

// autoUpdate is what the events report as is_automatic.
UpdateContentRequest updateRequest() {
    UpdateContentRequest r;
    r.offerIds = {OfferId("base"), OfferId("dlc1")};
    r.slug = Slug("slug1");
    r.autoUpdate = true;
    r.trigger = "auto";
    return r;
}

RepairContentRequest repairRequest() {
    RepairContentRequest r;
    r.offerId = OfferId("offer1");
    r.slug = Slug("slug1");
    r.trigger = "repair-menu";
    return r;
}

// Goes through the same repair functions as a RepairContentRequest. The requested event gets names
// of its own, title.language.requested and type "language", while a rejected one is filed under
// title.repair.rejected.
ChangeLanguageContentRequest languageRequest() {
    ChangeLanguageContentRequest r;
    r.offerId = OfferId("offer1");
    r.slug = Slug("slug1");
    r.trigger = "settings";
    return r;
}

// One table row: a call and everything it may leave behind. A row without lines states that
// nothing at INFO or above is logged, since the comparison is exact.
struct Golden {
    const char* name;
    std::function<void()> send;
    // Taxonomy and parameters, in the order of sending; expectSent compares them position by
    // position.
    std::vector<std::pair<std::string, json>> events;
    // Lines at INFO and above.
    std::vector<std::pair<LogSeverity, std::string>> lines = {};
};

class InstallTelemetryTest : public ::testing::Test {
protected:
    // The clock takes microseconds while kNow is in seconds. It is registered before the test body
    // runs, because the senders read the time for total_time.
    InstallTelemetryTest() : clock(Singleton<vel::IClock>::createDerived<FixedClock>(kNow * 1'000'000)) {}
    ~InstallTelemetryTest() override { Singleton<vel::IClock>::destroy(); }

    std::vector<std::pair<LogSeverity, std::string>> loudLines() const {
        std::vector<std::pair<LogSeverity, std::string>> found;
        for (const auto& line : services.logger.lines()) {
            // Lower severity values are the more serious ones, so this keeps INFO and everything
            // graver and leaves DEBUG out.
            if (line.severity <= LogSeverity::INFO) found.emplace_back(line.severity, line.message);
        }
        return found;
    }

    // What was sent since the last call.
    std::vector<TelemetryEvent> newEvents() {
        // The recorder hands out its full list every time, and seen remembers how much of it was
        // already taken. If 4 events exist and seen is 2, the last two are returned and seen
        // becomes 4, so a second call straight after returns nothing.
        auto all = services.telemetry.events();
        std::vector<TelemetryEvent> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
        seen = all.size();
        return fresh;
    }

    void expectSent(const Golden& row) {
        const auto events = newEvents();
        // An ASSERT, because the loop below indexes both lists with the same counter and would run
        // past the shorter one.
        ASSERT_EQ(events.size(), row.events.size()) << row.name;
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].getTaxonomy(), row.events[i].first) << row.name << " #" << i;
            // An empty string means no difference; otherwise the failure text shows the path and
            // value of the first field that is off.
            EXPECT_EQ(firstDifference(row.events[i].second, events[i].getParams()), "")
                    << row.name << " " << events[i].getTaxonomy();
        }
        EXPECT_EQ(loudLines(), row.lines) << row.name;
    }

    // Clears what earlier rows left, so each row is judged alone. newEvents is called only to move
    // the counter forward and its result is dropped.
    void runGoldens(const std::vector<Golden>& rows) {
        for (const auto& row : rows) {
            newEvents();
            services.logger.clear();
            asserts.clear();
            row.send();
            expectSent(row);
            // The message is built only when the check fails, so front() is never called on an
            // empty list.
            EXPECT_TRUE(asserts.reports().empty()) << row.name << ": " << asserts.reports().front().message;
        }
    }

    AssertRecorder asserts;
    RecordingServices services;
    FixedClock& clock;
    size_t seen = 0;
};

TEST_F(InstallTelemetryTest, FlowEventsAsDocuments) {
    auto languageFlow = sampleParams();
    // Operation 3 appears as "change language" in the status event and moves the title event to
    // "title.language".
    languageFlow.operation = 3;
    ModifyContentFlowPaused paused;
    paused.step = ModifyContentFlowStep::Downloading;
    paused.cdn = DownloadCdn::Akamai;
    paused.progress = 0.5f;
    paused.isInPlaceUpdate = true;
    // The cdn is left unset here and has to come out as "Unspecified".
    ModifyContentFlowCanceled canceled;
    canceled.step = ModifyContentFlowStep::Verifying;
    canceled.progress = 0.3f;
    canceled.isKvp = true;
    ModifyContentFlowFinished finished;
    finished.step = ModifyContentFlowStep::Cleanup;
    finished.cdn = DownloadCdn::CloudFlare;
    auto idleTransfer = sampleParams();
    // The rate divides by the transfer time. With zero seconds the document expects 0.0, not
    // infinity or a missing field.
    idleTransfer.metrics.clocks.transferTime = 0;

    // Progress is sent in percent, so 0.5 becomes 50.0. The kvp and inplace values are those of
    // the paused struct: sampleParams has them the other way round, true and false.
    const json pausedTitle = {
            {"cdn", "Akamai"},  {"download_bytes", 104857600u}, {"language", "fr_FR"}, {"pause_reason", "nextdisk"},
            {"progress", 50.0}, {"step", "Downloading"},        {"kvp", false},        {"inplace", true}};
    // 104857600 bytes are 100 MiB, and over 10 seconds of transfer that makes 10.0 MiBps. Unlike
    // the paused and canceled documents, this one has no progress field.
    const json finishedTitle = {{"cdn", "CloudFlare"}, {"download_bytes", 104857600u},
                                {"language", "fr_FR"}, {"MiBps", 10.0},
                                {"step", "Cleanup"},   {"kvp", false},
                                {"inplace", false}};
    // Shared by both finished rows, since the transfer time has no part in the status event.
    const json finishStatus = merged(kPin, {{"status", "finish"}, {"kvp", false}, {"inplace", false}});
    // The send functions capture the locals above by reference. That holds because runGoldens
    // calls them before it returns. Most rows expect a status event named "install" first and the
    // title event second; the download start sends the title event alone and takes kvp from the
    // parameters, not from a flow struct.
    runGoldens({
            {"started, language change",
             [&] { sendTelemetryOnInstallStarted(languageFlow, AsyncCommand::RUN); },
             {{"install", merged(kPin, {{"install_operation", "change language"}, {"status", "start"}})},
              {"title.language.started", merged(kTitle, {{"start_command", "Run"}})}}},
            {"download started: no status event, the argument's start count",
             [&] { sendTelemetryOnDownloadStarted(sampleParams(), 7); },
             {{"title.update.downloadStarted",
               merged(kTitle, {{"start_count", 7u}, {"kvp", true}, {"inplace", false}})}}},
            {"paused for the next disc",
             [&] { sendTelemetryOnInstallPaused(sampleParams(), paused, PauseReason::NextDisk); },
             {{"install", merged(kPin, {{"status", "pause"}, {"kvp", false}, {"inplace", true}})},
              {"title.update.paused", merged(merged(kTitle, kTimings), pausedTitle)}}},
            // 0.3f widened: 30.000001192092896, not 30.
            {"canceled",
             [&] { sendTelemetryOnInstallCanceled(sampleParams(), canceled); },
             {{"install", merged(kPin, {{"status", "cancel"}, {"kvp", true}, {"inplace", false}})},
              {"title.update.canceled", merged(merged(kTitle, kTimings), {{"cdn", "Unspecified"},
                                                                          {"download_bytes", 104857600u},
                                                                          {"language", "fr_FR"},
                                                                          {"progress", 30.000001192092896},
                                                                          {"step", "Verifying"},
                                                                          {"kvp", true},
                                                                          {"inplace", false}})}}},
            {"finished: 100 MiB in 10 s",
             [&] { sendTelemetryOnInstallFinished(sampleParams(), finished); },
             {{"install", finishStatus}, {"title.update.finished", merged(merged(kTitle, kTimings), finishedTitle)}}},
            {"finished without transfer time",
             [&] { sendTelemetryOnInstallFinished(idleTransfer, finished); },
             {{"install", finishStatus},
              {"title.update.finished",
               merged(merged(kTitle, kTimings), merged(finishedTitle, {{"MiBps", 0.0}, {"transfer_time", 0.0}}))}}},
    });
}

TEST_F(InstallTelemetryTest, ErrorsAndWarningsAsDocuments) {
    const auto plain = finalizeError();
    auto withLogs = finalizeError();
    withLogs.installLogs = "tail of the log";
    // Without an external code the field has to be absent, which differs from the default code
    // that is sent as "0".
    withLogs.externalCode.reset();
    withLogs.touchupError = {
            TouchupErrorType::dependency_failed, "vcredist", -1602, "/dep", "/dst", "dep log", "extra", 1602};
    // Changes two places in the document: the boolean field of the same name and the flag inside
    // the error_data text.
    withLogs.errorData.writeAccess = false;
    // Adds "expectingDiskNo=[2]" to the end of the error_data text.
    withLogs.errorData.value = vel::domain::messages::content::ModifyContentErrorData::WrongDiskInserted{2};
    auto warning = finalizeError();
    // A value other than the default shows that the number itself is sent, as the string "12".
    warning.externalCode = 12;

    const std::string code = "Finalize Error - ChangedEulaParseFailed";
    // The status event of an error carries no kvp or inplace fields, although that of a warning
    // does.
    const json errorStatus = merged(kPin, {{"status", "error"}, {"status_code", code}});
    // The error's progress of 0.75 becomes 75.0. The external code and its context are strings,
    // while the three access flags appear twice, as booleans of their own and inside error_data.
    const json errorTitle = merged(merged(kTitle, kTimings), {
                                                                     {"cdn", "CloudFlare"},
                                                                     {"download_bytes", 104857600u},
                                                                     {"emsg", "eula unreadable"},
                                                                     {"estr", code},
                                                                     {"is_error_external", true},
                                                                     {"language", "fr_FR"},
                                                                     {"progress", 75.0},
                                                                     {"step", "RunTouchup"},
                                                                     {"command", "Pause"},
                                                                     {"correlation_id", "corr-1"},
                                                                     {"error_ext_code", "0"},
                                                                     {"error_extra_ctx", "ctx"},
                                                                     {"error_install_logs", ""},
                                                                     {"error_zip_file_info", "zip"},
                                                                     {"readAccess", true},
                                                                     {"writeAccess", true},
                                                                     {"executeAccess", true},
                                                                     {"error_data", kDefaultErrorData},
                                                                     {"kvp", false},
                                                                     {"inplace", false},
                                                                     {"frustration", 6},
                                                             });
    // Starts from the plain error and lists just what the second one changes. The touchup code is
    // sent as the string "-1602", but the last touchup number stays a signed integer.
    json touchedUp = merged(errorTitle, {
                                                {"error_install_logs", "tail of the log"},
                                                {"touchup_error_type", "dependency_failed"},
                                                {"touchup_error_code", "-1602"},
                                                {"touchup_error_dependency", "vcredist"},
                                                {"touchup_error_dependency_path", "/dep"},
                                                {"touchup_error_dependency_dst_path", "/dst"},
                                                {"touchup_error_extra_info", "extra"},
                                                {"touchup_error_dependency_logs", "dep log"},
                                                {"touchup_error_dependency_ns_run", 1602},
                                                {"writeAccess", false},
                                                {"error_data",
                                                 "readAccess=[true] writeAccess=[false] "
                                                 "executeAccess=[true] expectingDiskNo=[2]"},
                                        });
    // merged can only add or overwrite, so the key that must be missing is taken out by hand.
    touchedUp.erase("error_ext_code");
    // Expected once for each of the two error rows and not for the warning, whose row lists no
    // lines even though its event has the same cdn.
    const auto cdnLine = std::make_pair(LogSeverity::INFO, std::string("set telemetry param.cdn=[CloudFlare]"));

    // Both errors share one status document: the installer details show up in the title event
    // alone.
    runGoldens({
            {"error without installer logs",
             [&] { sendTelemetryOnInstallError(sampleParams(), plain); },
             {{"install", errorStatus}, {"title.update.error", errorTitle}},
             {cdnLine}},
            {"error with installer logs and no external code",
             [&] { sendTelemetryOnInstallError(sampleParams(), withLogs); },
             {{"install", errorStatus}, {"title.update.error", touchedUp}},
             {cdnLine}},
            {"warning",
             [&] { sendTelemetryOnInstallWarning(sampleParams(), warning); },
             {{"install",
               merged(kPin, {{"status", "warning"}, {"status_code", code}, {"kvp", false}, {"inplace", false}})},
              {"title.update.warning", merged(merged(kTitle, kTimings),
                                              {
                                                      {"cdn", "CloudFlare"},
                                                      {"emsg", "eula unreadable"},
                                                      {"is_error_external", true},
                                                      {"estr", code},
                                                      {"progress", 75.0},
                                                      {"step", "RunTouchup"},
                                                      {"correlation_id", "corr-1"},
                                                      {"kvp", false},
                                                      {"inplace", false},
                                                      {"error_ext_code", "12"},
                                                      {"error_extra_ctx", "ctx"},
                                                      {"error_zip_file_info", "zip"},
                                                      {"error_data", kDefaultErrorData},
                                              })}}},
    });
}

TEST_F(InstallTelemetryTest, RequestEventsAsDocuments) {
    // The language, the update flag and the trigger come straight from the request, the offer
    // fields from its list. The rejected and warning rows add emsg, estr and frustration on top.
    const json installBase = {{"dlc_count", 2u},     {"id_list", "base,dlc1,dlc2"}, {"is_keep_updated", true},
                              {"language", "de_DE"}, {"offer_id", "base"},          {"slug", "slug1"},
                              {"trigger", "store"}};
    // Already holds emsg, because it serves the rejected and warning rows; the plain requested row
    // spells out its own shorter document.
    const json updateBase = {{"id_list", "base,dlc1"}, {"offer_id", "base"}, {"emsg", "m"},
                             {"is_automatic", true},   {"slug", "slug1"},    {"trigger", "auto"}};
    // Leaves the trigger out, since a repair request and a language change bring different ones.
    const json repairBase = {{"emsg", "m"}, {"offer_id", "offer1"}, {"slug", "slug1"}};
    // Input for the second form of sendTelemetryOnUpdateRejected, which reports both versions and
    // no id_list.
    UpdateRequestTelemetryInfo info;
    info.offerId = "offer1";
    info.slug = "slug1";
    info.offerIds = {OfferId("offer1")};
    info.trigger = "auto";
    info.contentVersion = "2.0.0.0";
    info.previousVersion = "1.0.0.0";
    info.isAutomatic = true;
    vel::domain::messages::content::ContentControlRequest control;
    control.controlType = vel::domain::model::content::InstallControlReqType::Pause;
    // Two offers, so the control event has "base" as its offer and a DLC count of 1.
    control.offerIds = {OfferId("base"), OfferId("dlc1")};
    control.slug = Slug("slug1");

    // A requested install, update, repair or language change sends two events, its own and a
    // general "game_download" whose type tells them apart. Rejections, warnings and control
    // requests send one. The frustration value depends on the error code: 0 for ExpiredTrialOffer,
    // 2 for AlreadyInstalled, 4 for AlreadyInQueue and 6 for MissingInstall.
    runGoldens({
            {"install requested: one base game, two DLC",
             [&] { sendTelemetryOnInstallRequested(installRequest(kThreeOffers)); },
             {{"title.install.requested", installBase},
              {"game_download",
               {{"type", "install"},
                {"offer_id", "base"},
                {"slug", "slug1"},
                {"trigger", "store"},
                {"is_automatic", false}}}}},
            {"install requested without offers",
             [&] { sendTelemetryOnInstallRequested(installRequest({})); },
             {{"title.install.requested", merged(installBase, {{"dlc_count", 0u}, {"id_list", ""}, {"offer_id", ""}})},
              {"game_download",
               {{"type", "install"},
                {"offer_id", ""},
                {"slug", "slug1"},
                {"trigger", "store"},
                {"is_automatic", false}}}}},
            {"install rejected: already in queue",
             [&] {
                 // Sent with the same request as the plain row, so the document is the requested
                 // one plus the reason; no "game_download" event may follow.
                 sendTelemetryOnInstallRejected(installRequest(kThreeOffers), PrepareErrorCode::AlreadyInQueue, "m");
             },
             {{"title.install.rejected",
               merged(installBase, {{"emsg", "m"}, {"estr", "AlreadyInQueue"}, {"frustration", 4}})}}},
            {"install request warning: expired trial",
             [&] {
                 // A warning carries a frustration value too, here 0, so the field is present even
                 // when it has nothing to add.
                 sendTelemetryOnInstallRequestWarning(installRequest(kThreeOffers), PrepareErrorCode::ExpiredTrialOffer,
                                                      "m");
             },
             {{"title.install.warning",
               merged(installBase, {{"emsg", "m"}, {"estr", "ExpiredTrialOffer"}, {"frustration", 0}})}}},
            {"update requested",
             [&] { sendTelemetryOnUpdateRequested(updateRequest()); },
             {{"title.update.requested",
               {{"id_list", "base,dlc1"},
                {"offer_id", "base"},
                {"slug", "slug1"},
                {"trigger", "auto"},
                {"is_automatic", true}}},
              {"game_download",
               {{"type", "update"},
                {"offer_id", "base"},
                {"slug", "slug1"},
                {"trigger", "auto"},
                {"is_automatic", true}}}}},
            {"update rejected: already installed",
             [&] { sendTelemetryOnUpdateRejected(updateRequest(), PrepareErrorCode::AlreadyInstalled, "m"); },
             {{"title.update.rejected", merged(updateBase, {{"estr", "AlreadyInstalled"}, {"frustration", 2}})}}},
            {"update rejected from the generic path",
             [&] { sendTelemetryOnUpdateRejected(info, PrepareErrorCode::NoUpdateAvailable, "m"); },
             {{"title.update.rejected",
               {{"emsg", "m"},
                {"estr", "NoUpdateAvailable"},
                {"is_automatic", true},
                {"offer_id", "offer1"},
                {"slug", "slug1"},
                {"trigger", "auto"},
                {"original_version", "1.0.0.0"},
                {"content_version", "2.0.0.0"},
                {"frustration", 4}}}}},
            {"update request warning: missing install",
             [&] { sendTelemetryOnUpdateRequestWarning(updateRequest(), PrepareErrorCode::MissingInstall, "m"); },
             {{"title.update.warning", merged(updateBase, {{"estr", "MissingInstall"}, {"frustration", 6}})}}},
            {"repair requested",
             [&] { sendTelemetryOnRepairRequested(repairRequest()); },
             {{"title.repair.requested", {{"offer_id", "offer1"}, {"slug", "slug1"}, {"trigger", "repair-menu"}}},
              {"game_download",
               {{"type", "repair"}, {"offer_id", "offer1"}, {"slug", "slug1"}, {"trigger", "repair-menu"}}}}},
            {"language change requested",
             [&] { sendTelemetryOnRepairRequested(languageRequest()); },
             {{"title.language.requested", {{"offer_id", "offer1"}, {"slug", "slug1"}, {"trigger", "settings"}}},
              {"game_download",
               {{"type", "language"}, {"offer_id", "offer1"}, {"slug", "slug1"}, {"trigger", "settings"}}}}},
            {"language change rejected as a repair",
             [&] { sendTelemetryOnRepairRejected(languageRequest(), PrepareErrorCode::MissingInstall, "m"); },
             {{"title.repair.rejected",
               merged(repairBase, {{"estr", "MissingInstall"}, {"trigger", "settings"}, {"frustration", 6}})}}},
            {"repair request warning",
             [&] { sendTelemetryOnRepairRequestWarning(repairRequest(), PrepareErrorCode::DeviceNotFound, "m"); },
             {{"title.repair.warning",
               merged(repairBase, {{"estr", "DeviceNotFound"}, {"trigger", "repair-menu"}, {"frustration", 6}})}}},
            {"control request",
             [&] { sendTelemetryOnControlRequest(control, true, false); },
             {{"title.control.controlreq",
               {{"control_type", "Pause"},
                {"dlc_count", 1u},
                {"offer_id", "base"},
                {"slug", "slug1"},
                {"kvp", true},
                {"inplace", false}}}}},
    });
}

TEST_F(InstallTelemetryTest, ControlEventsAndTheirLogLines) {
    const auto params = sampleParams();
    // Fields that appear only when parameters are passed. The calls without them expect a document
    // with no identifying keys at all, not one with empty strings.
    const json identity = {{"offer_id", "offer1"}, {"install_id", "inst1"}, {"slug", "slug1"}};
    // These functions both send an event and log the message, at ERROR for errors and WARN for
    // warnings. Only the error events have a frustration value, 0 for AddJobFailed and 6 for
    // MissingJob.
    runGoldens({
            {"control error: adding the job failed",
             [&] { logTelemetryOnControlError(ControlProblem::AddJobFailed, "could not add"); },
             {{"title.control.error", {{"estr", "AddJobFailed"}, {"emsg", "could not add"}, {"frustration", 0}}}},
             {{LogSeverity::ERROR, "could not add"}}},
            {"control error of a job",
             [&] { logTelemetryOnControlError(ControlProblem::MissingJob, "no job", params); },
             {{"title.control.error",
               merged(identity, {{"estr", "MissingJob"}, {"emsg", "no job"}, {"frustration", 6}})}},
             {{LogSeverity::ERROR, "no job"}}},
            {"control warning",
             [&] { logTelemetryOnControlWarning(ControlProblem::GatheringInfoFailed, "no params"); },
             {{"title.control.warning", {{"estr", "GatheringInfoFailed"}, {"emsg", "no params"}}}},
             {{LogSeverity::WARN, "no params"}}},
            {"control warning of a job",
             [&] { logTelemetryOnControlWarning(ControlProblem::InvalidState, "odd state", params); },
             {{"title.control.warning", merged(identity, {{"estr", "InvalidState"}, {"emsg", "odd state"}})}},
             {{LogSeverity::WARN, "odd state"}}},
            {"install request check failed: no log line",
             [&] {
                 // Ends in the same "title.control.error" event as the calls above, but is
                 // described by the fields of the request and must not log.
                 logTelemetryOnRequestControlError(ControlProblem::MissingParentEntitlement, "no parent",
                                                   installRequest(kThreeOffers));
             },
             {{"title.control.error",
               {{"dlc_count", 2u},
                {"emsg", "no parent"},
                {"estr", "MissingParentEntitlement"},
                {"id_list", "base,dlc1,dlc2"},
                {"is_keep_updated", true},
                {"language", "de_DE"},
                {"offer_id", "base"},
                {"slug", "slug1"},
                {"trigger", "store"},
                {"frustration", 6}}}}},
            {"registry key",
             [&] {
                 // The enumeration value is sent by name as estr, and the queried key goes out
                 // unchanged as name.
                 sendTelemetryOnRegistryKeyError({vel::domain::model::content::RegistryErrorType::KeyNotFound,
                                                  "no such key", "HKLM/Game/Install Dir"});
             },
             {{"regkey.qry.error",
               {{"name", "HKLM/Game/Install Dir"}, {"estr", "KeyNotFound"}, {"emsg", "no such key"}}}}},
    });
}

// 0, 7 and 10 are reasons a job really pauses for; only values outside the enumeration are faults.
TEST_F(InstallTelemetryTest, PauseReasonTextsAndWhichOnesAreReported) {
    // The integer is cast to PauseReason below, which lets the table hold values the enumeration
    // does not have.
    struct Row {
        int32_t value;
        const char* text;
        bool reported;
    };
    // Covers 0 to 10 and one value beyond each end. Five numbers inside or outside the range give
    // the text "unknown", so the text alone cannot tell a valid reason from an invalid one; the
    // report can.
    const Row rows[] = {
            {0, "unknown", false},   {1, "manual", false},       {2, "logout", false},          {3, "shutdown", false},
            {4, "offline", false},   {5, "nextdisk", false},     {6, "unauthenticated", false}, {7, "unknown", false},
            {8, "wrongdisk", false}, {9, "tokenexpired", false}, {10, "unknown", false},        {11, "unknown", true},
            {-1, "unknown", true},
    };
    for (const auto& row : rows) {
        services.logger.clear();
        asserts.clear();
        // The empty braces pass a default paused struct, as only the reason matters here.
        sendTelemetryOnInstallPaused(sampleParams(), {}, static_cast<PauseReason>(row.value));
        const auto events = newEvents();
        ASSERT_EQ(events.size(), 2u) << row.value;
        // Index 1 is the title event; the status event before it has no pause reason.
        EXPECT_EQ(events[1].getParams().at("pause_reason"), row.text) << row.value;
        const auto reports = asserts.reports();
        if (row.reported) {
            ASSERT_EQ(reports.size(), 1u) << row.value;
            EXPECT_EQ(reports[0].message, "Invalid PauseReason");
            // The report has to come from the conversion to text, not from the function that
            // sends.
            EXPECT_EQ(reports[0].function, "toString");
        } else {
            EXPECT_TRUE(reports.empty()) << row.value;
        }
        size_t debugLines = 0;
        for (const auto& line : services.logger.lines()) debugLines += line.severity == LogSeverity::DEBUG;
        // Valid reasons without a text of their own leave one DEBUG line and no report. Values
        // outside the enumeration do the opposite, and named reasons leave neither.
        const bool validUnnamed = row.value == 0 || row.value == 7 || row.value == 10;
        EXPECT_EQ(debugLines, validUnnamed ? 1u : 0u) << row.value;
    }
}

TEST_F(InstallTelemetryTest, NamesOutsideTheirTablesFallBackAfterAReport) {
    auto params = sampleParams();
    // Outside the operations the name tables know. The status event then says "unknown", while the
    // title event falls back to the "install" group.
    params.operation = 7;
    sendTelemetryOnInstallStarted(params, AsyncCommand::RUN);
    // The whole list is wanted here: the fixture is new for this test, so nothing was sent before.
    auto events = services.telemetry.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].getParams().at("install_operation"), "unknown");
    EXPECT_EQ(events[1].getTaxonomy(), "title.install.started");
    std::vector<std::pair<std::string, std::string>> reported;
    for (const auto& r : asserts.reports()) reported.emplace_back(r.function, r.message);
    // One bad operation gives two reports, because the status event and the title event each look
    // it up in their own table. The order is the order in which the events are built.
    EXPECT_EQ(reported,
              (std::vector<std::pair<std::string, std::string>>{{"getPinInstallOperation", "unknown install operation"},
                                                                {"toInstallFlowGroup", "Invalid type"}}));

    asserts.clear();
    // Builds the event without sending it. The valid operation keeps the "title.update" part, and
    // just the last part becomes "unknown".
    auto event = makeInstallFlowEvent(sampleParams(), static_cast<InstallFlowSubgroup>(9));
    EXPECT_EQ(event.getTaxonomy(), "title.update.unknown");
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].message, "Invalid InstallFlowSubgroup");

    asserts.clear();
    // Outside the known control problems. The event is still sent, with "unknown" as its name and
    // 6 as its frustration value, after a report that contains the number.
    logTelemetryOnControlError(static_cast<ControlProblem>(11), "odd");
    // Fetched again because the earlier list is a copy and does not hold the event just sent.
    events = services.telemetry.events();
    EXPECT_EQ(events.back().getParams().at("estr"), "unknown");
    EXPECT_EQ(events.back().getParams().at("frustration"), 6);
    EXPECT_EQ(asserts.count("invalid name lookup value: 11"), 1u);
}

TEST_F(InstallTelemetryTest, RequestTimeAndTotalTime) {
    struct Row {
        const char* name;
        uint64_t requestTime;
        const char* text;
        float total;
        // How many assertion reports the request time should cause.
        size_t reports;
    };
    // The epoch row is exact in single precision, since 1800000000 is a multiple of 128. A request
    // 100 seconds ahead of the clock must give 0; a plain unsigned subtraction would wrap to an
    // enormous number. The largest 64-bit value has no calendar date, so its text is empty, its
    // total is 0 and one report is made.
    const Row rows[] = {
            {"the epoch", 0, "1970-01-01T00:00:00Z", static_cast<float>(kNow), 0},
            {"61 s ago", kNow - 61, "2027-01-15T07:58:59Z", 61.0f, 0},
            // In single precision both ends round to the same value: 0 s or 128 s.
            {"a minute ago", kNow - 60, "2027-01-15T07:59:00Z", 60.0f, 0},
            {"in the future", kNow + 100, "2027-01-15T08:01:40Z", 0.0f, 0},
            {"beyond the calendar", UINT64_MAX, "", 0.0f, 1},
    };
    for (const auto& row : rows) {
        asserts.clear();
        auto params = sampleParams();
        params.requestTime = row.requestTime;
        // A canceled event carries both the request time and the total; the default struct is
        // enough, as neither comes from it.
        sendTelemetryOnInstallCanceled(params, {});
        const auto events = newEvents();
        ASSERT_EQ(events.size(), 2u) << row.name;
        const auto& sent = events[1].getParams();
        EXPECT_EQ(sent.at("request_time"), row.text) << row.name;
        // Compared exactly as doubles, without the rounding in firstDifference. Every total in the
        // table is a whole number that a float can hold, so widening does not change it.
        EXPECT_EQ(sent.at("total_time").get<double>(), static_cast<double>(row.total)) << row.name;
        EXPECT_EQ(asserts.reports().size(), row.reports) << row.name;
    }
}

TEST_F(InstallTelemetryTest, ParamsFromEntitlementAndRequest) {
    // The fixture has no configuration store, so this test creates one for the version override
    // and destroys it at its end.
    auto& config = Singleton<vel::config::ConfigSystem>::create();
    auto entitlement = std::make_shared<vel::domain::model::content::Entitlement>();
    entitlement->catalogIds.offerId = OfferId("offer1");
    entitlement->catalogIds.softwareId = vel::domain::model::SoftwareId("sw1");
    entitlement->catalogIds.slug = Slug("slug1");
    entitlement->catalogIds.contentId = "content1";
    entitlement->catalogIds.masterTitleId = "mt1";
    entitlement->catalogDef.isBaseGame = false;
    entitlement->catalogDef.noOverrideLiveMetadata.version = {1, 2, 3, 4};
    // The largest unsigned 64-bit value. Handled as a signed number it would become "-1", so the
    // expected text proves that the id stays unsigned.
    entitlement->ostrelEntitlement.entId = 18446744073709551615ULL;
    // The key contains the software id and so affects this title alone.
    config.set("qa.sw1.ServerVersionOverride", "9.8.7.6", vel::config::ConfigScope::App);
    auto request = installRequest(kThreeOffers);
    request.requestData.requestOwner = vel::domain::model::ownership::PlatformType::Epic;
    request.requestData.requestSource = vel::domain::model::ownership::RequestSource::GameSdk;

    InstallTelemetryParams expected;
    expected.softwareId = "sw1";
    expected.offerId = "offer1";
    expected.slug = "slug1";
    expected.contentId = "content1";
    expected.contentVersion = vel::isConfigurableBuild ? "9.8.7.6" : "1.2.3.4";
    expected.entitlementId = "18446744073709551615";
    expected.mdmMasterTitleId = "mt1";
    // Trigger and locale are taken from the request, not from the entitlement. Members not set
    // here, such as the install id, are expected at their defaults.
    expected.trigger = "store";
    expected.locale = "de_DE";
    expected.isBaseGame = false;
    expected.requestOwner = "EPIC";
    expected.requestSource = "GameSDK";
    EXPECT_EQ(makeInstallTelemetryParams(entitlement, request), expected);
    EXPECT_TRUE(asserts.reports().empty());

    // A platform outside the enumeration must give the text "NULL" and exactly one report; the
    // checks above showed that the valid request made none.
    request.requestData.requestOwner = static_cast<vel::domain::model::ownership::PlatformType>(99);
    const auto outside = makeInstallTelemetryParams(entitlement, request);
    EXPECT_EQ(outside.requestOwner, "NULL");
    EXPECT_EQ(asserts.reports().size(), 1u);
    Singleton<vel::config::ConfigSystem>::destroy();
}

// A plain TEST without the fixture, because RecordingServices would bring a telemetry recorder.
// Just a logger is registered, so the calls show that a missing sender neither stops them nor
// silences their log lines.
TEST(InstallTelemetryWithoutSender, LogLinesStillAppear) {
    auto& logger = Singleton<vel::ILogger>::createDerived<vel::foundation::testing::RecordingLogger>();
    // Makes sure the premise holds: a sender left over from another test would make the result
    // meaningless.
    ASSERT_EQ(Singleton<vel::foundation::ITelemetry>::getMutableUnchecked(), nullptr);
    logTelemetryOnControlError(ControlProblem::MissingJob, "no job");
    logTelemetryOnControlWarning(ControlProblem::InvalidState, "odd state", sampleParams());
    // Logs the chosen cdn even though no event can be sent.
    sendTelemetryOnInstallError(sampleParams(), finalizeError());
    // Leaves no line of its own, so four calls give three lines below.
    sendTelemetryOnInstallRequested(installRequest(kThreeOffers));
    std::vector<std::pair<LogSeverity, std::string>> lines;
    for (const auto& line : logger.lines()) lines.emplace_back(line.severity, line.message);
    EXPECT_EQ(lines, (std::vector<std::pair<LogSeverity, std::string>>{
                             {LogSeverity::ERROR, "no job"},
                             {LogSeverity::WARN, "odd state"},
                             {LogSeverity::INFO, "set telemetry param.cdn=[CloudFlare]"}}));
    // Removes the logger from the process, so that tests running later in the same program can
    // register their own.
    Singleton<vel::ILogger>::destroy();
}

}  // namespace
}  // namespace vel::components::contentInstall
