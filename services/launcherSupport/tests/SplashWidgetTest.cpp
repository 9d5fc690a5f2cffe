// The widget on a real display: each test reruns itself under xvfb-run on a full-HD screen.
#include "SplashTestSupport.h"

#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/launcherSupport/SplashWidget.h>

#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vel::services::launcherSupport::SplashWidget;

// Takes the place of the desktop's URL opener, so a followed link is recorded and no browser
// starts. Qt calls the slot by its name, "handle", which is why the class needs Q_OBJECT and the
// moc include at the end.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    void handle(const QUrl& url) { urls.push_back(url); }
};

QImage filled(QSize size, QColor colour) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// Drops the alpha byte, so that only the colour is compared. The rgb() helper does the same to the
// expected value.
QRgb rgbAt(const QImage& image, QPoint point) { return image.pixel(point) & 0xFFFFFF; }
QRgb rgb(int r, int g, int b) { return qRgb(r, g, b) & 0xFFFFFF; }

void savePicture(const QImage& image, const char* name) {
    QDir().mkpath(QUARN_PICTURE_DIR);
    image.save(QString(QUARN_PICTURE_DIR) + "/" + name);
}

// One link in the body makes it the first focus item, 0, and moves the two buttons to 1 and 2.
const QString kOneLinkBody = QStringLiteral("Read <a href=\"https://example.test/help\">the help</a> first.");

// Holds what the button actions record. A test that uses twoButtons() has to set current before a
// press, since the actions ask that widget whether its panel is still up.
class SplashWidgetUnderXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        // The first process only starts the rerun and needs no display, so the application object
        // is made just in the copy that runs under Xvfb.
        if (Quarn::Test::InRerun()) splashtest::application();
    }

    // A shown widget with its first frame painted.
    void show(SplashWidget& widget) {
        widget.setShown(true);
        // Pixels can be read from the X server only once the window is really exposed there;
        // repaint() then paints at once instead of waiting for the event loop.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
        widget.repaint();
    }

    // Each action notes its name and the state of the panel at that moment, which tells whether
    // the panel was cleared before or after the action.
    std::vector<SplashWidget::Button> twoButtons() {
        return {{"Retry", [this] { ran.push_back("retry"), panelShownWhenRun = current->isErrorShown(); }, {}},
                {"Quit", [this] { ran.push_back("quit"), panelShownWhenRun = current->isErrorShown(); }, {}}};
    }

    std::vector<std::string> ran;
    bool panelShownWhenRun = true;
    SplashWidget* current = nullptr;
};

TEST_F(SplashWidgetUnderXvfb, PaintsArtworkPanelButtonsAndProgress) {
    SPLASH_UNDER_XVFB();
    SplashWidget widget;
    current = &widget;
    widget.setOptions(true, false, false, 0, false);
    widget.setImages(filled({1920, 1080}, QColor(0, 90, 40)), filled({400, 100}, QColor(200, 200, 0)), QImage());
    widget.setStatusText("Downloading");
    widget.setProgress(0.5f);
    show(widget);
    // The exact comparison works because the animation ends by snapping to its target. The timer
    // behind it needs the events pumped.
    ASSERT_TRUE(splashtest::pumpUntil([&] { return widget.shownProgressValue() == 0.5f; }));
    // The logo at 0.75 scale: 300 x 75 at (74, 37); the panel covers it later.
    EXPECT_EQ(rgbAt(widget.grab().toImage(), {74 + 150, 37 + 37}), rgb(200, 200, 0));
    widget.setError("Something went wrong", kOneLinkBody, twoButtons());
    widget.repaint();
    const std::vector<SplashWidget::Button>& buttons = widget.errorButtons();
    ASSERT_EQ(buttons.size(), 2u);
    // A button has no rectangle until it has been painted, so this also proves that the repaint
    // above reached the panel.
    ASSERT_FALSE(buttons[0].rect.isNull());
    ASSERT_EQ(widget.focusedItem(), 1);  // the first button, after the link

    const QImage picture = widget.grab().toImage();
    savePicture(picture, "splash.png");
    ASSERT_EQ(picture.size(), QSize(1920, 1080));
    const QRect first = buttons[0].rect;
    const QRect second = buttons[1].rect;
    EXPECT_LT(first.right(), second.left());
    EXPECT_EQ(first.top(), second.top());  // a row below the body
    EXPECT_GT(first.top(), widget.bodyArea().bottom());
    EXPECT_EQ(rgbAt(picture, {4, first.bottom() + 8}), rgb(24, 11, 9));  // panel
    EXPECT_EQ(rgbAt(picture, {4, 2}), rgb(255, 71, 71));                 // accent strip
    EXPECT_EQ(rgbAt(picture, {first.left() + 4, first.center().y()}), rgb(37, 90, 246));
    EXPECT_EQ(rgbAt(picture, {second.left() + 4, second.center().y()}), rgb(24, 11, 9));
    EXPECT_EQ(rgbAt(picture, {960, 700}), rgb(0, 90, 40));       // artwork
    // Half of 1920 is 960: x = 400 lies in the filled part and x = 1500 on the track.
    EXPECT_EQ(rgbAt(picture, {400, 1075}), rgb(255, 255, 255));  // fill, left of 960
    EXPECT_EQ(rgbAt(picture, {1500, 1075}), rgb(98, 98, 111));   // track

    // The X server shows the same.
    const QImage root = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    savePicture(root, "root.png");
    EXPECT_EQ(rgbAt(root, {4, 2}), rgb(255, 71, 71));
    EXPECT_EQ(rgbAt(root, {first.left() + 4, first.center().y()}), rgb(37, 90, 246));

    // Hovering the second button lightens it.
    splashtest::moveTo(widget, second.center());
    EXPECT_EQ(widget.hoveredButton(), 1);
    widget.repaint();
    EXPECT_EQ(rgbAt(widget.grab().toImage(), {second.left() + 4, second.center().y()}), rgb(58, 47, 45));
    // Leaving the button has to reset the hover index to -1, not keep the last one.
    splashtest::moveTo(widget, {4, 1000});
    EXPECT_EQ(widget.hoveredButton(), -1);

    // Above 1 is a full bar; a lower value shows at once.
    widget.setProgress(1.5f);
    ASSERT_TRUE(splashtest::pumpUntil([&] { return widget.shownProgressValue() == 1.0f; }));
    EXPECT_EQ(rgbAt(widget.grab().toImage(), {1916, 1075}), rgb(255, 255, 255));
    // A rise is animated but a fall is not, so no pumping is needed here. 0.2 * 1920 = 384 puts x
    // = 300 on the fill and x = 960 on the track.
    widget.setProgress(0.2f);
    widget.repaint();
    EXPECT_EQ(widget.shownProgressValue(), 0.2f);
    EXPECT_EQ(rgbAt(widget.grab().toImage(), {960, 1075}), rgb(98, 98, 111));
    EXPECT_EQ(rgbAt(widget.grab().toImage(), {300, 1075}), rgb(255, 255, 255));
}

TEST_F(SplashWidgetUnderXvfb, KeyboardMovesFocusAndActivates) {
    SPLASH_UNDER_XVFB();
    UrlCatcher catcher;
    // The handler is global to the process, so it is removed again at the end of the test, before
    // the catcher goes out of scope.
    QDesktopServices::setUrlHandler("https", &catcher, "handle");
    SplashWidget widget;
    current = &widget;
    show(widget);
    widget.setError("Title", kOneLinkBody, twoButtons());
    widget.repaint();
    // Focus starts on the first button and not on the link, so that Return answers the dialog
    // right away.
    EXPECT_EQ(widget.focusedItem(), 1);
    // Starting from 1, Tab goes to 2, wraps to the link at 0 and goes on to 1 and 2.
    for (const int expected : {2, 0, 1, 2}) {
        QTest::keyClick(&widget, Qt::Key_Tab);
        EXPECT_EQ(widget.focusedItem(), expected);
    }
    QTest::keyClick(&widget, Qt::Key_Backtab);
    EXPECT_EQ(widget.focusedItem(), 1);
    // The arrow keys walk the same ring as Tab: Left goes back by one, and Down goes forward.
    QTest::keyClick(&widget, Qt::Key_Left);
    EXPECT_EQ(widget.focusedItem(), 0);

    // Return on the link opens it and leaves the panel.
    QTest::keyClick(&widget, Qt::Key_Return);
    ASSERT_EQ(catcher.urls.size(), 1u);
    EXPECT_EQ(catcher.urls[0], QUrl("https://example.test/help"));
    EXPECT_TRUE(widget.isErrorShown());
    EXPECT_TRUE(ran.empty());

    // Return on a button clears the panel before its action runs.
    QTest::keyClick(&widget, Qt::Key_Down);
    QTest::keyClick(&widget, Qt::Key_Down);
    QTest::keyClick(&widget, Qt::Key_Enter);
    EXPECT_EQ(ran, std::vector<std::string>{"quit"});
    // The value starts as true, so a false here can come only from the action having run with the
    // panel already gone.
    EXPECT_FALSE(panelShownWhenRun);
    EXPECT_FALSE(widget.isErrorShown());
    QDesktopServices::unsetUrlHandler("https");
}

TEST_F(SplashWidgetUnderXvfb, LinksOtherThanWebLinksAreNotOpened) {
    SPLASH_UNDER_XVFB();
    vel::foundation::testing::RecordingServices services;
    UrlCatcher catcher;
    // A handler for file links is installed too, so an opened link would be seen in the catcher
    // and the empty list below is real proof.
    QDesktopServices::setUrlHandler("file", &catcher, "handle");
    QDesktopServices::setUrlHandler("https", &catcher, "handle");
    SplashWidget widget;
    show(widget);
    // The capital tag and single quotes check that such a link is still found. With no buttons it
    // is the only focus item and gets index 0.
    widget.setError({}, "See <A HREF='file:///etc/passwd'>this</A>.", {});
    EXPECT_EQ(widget.focusedItem(), 0);
    QTest::keyClick(&widget, Qt::Key_Space);
    EXPECT_TRUE(catcher.urls.empty());
    bool warned = false;
    // The refusal has to be visible in the log together with the link's address.
    for (const auto& line : services.logger.lines()) {
        warned = warned || (line.severity == vel::LogSeverity::WARN &&
                            line.message.find("file:///etc/passwd") != std::string::npos);
    }
    EXPECT_TRUE(warned);
    QDesktopServices::unsetUrlHandler("file");
    QDesktopServices::unsetUrlHandler("https");
}

TEST_F(SplashWidgetUnderXvfb, MouseRunsButtonsAndClearsTheBackdrop) {
    SPLASH_UNDER_XVFB();
    SplashWidget widget;
    // The actions of both buttons read this pointer, so it is set before the first click.
    current = &widget;
    // Not filling: a 800 x 450 artwork in the middle of a dimmed screen.
    widget.setOptions(false, false, false, 0, false);
    widget.setImages(filled({800, 450}, QColor(0, 90, 40)), QImage(), QImage());
    show(widget);
    widget.setError("Title", "Body", twoButtons());
    widget.repaint();
    // The artwork is centred: (1920 - 800) / 2 = 560 and (1080 - 450) / 2 = 315.
    EXPECT_EQ(widget.artworkArea(), QRect(560, 315, 800, 450));
    QTest::mouseClick(&widget, Qt::LeftButton, Qt::NoModifier, widget.errorButtons()[0].rect.center());
    EXPECT_EQ(ran, std::vector<std::string>{"retry"});
    EXPECT_TRUE(panelShownWhenRun);  // the action decides; a click clears nothing itself

    // Through the X server.
    ran.clear();
    const QPoint target = widget.errorButtons()[1].rect.center();
    // xdotool takes the position relative to the given window, so widget coordinates can be passed
    // as they are. The click travels through the server and arrives later as an event, hence the
    // pumping below.
    const auto moved = Quarn::Test::RunCommand({"xdotool", "mousemove", "--window", std::to_string(widget.winId()),
                                                std::to_string(target.x()), std::to_string(target.y()), "click", "1"});
    ASSERT_TRUE(moved.ok()) << moved.err;
    ASSERT_TRUE(splashtest::pumpUntil([&] { return !ran.empty(); }));
    EXPECT_EQ(ran, std::vector<std::string>{"quit"});

    // The clicks left the panel up, and it has to go before the bare backdrop can be measured.
    widget.clearError();
    widget.repaint();
    // The point (100, 100) lies outside the artwork, where only the dimming with an alpha of 160
    // is painted.
    EXPECT_EQ(qAlpha(widget.grab().toImage().pixel(100, 100)), 160);
    // Inside the artwork nothing changes.
    splashtest::pressAt(widget, {600, 400});
    EXPECT_EQ(widget.backdropOpacity(), 160);
    splashtest::pressAt(widget, {100, 100});
    EXPECT_EQ(widget.backdropOpacity(), 0);
    widget.repaint();
    EXPECT_EQ(qAlpha(widget.grab().toImage().pixel(100, 100)), 0);
}

TEST_F(SplashWidgetUnderXvfb, SingleButtonSitsBesideTheBody) {
    SPLASH_UNDER_XVFB();
    SplashWidget widget;
    show(widget);
    widget.setError("Title", "Body", {{"OK", [] {}, {}}});
    widget.repaint();
    const QRect button = widget.errorButtons()[0].rect;
    EXPECT_GT(button.left(), widget.bodyArea().right());
    EXPECT_LE(button.top(), widget.bodyArea().bottom());
    // QRect::right() is left + width - 1, so 1 is added to get the real edge, which stays 24 from
    // the border.
    EXPECT_EQ(button.right() + 1, widget.width() - 24);
    // The text "OK" is short, so the minimum button width applies.
    EXPECT_EQ(button.width(), 90);
}

}  // namespace

#include "SplashWidgetTest.moc"
