#include <vel/services/cefUtils/CefApplication.h>
#include <vel/services/cefUtils/ContextMenuHandler.h>

#include <cef/CefContextMenu.h>

#include <gtest/gtest.h>

namespace {

using vel::services::cefUtils::ContextMenuHandler;

// The browser's defaults only.
class DefaultMenuHandler : public CefContextMenuHandler {
    IMPLEMENT_REFCOUNTING(DefaultMenuHandler);
};

CefRefPtr<CefMenuModel> fiveItems() {
    CefRefPtr<CefMenuModel> model = CefMenuModel::CreateMenuModel();
    model->AddItem(100, "Back");
    model->AddItem(101, "Reload");
    model->AddSeparator();
    model->AddItem(110, "Cut");
    model->AddItem(111, "Paste");
    return model;
}

TEST(ContextMenuHandler, NoMenuWhateverWasClicked) {
    // The browser's own handler keeps the menu, so an empty one is the handler's doing.
    const auto kept = cefstandin::rightClick(new DefaultMenuHandler, fiveItems());
    EXPECT_EQ(kept.itemsLeft, 5u);
    EXPECT_TRUE(kept.shownByBrowser);

    CefRefPtr<ContextMenuHandler> handler = new ContextMenuHandler;
    for (int flags : {int{CM_TYPEFLAG_PAGE}, CM_TYPEFLAG_PAGE | CM_TYPEFLAG_LINK, int{CM_TYPEFLAG_MEDIA},
                      CM_TYPEFLAG_PAGE | CM_TYPEFLAG_SELECTION, CM_TYPEFLAG_PAGE | CM_TYPEFLAG_EDITABLE}) {
        CefRefPtr<CefMenuModel> model = fiveItems();
        const auto outcome = cefstandin::rightClick(handler.get(), model, {10, 20, flags, "https://link.test/"});
        EXPECT_EQ(outcome.itemsLeft, 0u) << flags;
        EXPECT_EQ(model->GetCount(), 0u) << flags;
        EXPECT_FALSE(outcome.shownByBrowser) << flags;
    }
    EXPECT_FALSE(handler->OnContextMenuCommand(nullptr, nullptr, nullptr, 110, EVENTFLAG_NONE));
}

TEST(CefApplication, ChecksSucceedWithoutAnApplicationClass) {
    EXPECT_TRUE(vel::services::cefUtils::installCefApplication().isOk());
    EXPECT_TRUE(vel::services::cefUtils::verifyCefPlatform().isOk());
}

}  // namespace
