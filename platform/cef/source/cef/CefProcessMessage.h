#pragma once

// Messages between the browser process and a page's renderer: a name and a list of values. A
// frame sends one to its renderer (journalled here); the renderer's messages reach the browser's
// client on the UI thread (cefstandin::deliverProcessMessage).

#include <cef/Cef.h>
#include <cef/CefBrowser.h>
#include <cef/CefValues.h>

#include <functional>
#include <string>
#include <vector>

enum cef_process_id_t : int { PID_BROWSER = 0, PID_RENDERER = 1 };
using CefProcessId = cef_process_id_t;

class CefProcessMessage : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefProcessMessage> Create(const CefString& name);

    bool IsValid() const { return true; }
    CefString GetName() const { return mName; }
    // The message's own list: changes to it are sent.
    CefRefPtr<CefListValue> GetArgumentList() const { return mArguments; }
    CefRefPtr<CefProcessMessage> Copy() const;

private:
    CefProcessMessage(std::string name, CefRefPtr<CefListValue> arguments)
        : mName(std::move(name)), mArguments(std::move(arguments)) {}

    const std::string mName;
    const CefRefPtr<CefListValue> mArguments;
    IMPLEMENT_REFCOUNTING(CefProcessMessage);
};

namespace cefstandin {

struct SentProcessMessage {
    int browser = 0;  // 0: a frame of no browser
    CefProcessId target = PID_RENDERER;
    std::string name;
    CefRefPtr<CefListValue> arguments;  // a copy, as sent
};
std::vector<SentProcessMessage> sentProcessMessages();
void clearSentProcessMessages();

// The renderer of the browser's frames: gets a copy of every message a frame of that browser
// sends to PID_RENDERER, on the sending thread, after it was journalled. Null detaches it.
using RendererReceiver = std::function<void(CefRefPtr<CefProcessMessage>)>;
void setRendererReceiver(CefRefPtr<CefBrowser> browser, RendererReceiver receiver);

// The renderer of the browser's frame sends a message: client's OnProcessMessageReceived runs on
// the UI thread at the next loop work and its answer reaches done there. False for a null client.
bool deliverProcessMessage(CefRefPtr<CefClient> client, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                           CefRefPtr<CefProcessMessage> message, std::function<void(bool)> done = {});

}  // namespace cefstandin
