#include <cef/CefContextMenu.h>

#include <utility>

namespace {

class ClickParams : public CefContextMenuParams {
public:
    explicit ClickParams(cefstandin::RightClick click) : mClick(std::move(click)) {}

    int GetXCoord() override { return mClick.x; }
    int GetYCoord() override { return mClick.y; }
    int GetTypeFlags() override { return mClick.typeFlags; }
    CefString GetLinkUrl() override { return mClick.linkUrl; }
    bool IsEditable() override { return (mClick.typeFlags & CM_TYPEFLAG_EDITABLE) != 0; }

private:
    const cefstandin::RightClick mClick;
    IMPLEMENT_REFCOUNTING(ClickParams);
};

}  // namespace

CefRefPtr<CefContextMenuHandler> CefClient::GetContextMenuHandler() { return nullptr; }

CefRefPtr<CefMenuModel> CefMenuModel::CreateMenuModel() { return new CefMenuModel; }

bool CefMenuModel::Clear() {
    mItems.clear();
    return true;
}

bool CefMenuModel::AddItem(int commandId, const CefString& label) {
    mItems.push_back({commandId, label.ToString()});
    return true;
}

bool CefMenuModel::AddSeparator() {
    mItems.push_back({-1, {}});
    return true;
}

int CefMenuModel::GetCommandIdAt(size_t index) { return index < mItems.size() ? mItems[index].commandId : -1; }

CefString CefMenuModel::GetLabelAt(size_t index) {
    return index < mItems.size() ? CefString(mItems[index].label) : CefString();
}

namespace cefstandin {

ContextMenuOutcome rightClick(CefRefPtr<CefContextMenuHandler> handler, CefRefPtr<CefMenuModel> model,
                              const RightClick& click) {
    ContextMenuOutcome outcome;
    if (!model) return outcome;
    CefRefPtr<CefContextMenuParams> params = new ClickParams(click);
    if (handler) handler->OnBeforeContextMenu(nullptr, nullptr, params, model);
    outcome.itemsLeft = model->GetCount();
    if (outcome.itemsLeft > 0) {
        const bool ownMenu = handler && handler->RunContextMenu(nullptr, nullptr, params, model, nullptr);
        outcome.shownByBrowser = !ownMenu;
    }
    if (handler) handler->OnContextMenuDismissed(nullptr, nullptr);
    return outcome;
}

}  // namespace cefstandin
