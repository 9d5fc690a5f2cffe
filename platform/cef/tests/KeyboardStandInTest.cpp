#include <cef/CefBrowser.h>
#include <cef/CefKeyboard.h>
#include <cef/CefPageHandlers.h>
#include <cef/CefRequestContext.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

class KeyClient : public CefClient {
public:
    IMPLEMENT_REFCOUNTING(KeyClient);
};

class Shortcuts : public CefKeyboardHandler {
public:
    bool OnPreKeyEvent(CefRefPtr<CefBrowser>, const CefKeyEvent& event, CefEventHandle osEvent,
                       bool* isKeyboardShortcut) override {
        if (event.windows_key_code != 0x41 || osEvent != nullptr) return false;
        *isKeyboardShortcut = true;
        return true;
    }
    IMPLEMENT_REFCOUNTING(Shortcuts);
};

TEST(KeyboardStandIn, HostCallsAreJournalledInOrder) {
    cefstandin::reset();
    cefstandin::clearKeyCalls();
    CefRefPtr<CefClient> client = new KeyClient;
    CefRefPtr<CefBrowser> browser = cefstandin::createBrowser(client);
    CefRefPtr<CefBrowserHost> host = browser->GetHost();
    EXPECT_EQ(host->GetClient(), client);
    EXPECT_FALSE(client->GetKeyboardHandler());
    EXPECT_FALSE(client->GetRenderHandler());

    CefKeyEvent key;
    key.type = KEYEVENT_CHAR;
    key.character = u'a';
    host->SendKeyEvent(key);
    const CefCompositionUnderline underline{{0, 2}, 0xFF000000u, 0, 1, CEF_CUS_SOLID};
    host->ImeSetComposition(std::u16string(u"ni"), {underline}, CefRange::InvalidRange(), CefRange(2, 2));
    host->ImeCommitText(std::u16string(u"你"), CefRange(1, 3), 0);
    host->ImeFinishComposingText(true);
    host->ImeCancelComposition();

    const auto calls = cefstandin::keyCalls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].call, "SendKeyEvent");
    EXPECT_EQ(calls[0].event, key);
    EXPECT_EQ(calls[0].browser, browser->GetIdentifier());
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[1].call, "ImeSetComposition");
    EXPECT_EQ(calls[1].text, u"ni");
    EXPECT_EQ(calls[1].underlines, std::vector<CefCompositionUnderline>{underline});
    EXPECT_EQ(calls[1].replacementRange, CefRange(UINT32_MAX, UINT32_MAX));
    EXPECT_EQ(calls[1].selectionRange, CefRange(2, 2));
    EXPECT_EQ(calls[2].call, "ImeCommitText");
    EXPECT_EQ(calls[2].text, u"你");
    EXPECT_EQ(calls[2].replacementRange, CefRange(1, 3));
    EXPECT_EQ(calls[3].call, "ImeFinishComposingText");
    EXPECT_TRUE(calls[3].keepSelection);
    EXPECT_EQ(calls[4].call, "ImeCancelComposition");
    EXPECT_TRUE(cefstandin::hostCalls().empty()) << "the page journal stays apart";

    cefstandin::clearKeyCalls();
    EXPECT_TRUE(cefstandin::keyCalls().empty());
}

TEST(KeyboardStandIn, PreKeyEventAnswersComeBack) {
    CefRefPtr<CefBrowser> browser = cefstandin::createBrowser(nullptr);
    EXPECT_FALSE(browser->GetHost()->GetClient());
    CefKeyEvent a;
    a.windows_key_code = 0x41;
    const auto none = cefstandin::offerPreKeyEvent(nullptr, browser, a);
    EXPECT_FALSE(none.handled);
    EXPECT_FALSE(none.isKeyboardShortcut);

    CefRefPtr<CefKeyboardHandler> handler = new Shortcuts;
    const auto answer = cefstandin::offerPreKeyEvent(handler, browser, a);
    EXPECT_TRUE(answer.handled);
    EXPECT_TRUE(answer.isKeyboardShortcut);
    CefKeyEvent b;
    b.windows_key_code = 0x42;
    EXPECT_FALSE(cefstandin::offerPreKeyEvent(handler, browser, b).handled);
}

}  // namespace
