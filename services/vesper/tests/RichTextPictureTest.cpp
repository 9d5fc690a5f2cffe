/*
 * Loads a QML scene under a virtual X server, draws it once, saves the picture and compares one
 * pixel of the colour strip with the colour TextColor gives for it. The text is checked through
 * its properties and not by its pixels, since glyph shapes depend on the fonts installed.
 */
#include "VesperTestSupport.h"

#include <vel/vesper/QmlRegistration.h>
#include <vel/vesper/TextColor.h>

#include <quarn/test/QtEvents.h>
#include <quarn/test/Xvfb.h>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QUrl>

#include <gtest/gtest.h>

#include <string>

namespace {

using vel::vesper::TextColor;
using vespertest::VesperTest;

// These repeat the Row's x and y and the Rectangle's width from the scene below; change them
// together, or the sampled pixel falls on another swatch.
constexpr int kSwatchWidth = 6;
constexpr int kStripX = 10;
constexpr int kStripY = 120;

// A sentence with a resting and a hovered link in the primary family, over the strip of every
// text colour.
constexpr const char kScene[] = R"(
import QtQuick 2.15
import Vesper 1.0
import ParsedRichText 1.0
Rectangle {
    width: 760; height: 200; color: "white"
    ParsedRichText {
        id: rich
        classes: ({ body: { "font-family": VesperContext.tokens.textFamilyPrimary, "font-size": "28px" } })
        hoveredLink: "hover"
        inputText: '<span class="body">Read the <TextLink link="docs">design notes</TextLink>, or ' +
                   '<TextLink link="hover">hover here</TextLink>.</span>'
    }
    Text { objectName: "text"; x: 10; y: 10; textFormat: Text.RichText; text: rich.outputText }
    Row {
        x: 10; y: 120
        Repeater {
            model: TextColor.tokenValues
            Rectangle { width: 6; height: 60; color: modelData }
        }
    }
}
)";

TEST_F(VesperTest, RichTextAndTextColoursDrawnUnderXvfb) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(vespertest::kQmlLoaderThread);
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On);
    // Must come before setSource, as the scene imports the modules registered here.
    ASSERT_TRUE(vel::vesper_qt::init());
    // One thread renders: the grab below draws the frame it returns.
    qputenv("QSG_RENDER_LOOP", "basic");

    Quarn::Test::TempDir dir("quarn-vesper-scene");
    Quarn::Test::WriteFile(dir / "Scene.qml", kScene);
    // Created after the render loop is chosen above, since Qt Quick reads that variable when it
    // sets up its loop. A local file loads at once, so the status can be checked directly.
    QQuickView view;
    view.setSource(QUrl::fromLocalFile(QString::fromStdString(dir / "Scene.qml")));
    ASSERT_EQ(view.status(), QQuickView::Ready);
    ASSERT_NE(view.rootObject(), nullptr);
    view.show();
    ASSERT_TRUE(Quarn::Test::PumpQtEventsUntil([&] { return view.isExposed(); }));

    auto* text = view.rootObject()->findChild<QQuickItem*>("text");
    ASSERT_NE(text, nullptr);
    // The underline belongs to the hovered link; the resting one has "text-decoration:none;".
    EXPECT_NE(text->property("text").toString().indexOf("text-decoration:underline;"), -1);
    EXPECT_GT(text->width(), 100);

    const QImage picture = view.grabWindow();
    ASSERT_FALSE(picture.isNull());
    ASSERT_TRUE(QDir().mkpath(QStringLiteral(QUARN_PICTURE_DIR)));
    const QString path = QStringLiteral(QUARN_PICTURE_DIR "/rich-text-and-text-colours.png");
    EXPECT_TRUE(picture.save(path)) << path.toStdString();

    const TextColor colours;
    // The enum value is used as an index into tokenValues, the same list the Repeater draws from
    // left to right.
    const int value = TextColor::BRANDPRIMARY500;
    // An index past the end gives an empty string and so an invalid colour, which the next check
    // stops on.
    const QColor expected(colours.property("tokenValues").toStringList().value(value));
    ASSERT_TRUE(expected.isValid());
    // Samples the middle of the swatch, away from its edges. For value 8 that would be x = 10 + 8
    // * 6 + 3 = 61, at y = 150, halfway down the 60 pixel strip.
    const QColor drawn = picture.pixelColor(kStripX + value * kSwatchWidth + kSwatchWidth / 2, kStripY + 30);
    EXPECT_EQ(drawn.name(), expected.name());
}

}  // namespace
