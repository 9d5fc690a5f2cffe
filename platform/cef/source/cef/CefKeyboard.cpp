#include <cef/CefBrowser.h>
#include <cef/CefKeyboard.h>
#include <cef/CefPageHandlers.h>

#include <mutex>
#include <utility>

namespace {

struct KeyJournal {
    std::mutex mutex;
    std::vector<cefstandin::KeyCall> calls;
};

KeyJournal& journal() {
    static KeyJournal* const j = new KeyJournal;  // threads may still call at exit
    return *j;
}

cefstandin::KeyCall callOf(const char* name, CefBrowserHost* host) {
    cefstandin::KeyCall call;
    call.call = name;
    CefRefPtr<CefBrowser> browser = host->GetBrowser();
    call.browser = browser ? browser->GetIdentifier() : 0;
    return call;
}

void record(cefstandin::KeyCall call) {
    call.thread = std::this_thread::get_id();
    KeyJournal& j = journal();
    std::lock_guard lock(j.mutex);
    j.calls.push_back(std::move(call));
}

}  // namespace

CefRefPtr<CefKeyboardHandler> CefClient::GetKeyboardHandler() { return nullptr; }
CefRefPtr<CefRenderHandler> CefClient::GetRenderHandler() { return nullptr; }
CefRefPtr<CefClient> CefBrowserHost::GetClient() { return nullptr; }

bool CefKeyboardHandler::OnPreKeyEvent(CefRefPtr<CefBrowser>, const CefKeyEvent&, CefEventHandle, bool*) {
    return false;
}
bool CefKeyboardHandler::OnKeyEvent(CefRefPtr<CefBrowser>, const CefKeyEvent&, CefEventHandle) { return false; }

void CefBrowserHost::SendKeyEvent(const CefKeyEvent& event) {
    cefstandin::KeyCall call = callOf("SendKeyEvent", this);
    call.event = event;
    record(std::move(call));
}

void CefBrowserHost::ImeSetComposition(const CefString& text, const std::vector<CefCompositionUnderline>& underlines,
                                       const CefRange& replacementRange, const CefRange& selectionRange) {
    cefstandin::KeyCall call = callOf("ImeSetComposition", this);
    call.text = text.ToString16();
    call.underlines = underlines;
    call.replacementRange = replacementRange;
    call.selectionRange = selectionRange;
    record(std::move(call));
}

void CefBrowserHost::ImeCommitText(const CefString& text, const CefRange& replacementRange, int relativeCursorPos) {
    cefstandin::KeyCall call = callOf("ImeCommitText", this);
    call.text = text.ToString16();
    call.replacementRange = replacementRange;
    call.relativeCursorPos = relativeCursorPos;
    record(std::move(call));
}

void CefBrowserHost::ImeFinishComposingText(bool keepSelection) {
    cefstandin::KeyCall call = callOf("ImeFinishComposingText", this);
    call.keepSelection = keepSelection;
    record(std::move(call));
}

void CefBrowserHost::ImeCancelComposition() { record(callOf("ImeCancelComposition", this)); }

namespace cefstandin {

std::vector<KeyCall> keyCalls() {
    KeyJournal& j = journal();
    std::lock_guard lock(j.mutex);
    return j.calls;
}

void clearKeyCalls() {
    KeyJournal& j = journal();
    std::lock_guard lock(j.mutex);
    j.calls.clear();
}

PreKeyAnswer offerPreKeyEvent(CefRefPtr<CefKeyboardHandler> handler, CefRefPtr<CefBrowser> browser,
                              const CefKeyEvent& event) {
    PreKeyAnswer answer;
    if (handler) answer.handled = handler->OnPreKeyEvent(browser, event, nullptr, &answer.isKeyboardShortcut);
    return answer;
}

}  // namespace cefstandin
