/*
 * Exercises the shared browser request context and the remember-me cookie hand-over against the
 * cefstandin runtime, which lets a test refuse preferences, stall initialisation or make creation
 * fail. A context is first created by getSharedRequestContext and becomes ready once the message
 * loop is pumped, so what a test prepares before the pump decides what initialisation sees.
 * Results are read back from context preferences, logged messages, recorded asserts and the
 * cef.reqctx.ready event. The context outlives a single call, so a test that needs a second
 * initialisation resets it first. The cookie tests reach their store through the same shared
 * context.
 */
#include "BrowserServicesFixture.h"

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/cefUtils/CookieManager.h>
#include <vel/services/cefUtils/ProfileCachePath.h>
#include <vel/services/qtUtils/ProxyAutoConfig.h>

#include <cef/CefBrowser.h>
#include <cef/CefCookie.h>
#include <cef/CefValues.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace vel::services::cefUtils;
using cefservices::BrowserServicesTest;
using vel::LogSeverity;
using vel::foundation::utils::Singleton;
using vel::services::qtUtils::Cookie;
using vel::services::qtUtils::CookieJar;

// Runs on the in-memory profile unless a test calls useInMemoryProfile(false), which has to come
// before the context is created.
class SharedContext : public BrowserServicesTest {
protected:
    // Creates the context and pumps until it is initialised.
    CefRefPtr<CefRequestContext> initialisedContext() {
        // The wait is what pumps; getSharedRequestContext alone returns a context that may not be
        // initialised yet. A failed wait marks the test as failed but still returns the context,
        // so callers that dereference it check it themselves where it matters.
        CefRefPtr<CefRequestContext> context = getSharedRequestContext();
        EXPECT_TRUE(waitForSharedRequestContext(60'000).isOk());
        return context;
    }

    // Flattens a preference to text so that one comparison covers both type and value: an unset
    // one gives "null", a boolean "true" or "false", and a dictionary such as the proxy gives
    // "other".
    static std::string pref(CefRefPtr<CefRequestContext> context, const std::string& name) {
        CefRefPtr<CefValue> value = context->GetPreference(name);
        if (!value) return "null";
        if (value->GetType() == VTYPE_BOOL) return value->GetBool() ? "true" : "false";
        if (value->GetType() == VTYPE_STRING) return value->GetString().ToString();
        return "other";
    }

    // Sets the configuration but writes no PAC file. Tests do that with createPacFile, or leave it
    // out to get the missing-file case.
    void configureProxy() {
        set("app.environment", "dev");
        set("app.httpProxy", "http://127.0.0.1:8888");
        set("app.proxyAllowedHosts", "api.example.test");
        // The PAC file's folder has to exist before a test writes the file into it.
        std::filesystem::create_directories(
                std::filesystem::path(vel::services::qtUtils::getPacFilePath()).parent_path());
    }

    // Collects failed asserts as reports. Tests clear it just before the call they check, so that
    // the count belongs to that call.
    vel::foundation::testing::AssertRecorder asserts;
};

TEST_F(SharedContext, InMemoryContextHasEmptySettingsAndNoCleanup) {
    const std::string stale = getBrowserCachePath();
    // rfind with position 0 is a prefix test. It stops the test before any folder is created if
    // the cache path lies outside the fixture's home.
    ASSERT_EQ(stale.rfind(home.path(), 0), 0u) << stale;
    std::filesystem::create_directories(stale);

    CefRefPtr<CefRequestContext> context = initialisedContext();
    ASSERT_TRUE(context);
    // Creation settings are present for a context made with its own settings; the one built on the
    // global context further down has none.
    const auto settings = cefstandin::creationSettings(context);
    ASSERT_TRUE(settings.has_value());
    EXPECT_TRUE(settings->cache_path.empty());
    EXPECT_EQ(settings->persist_session_cookies, 0);
    EXPECT_FALSE(cefstandin::baseContext(context));
    ASSERT_EQ(context->registrations().size(), 2u);
    EXPECT_EQ(context->registrations()[0].scheme, "qrc");
    EXPECT_EQ(context->registrations()[1].scheme, "quarnlogin");

    // Profile removal runs as queued work, so the queue is emptied first. Otherwise the folder
    // could still exist merely because its removal had not run yet.
    drainGlobalIo();
    EXPECT_TRUE(std::filesystem::exists(stale));
    const auto ready = events("cef.reqctx.ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].getParams()["shared"], 0);
}

TEST_F(SharedContext, SharedContextRemovesTheStaleProfileWithoutFollowingLinks) {
    useInMemoryProfile(false);
    const std::string stale = getBrowserCachePath();
    // This test really deletes the folder, so the path must be under the fixture's home before
    // going on.
    ASSERT_EQ(stale.rfind(home.path(), 0), 0u) << stale;
    std::filesystem::create_directories(stale + "/Default");
    Quarn::Test::WriteFile(stale + "/Default/Cookies", "x");
    const std::string outside = home / "keep.txt";
    Quarn::Test::WriteFile(outside, "keep");
    // The link sits inside the profile and points outside it. Removal has to delete the link
    // itself and leave keep.txt with its content.
    ASSERT_EQ(symlink(outside.c_str(), (stale + "/Default/link").c_str()), 0);

    CefRefPtr<CefRequestContext> context = getSharedRequestContext();
    ASSERT_TRUE(context);
    EXPECT_EQ(cefstandin::baseContext(context), CefRequestContext::GetGlobalContext());
    EXPECT_FALSE(cefstandin::creationSettings(context).has_value());
    EXPECT_EQ(context->registrations().size(), 2u);

    drainGlobalIo();
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_EQ(Quarn::Test::ReadFile(outside), "keep");
    EXPECT_TRUE(logged(LogSeverity::INFO, "Removed the stale pre-Chrome-bootstrap browser profile [" + stale + "]"));

    // A missing folder: nothing to do, nothing logged.
    detail::resetSharedRequestContextForTests();
    // Drops the removal message of the first pass, which would otherwise count against the empty
    // list below.
    services->logger.clear();
    getSharedRequestContext();
    drainGlobalIo();
    EXPECT_TRUE(messages({LogSeverity::INFO, LogSeverity::WARN}).empty());
}

TEST_F(SharedContext, InitialisationAppliesPasswordManagerAndRecordsTheCachePath) {
    // Set ahead of initialisation, because that is when the profile cache path is recorded;
    // releasing the context empties it again.
    cefstandin::setGlobalCachePath(home / "profile");
    useInMemoryProfile(false);
    CefRefPtr<CefRequestContext> context = initialisedContext();
    EXPECT_EQ(pref(context, "credentials_enable_service"), "false");
    EXPECT_EQ(pref(context, "proxy"), "null");
    EXPECT_EQ(getProfileCachePath(), home / "profile");
    releaseSharedRequestContext();
    EXPECT_EQ(getProfileCachePath(), "");

    // Both the shared context and the cefstandin contexts start afresh, so a "false" written by
    // the first pass cannot show up in the second.
    detail::resetSharedRequestContextForTests();
    cefstandin::resetRequestContexts();
    set("cef.passwordManagerEnabled", "true");
    context = initialisedContext();
    // With the password manager enabled the preference is left unset, which reads as "null" rather
    // than "true".
    EXPECT_EQ(pref(context, "credentials_enable_service"), "null");
}

TEST_F(SharedContext, ProxyIsThePacFileAsADataUrl) {
    configureProxy();
    const std::string pac = vel::services::qtUtils::getPacFilePath();
    // The file must be there before the context initialises, since initialisation itself applies
    // the proxy; this test has made no setProxy call by then.
    ASSERT_TRUE(vel::services::qtUtils::createPacFile(*config, pac));

    CefRefPtr<CefRequestContext> context = initialisedContext();
    CefRefPtr<CefValue> proxy = context->GetPreference("proxy");
    ASSERT_TRUE(proxy);
    ASSERT_EQ(proxy->GetType(), VTYPE_DICTIONARY);
    EXPECT_EQ(proxy->GetDictionary()->GetString("mode").ToString(), "pac_script");
    const std::string url = proxy->GetDictionary()->GetString("pac_url").ToString();
    const std::string prefix = "data:application/x-ns-proxy-autoconfig;base64,";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;

    // coreutils decodes the payload back to the file, byte for byte.
    Quarn::Test::WriteFile(home / "payload", url.substr(prefix.size()));
    // cmp runs only if base64 succeeds, so an undecodable payload and a differing byte both end in
    // a failing status.
    const auto decoded = Quarn::Test::RunShell("base64 -d '" + (home / "payload") + "' > '" + (home / "decoded") +
                                               "' && cmp '" + (home / "decoded") + "' '" + pac + "'");
    EXPECT_TRUE(decoded.ok()) << decoded.out << decoded.err;

    // An empty script is an empty payload.
    Quarn::Test::WriteFile(pac, "");
    // Same context, changed file: the new URL shows that setProxy reads the PAC file again on each
    // call.
    setProxy(*context);
    EXPECT_EQ(context->GetPreference("proxy")->GetDictionary()->GetString("pac_url").ToString(), prefix);

    // Without the proxy, the preference goes back to the default.
    set("app.httpProxy", "");
    // Environment and allowed hosts stay configured, so the empty proxy address alone turns the
    // proxy off. The reset makes the next call go through initialisation again.
    detail::resetSharedRequestContextForTests();
    context = initialisedContext();
    EXPECT_EQ(pref(context, "proxy"), "null");
}

TEST_F(SharedContext, RefusedPreferencesAreLogged) {
    CefRefPtr<CefRequestContext> context = getSharedRequestContext();
    // Refusals need an existing context, yet must be in place before the wait pumps it through
    // initialisation, so they go between the two calls.
    cefstandin::failPreference(context, "credentials_enable_service");
    cefstandin::failPreference(context, "proxy");
    ASSERT_TRUE(waitForSharedRequestContext(60'000).isOk());
    // Configured only after the wait: initialisation therefore takes the path that restores the
    // default proxy, and the explicit setProxy takes the one that sets it. That gives the second
    // and third messages below.
    configureProxy();
    ASSERT_TRUE(vel::services::qtUtils::createPacFile(*config, vel::services::qtUtils::getPacFilePath()));
    setProxy(*context);
    EXPECT_EQ(messages({LogSeverity::ERROR}),
              (std::vector<std::string>{
                      "ERROR Failed to disable the browser password manager, error[Preference "
                      "[credentials_enable_service] refused]",
                      "ERROR Failed to restore the default proxy preference, error[Preference [proxy] refused]",
                      "ERROR Failed to set proxy to error[Preference [proxy] refused]"}));

    // A missing PAC file is reported and nothing is set.
    std::filesystem::remove(vel::services::qtUtils::getPacFilePath());
    asserts.clear();
    // The global context has no refusal registered, so "null" afterwards means that no write was
    // made, not that one was turned down.
    setProxy(*CefRequestContext::GetGlobalContext());
    ASSERT_EQ(asserts.reports().size(), 1u);
    // The report carries the asserted expression as text, so rewording that assert in the code
    // means changing this string too.
    EXPECT_EQ(asserts.reports()[0].condition, "fs::exists(pacFilePath).value_or(false)");
    EXPECT_EQ(pref(CefRequestContext::GetGlobalContext(), "proxy"), "null");
}

TEST_F(SharedContext, ContextPreferenceGoesToTheGlobalThenTheHost) {
    CefRefPtr<CefRequestContext> own = cefstandin::createRequestContext();
    CefRefPtr<CefBrowser> browser = cefstandin::createBrowser(nullptr, own);
    // Only the global context refuses. A single error together with "fr-FR" on the browser's own
    // context shows that the second write goes ahead after the first fails.
    cefstandin::failPreference(CefRequestContext::GetGlobalContext(), "intl.accept_languages");
    setContextPreference(*browser->GetHost(), "intl.accept_languages", "fr-FR");
    EXPECT_EQ(messages({LogSeverity::ERROR}),
              (std::vector<std::string>{"ERROR Failed to set CEF preference[intl.accept_languages] to [fr-FR], "
                                        "error[Preference [intl.accept_languages] refused]"}));
    EXPECT_EQ(pref(own, "intl.accept_languages"), "fr-FR");

    setContextPreference(*browser->GetHost(), "webkit.webprefs.default_font_size", "16");
    EXPECT_EQ(pref(CefRequestContext::GetGlobalContext(), "webkit.webprefs.default_font_size"), "16");
    EXPECT_EQ(pref(own, "webkit.webprefs.default_font_size"), "16");
}

TEST_F(SharedContext, WaitOnAReadyContextDoesNotPump) {
    getSharedRequestContext();
    // One pump is enough to initialise here, so the context is ready before the wait starts.
    CefDoMessageLoopWork();
    ASSERT_TRUE(isSharedRequestContextReady());
    // Taken after the pump above, so an equal count later proves that the wait added none.
    const size_t pumps = cefstandin::messageLoopCallCount();
    EXPECT_TRUE(waitForSharedRequestContext(1000).isOk());
    EXPECT_EQ(cefstandin::messageLoopCallCount(), pumps);
    const auto ready = events("cef.reqctx.ready");
    ASSERT_EQ(ready.size(), 1u);
    const auto& params = ready[0].getParams();
    EXPECT_EQ(params["timed_out"], 0);
    EXPECT_EQ(params["created"], 1);
    EXPECT_GE(params["ctx_init_ms"].get<int64_t>(), 0);
    // Counts time pumped inside the wait; the pump made by the test itself is not included.
    EXPECT_EQ(params["pumped_ms"], 0);
    // Pins the number of event fields, so adding or dropping one has to be matched here.
    EXPECT_EQ(params.size(), 7u);
}

TEST_F(SharedContext, WaitTimesOut) {
    // With -1 the context never finishes initialising, however often the loop is pumped.
    cefstandin::setContextInitPumps(-1);
    // Nothing has asked for the context yet, so the wait creates it. A zero timeout then fails
    // without a single pump but still sends the event, with ctx_init_ms at -1 for an
    // initialisation that never came.
    auto zero = waitForSharedRequestContext(0);
    ASSERT_TRUE(zero.isError());
    EXPECT_EQ(zero.peekErrorUnchecked(),
              "Timed out waiting for shared CEF request context initialization after [0] ms");
    EXPECT_EQ(cefstandin::messageLoopCallCount(), 0u);
    ASSERT_EQ(events("cef.reqctx.ready").size(), 1u);
    EXPECT_EQ(events("cef.reqctx.ready")[0].getParams()["timed_out"], 1);
    EXPECT_EQ(events("cef.reqctx.ready")[0].getParams()["ctx_init_ms"], -1);

    // Later waits send nothing more.
    auto longer = waitForSharedRequestContext(300);
    ASSERT_TRUE(longer.isError());
    EXPECT_EQ(longer.peekErrorUnchecked(),
              "Timed out waiting for shared CEF request context initialization after [300] ms");
    EXPECT_GT(cefstandin::messageLoopCallCount(), 0u);
    EXPECT_EQ(events("cef.reqctx.ready").size(), 1u);
}

TEST_F(SharedContext, NeverReadyPumpsInStepsUntilTheDeadline) {
    cefstandin::setContextInitPumps(-1);
    const auto start = std::chrono::steady_clock::now();
    auto result = waitForSharedRequestContext(300);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result.isError());
    // Just a lower bound, as a loaded machine may overshoot the deadline by any amount.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    const auto ready = events("cef.reqctx.ready");
    ASSERT_EQ(ready.size(), 1u);
    const auto& params = ready[0].getParams();
    EXPECT_EQ(params["timed_out"], 1);
    EXPECT_GE(params["ctx_wait_ms"].get<int64_t>(), 300);
    // At least one whole 50 ms step, and never more than the wait itself.
    EXPECT_GE(params["pumped_ms"].get<int64_t>(), 50);
    EXPECT_LE(params["pumped_ms"].get<int64_t>(), params["ctx_wait_ms"].get<int64_t>());
}

TEST_F(SharedContext, NoContextFailsAtOnceEveryTime) {
    cefstandin::setCreateContextFails(true);
    auto result = waitForSharedRequestContext(1000);
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.peekErrorUnchecked(), "Failed to create shared CEF request context");
    // Without a context there is nothing to pump for, so the 1000 ms are not spent and ctx_wait_ms
    // is 0.
    EXPECT_EQ(cefstandin::messageLoopCallCount(), 0u);
    const auto ready = events("cef.reqctx.ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].getParams()["created"], 0);
    EXPECT_EQ(ready[0].getParams()["ctx_wait_ms"], 0);

    // Clears whatever the wait above recorded, leaving the one report of the direct call.
    asserts.clear();
    EXPECT_FALSE(getSharedRequestContext());
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].condition, "context");
    EXPECT_TRUE(waitForSharedRequestContext(1000).isError());
}

class CookieHandOver : public BrowserServicesTest {
protected:
    // Registers a CookieManager as the CookieJar singleton, which is where initCookieManager looks
    // for it. It has to be called before initCookieManager, which otherwise logs a warning and
    // does nothing.
    CookieJar& installJar() {
        return Singleton<CookieJar>::createDerived<CookieJar>(std::make_unique<CookieManager>());
    }
    // Asks the shared context anew each time, so a test sees the cookies that initCookieManager
    // wrote or deleted there.
    CefRefPtr<CefCookieManager> store() { return getSharedRequestContext()->GetCookieManager(nullptr); }
};

TEST_F(CookieHandOver, WithoutAJarNothingHappens) {
    initCookieManager();
    EXPECT_TRUE(logged(LogSeverity::WARN, "Skipping CEF cookie manager init because CookieJar is not available"));
}

TEST_F(CookieHandOver, TheRememberMeCookieGoesToTheBrowser) {
    CookieJar& jar = installJar();
    Cookie remid;
    remid.name = "remid";
    remid.value = "abc";
    remid.domain = ".example.test";
    remid.path = "/";
    remid.secure = true;
    jar.setRememberMeCookie(remid);
    initCookieManager();
    const auto requests = store()->setRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, "https://example.test/");
    EXPECT_EQ(requests[0].cookie.name.ToString(), "remid");
    EXPECT_EQ(requests[0].cookie.value.ToString(), "abc");
}

TEST_F(CookieHandOver, AnEmptyValueClearsTheStaleCookie) {
    set("browser.rememberMeCookie", "remid");
    CefCookie stale;
    stale.name = "remid";
    stale.value = "old";
    // Put straight into the browser store, past the jar, as a cookie left from earlier. It
    // accounts for the one set request counted at the end.
    ASSERT_TRUE(store()->SetCookie("https://example.test/", stale, nullptr));
    CookieJar& jar = installJar();
    Cookie remid;
    // The value stays empty, which turns the hand-over into a delete by name; writing an empty
    // cookie instead would raise the set requests to two.
    remid.name = "remid";
    remid.domain = ".example.test";
    jar.setRememberMeCookie(remid);
    initCookieManager();
    EXPECT_TRUE(store()->cookies().empty());
    EXPECT_TRUE(store()->setRequests().size() == 1u);  // only the stale one set above
    EXPECT_TRUE(logged(LogSeverity::DEBUG, "Cookie delete by name [remid] requested"));
}

}  // namespace
