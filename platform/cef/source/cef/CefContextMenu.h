#pragma once

// The context menu a right click offers: its model, what was clicked, the handler that may change
// or replace the menu, and a test control that right-clicks.

#include <cef/Cef.h>
#include <cef/CefBrowser.h>

#include <string>
#include <vector>

enum cef_context_menu_type_flags_t {
    CM_TYPEFLAG_NONE = 0,
    CM_TYPEFLAG_PAGE = 1 << 0,
    CM_TYPEFLAG_FRAME = 1 << 1,
    CM_TYPEFLAG_LINK = 1 << 2,
    CM_TYPEFLAG_MEDIA = 1 << 3,
    CM_TYPEFLAG_SELECTION = 1 << 4,
    CM_TYPEFLAG_EDITABLE = 1 << 5,
};

enum cef_quick_menu_edit_state_flags_t {
    QM_EDITFLAG_NONE = 0,
    QM_EDITFLAG_CAN_ELLIPSIS = 1 << 0,
    QM_EDITFLAG_CAN_CUT = 1 << 1,
    QM_EDITFLAG_CAN_COPY = 1 << 2,
    QM_EDITFLAG_CAN_PASTE = 1 << 3,
};

struct CefPoint {
    int x = 0;
    int y = 0;
};

struct CefSize {
    int width = 0;
    int height = 0;
};

// The items of one menu, in order. Used on the UI thread.
class CefMenuModel : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefMenuModel> CreateMenuModel();

    bool Clear();
    size_t GetCount() { return mItems.size(); }
    bool AddItem(int commandId, const CefString& label);
    bool AddSeparator();
    // -1 and an empty label past the end; a separator's command id is -1.
    int GetCommandIdAt(size_t index);
    CefString GetLabelAt(size_t index);

private:
    struct Item {
        int commandId;
        std::string label;
    };
    std::vector<Item> mItems;
    IMPLEMENT_REFCOUNTING(CefMenuModel);
};

// What was clicked.
class CefContextMenuParams : public virtual CefBaseRefCounted {
public:
    virtual int GetXCoord() = 0;
    virtual int GetYCoord() = 0;
    // cef_context_menu_type_flags_t bits.
    virtual int GetTypeFlags() = 0;
    virtual CefString GetLinkUrl() = 0;
    virtual bool IsEditable() = 0;
};

class CefRunContextMenuCallback : public virtual CefBaseRefCounted {
public:
    virtual void Continue(int commandId, cef_event_flags_t eventFlags) = 0;
    virtual void Cancel() = 0;
};

class CefRunQuickMenuCallback : public virtual CefBaseRefCounted {
public:
    virtual void Continue(int commandId, cef_event_flags_t eventFlags) = 0;
    virtual void Cancel() = 0;
};

// On the UI thread. The defaults keep the browser's own menu.
class CefContextMenuHandler : public virtual CefBaseRefCounted {
public:
    // May change the model; an empty model shows no menu.
    virtual void OnBeforeContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                     CefRefPtr<CefContextMenuParams> params, CefRefPtr<CefMenuModel> model) {
        (void)browser, (void)frame, (void)params, (void)model;
    }
    // True when the handler shows the menu itself.
    virtual bool RunContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                CefRefPtr<CefContextMenuParams> params, CefRefPtr<CefMenuModel> model,
                                CefRefPtr<CefRunContextMenuCallback> callback) {
        (void)browser, (void)frame, (void)params, (void)model, (void)callback;
        return false;
    }
    // True when the handler carried the command out; false lets the browser do it.
    virtual bool OnContextMenuCommand(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                      CefRefPtr<CefContextMenuParams> params, int commandId,
                                      cef_event_flags_t eventFlags) {
        (void)browser, (void)frame, (void)params, (void)commandId, (void)eventFlags;
        return false;
    }
    virtual void OnContextMenuDismissed(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) {
        (void)browser, (void)frame;
    }
    virtual bool RunQuickMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefPoint& location,
                              const CefSize& size, cef_quick_menu_edit_state_flags_t editStateFlags,
                              CefRefPtr<CefRunQuickMenuCallback> callback) {
        (void)browser, (void)frame, (void)location, (void)size, (void)editStateFlags, (void)callback;
        return false;
    }
    virtual bool OnQuickMenuCommand(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int commandId,
                                    cef_event_flags_t eventFlags) {
        (void)browser, (void)frame, (void)commandId, (void)eventFlags;
        return false;
    }
    virtual void OnQuickMenuDismissed(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame) {
        (void)browser, (void)frame;
    }
};

namespace cefstandin {

struct RightClick {
    int x = 0;
    int y = 0;
    int typeFlags = CM_TYPEFLAG_PAGE;
    std::string linkUrl;
};

struct ContextMenuOutcome {
    // The items left in the model after OnBeforeContextMenu.
    size_t itemsLeft = 0;
    // The browser would show its own menu: items are left and RunContextMenu returned false.
    bool shownByBrowser = false;
};

// A right click as the browser handles it, on the calling thread: OnBeforeContextMenu with the
// model, then RunContextMenu while items are left, then OnContextMenuDismissed.
ContextMenuOutcome rightClick(CefRefPtr<CefContextMenuHandler> handler, CefRefPtr<CefMenuModel> model,
                              const RightClick& click = {});

}  // namespace cefstandin
