#include <cef/CefProcessMessage.h>

#include <map>
#include <mutex>
#include <utility>

namespace {

struct Sent {
    std::mutex mutex;
    std::vector<cefstandin::SentProcessMessage> messages;
    std::map<int, cefstandin::RendererReceiver> renderers;
};

Sent& sent() {
    static Sent* const s = new Sent;  // threads may still call at exit
    return *s;
}

}  // namespace

CefRefPtr<CefProcessMessage> CefProcessMessage::Create(const CefString& name) {
    return new CefProcessMessage(name.ToString(), CefListValue::Create());
}

CefRefPtr<CefProcessMessage> CefProcessMessage::Copy() const {
    return new CefProcessMessage(mName, mArguments->Copy());
}

bool CefClient::OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, cef_process_id_t,
                                         CefRefPtr<CefProcessMessage>) {
    return false;
}

void CefFrame::SendProcessMessage(cef_process_id_t targetProcess, CefRefPtr<CefProcessMessage> message) {
    if (!message) return;
    CefRefPtr<CefBrowser> browser = GetBrowser();
    cefstandin::SentProcessMessage record;
    record.browser = browser ? browser->GetIdentifier() : 0;
    record.target = targetProcess;
    record.name = message->GetName().ToString();
    record.arguments = message->GetArgumentList()->Copy();
    cefstandin::RendererReceiver renderer;
    {
        Sent& s = sent();
        std::lock_guard lock(s.mutex);
        s.messages.push_back(std::move(record));
        const auto it = s.renderers.find(browser ? browser->GetIdentifier() : 0);
        if (targetProcess == PID_RENDERER && it != s.renderers.end()) renderer = it->second;
    }
    // Unlocked: the renderer may answer with a message of its own.
    if (renderer) renderer(message->Copy());
}

namespace cefstandin {

std::vector<SentProcessMessage> sentProcessMessages() {
    Sent& s = sent();
    std::lock_guard lock(s.mutex);
    return s.messages;
}

void clearSentProcessMessages() {
    Sent& s = sent();
    std::lock_guard lock(s.mutex);
    s.messages.clear();
}

void setRendererReceiver(CefRefPtr<CefBrowser> browser, RendererReceiver receiver) {
    if (!browser) return;
    Sent& s = sent();
    std::lock_guard lock(s.mutex);
    if (receiver) {
        s.renderers[browser->GetIdentifier()] = std::move(receiver);
    } else {
        s.renderers.erase(browser->GetIdentifier());
    }
}

bool deliverProcessMessage(CefRefPtr<CefClient> client, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                           CefRefPtr<CefProcessMessage> message, std::function<void(bool)> done) {
    if (!client) return false;
    postUiTask([=] {
        const bool handled = client->OnProcessMessageReceived(browser, frame, PID_RENDERER, message);
        if (done) done(handled);
    });
    return true;
}

}  // namespace cefstandin
