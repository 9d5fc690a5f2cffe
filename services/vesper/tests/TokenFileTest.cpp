/*
 * Puts different token files under the Vesper context and checks the token sets, the colour list
 * and the log that result. Most tests build a TokenFileVariant, which exchanges the resource
 * collection and remakes the context, and call VesperContext::instance() only afterwards, because
 * the earlier context has been deleted by then. The variant must outlive each use of that
 * reference, as its destructor deletes the context again. The last test has no variant and holds
 * the design system's own collection to what the code expects of it.
 */
#include "VesperTestSupport.h"

#include <vel/vesper/TextColor.h>
#include <vel/vesper/VesperContext.h>

#include <quarn/test/QtMessages.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace vel::vesper;
using Quarn::Test::QtMessageCapture;
using vespertest::TokenFileVariant;
using vespertest::VesperTest;

constexpr const char kFailedToRead[] = "VesperContext: Failed to read token file";

// A temporary TextColor is made for each call, so calls on either side of a swap can give
// different lists. The property is read by name through the meta-object.
QStringList tokenValues() { return TextColor().property("tokenValues").toStringList(); }

TEST_F(VesperTest, SectionsAreReadApartAndOnlyTheDefaultFamiliesRewritten) {
    // Taken before the variant exists, while the own collection is still in place, to have an
    // undisturbed list for the comparison at the end.
    const QStringList own = tokenValues();

    // The design system's file with: no "tv", a "desktop" token that the default set holds
    // too, no "textFamilyData", a number as a family, sections that are no objects, no
    // "colorSystemWarning0".
    QJsonObject file = vespertest::projectTokenFile();
    QJsonObject defaults = file.value("defaultTokens").toObject();
    // Guards the input: the desktop set below gets 16, and finding 12 in the default set later
    // proves the two are kept apart only if 12 was there to begin with.
    ASSERT_EQ(defaults.value("spacingMd").toDouble(), 12);
    defaults.remove("textFamilyData");
    defaults.remove("colorSystemWarning0");
    defaults["textFamilySecondary"] = 12;
    file["defaultTokens"] = defaults;
    file.remove("tv");
    file["desktop"] = QJsonObject{{"spacingMd", 16}, {"textFamilyPrimary", "Breakpoint Sans"}};
    // An array and a string are valid JSON but no objects, so both sections must read as empty
    // sets, just like the removed "tv".
    file["desktopSmall"] = QJsonArray{1, 2};
    file["desktopLarge"] = "large";

    // Capturing starts before the variant, whose constructor makes the new context; a failed read
    // would be logged there.
    QtMessageCapture log;
    const TokenFileVariant variant(QJsonDocument(file).toJson(), false);
    ASSERT_TRUE(variant.ok());
    const VesperContext& context = *VesperContext::instance();

    EXPECT_TRUE(context.tokensTv().isEmpty());
    EXPECT_TRUE(context.tokensDesktopSmall().isEmpty());
    EXPECT_TRUE(context.tokensDesktopLarge().isEmpty());
    // The breakpoint section left untouched must come through whole beside its malformed
    // neighbours.
    EXPECT_EQ(context.tokensDesktopMedium(), file.value("desktopMedium").toObject().toVariantMap());

    // Each set is its section alone; a breakpoint keeps its family as written.
    const QVariantMap desktop = context.tokensDesktop();
    // Two entries are exactly the two written above; merging in the default set would give more.
    EXPECT_EQ(desktop.size(), 2);
    EXPECT_EQ(desktop.value("spacingMd").toDouble(), 16);
    EXPECT_EQ(desktop.value("textFamilyPrimary").toString(), "Breakpoint Sans");
    const QVariantMap tokens = context.tokens();
    EXPECT_EQ(tokens.value("spacingMd").toDouble(), 12);

    // A family the file lacks is treated as an empty name, so the entry exists and starts with ''
    // before the fallbacks. The number 12 likewise becomes the quoted name '12'.
    EXPECT_EQ(tokens.value("textFamilyData").toString(), fontFamilyWithFallbacks(""));
    EXPECT_TRUE(tokens.value("textFamilyData").toString().startsWith("'', 'Microsoft YaHei'"));
    EXPECT_EQ(tokens.value("textFamilySecondary").toString(), fontFamilyWithFallbacks("12"));
    EXPECT_TRUE(tokens.value("textFamilySecondary").toString().startsWith("'12', "));
    EXPECT_EQ(tokens.value("textFamilyPrimary").toString(), fontFamilyWithFallbacks("DejaVu Sans"));

    // The colour the set lacks is empty; the others stay.
    const QStringList values = tokenValues();
    ASSERT_EQ(values.size(), 118);
    // The removed "colorSystemWarning0" is the last of the 118 names, index 117. A missing token
    // keeps its place as an empty string, so the 117 values before it do not shift.
    EXPECT_EQ(values[117], "");
    EXPECT_EQ(values.mid(0, 117), own.mid(0, 117));
    EXPECT_EQ(log.count(kFailedToRead), 0u);
}

TEST_F(VesperTest, QmlSeesAMissingSectionAsAnEmptyObject) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(vespertest::kQmlLoaderThread);
    QJsonObject file = vespertest::projectTokenFile();
    file.remove("tv");
    file["desktop"] = QJsonObject{{"spacingMd", 16}};
    const TokenFileVariant variant(QJsonDocument(file).toJson(), false);
    ASSERT_TRUE(variant.ok());
    QQmlEngine engine;
    // The bindings run while the document is created. Were the missing section undefined in QML,
    // tvType would read "undefined" and Object.keys() would throw; an empty object gives "object"
    // and 0 keys.
    const std::unique_ptr<QObject> document(vespertest::createDocument(engine, R"(
        property string tvType: typeof VesperContext.tokensTv
        property int tvKeys: Object.keys(VesperContext.tokensTv).length
        property real desktopSpacing: VesperContext.tokensDesktop.spacingMd
    )"));
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->property("tvType").toString(), "object");
    EXPECT_EQ(document->property("tvKeys").toInt(), 0);
    EXPECT_EQ(document->property("desktopSpacing").toDouble(), 16);
}

TEST_F(VesperTest, TextThatIsNoJsonObjectGivesEmptySetsButTheThreeFamilies) {
    // An object cut off midway, an array around an object, no bytes at all and a bare number: none
    // of them yields a top-level object.
    for (const char* text : {"{ \"defaultTokens\": { \"colorNeutral0\": ", "[{\"defaultTokens\": {}}]", "", "7"}) {
        SCOPED_TRACE(text);
        QtMessageCapture log;
        // Lives for one pass, so the own collection is back before the next text is swapped in.
        const TokenFileVariant variant(QByteArray(text), false);
        ASSERT_TRUE(variant.ok());
        const VesperContext& context = *VesperContext::instance();
        const QString empty = fontFamilyWithFallbacks("");
        // The whole map is compared, so nothing may stand beside the three families. They appear
        // because the rewriting also runs over an empty default set.
        EXPECT_EQ(
                context.tokens(),
                (QVariantMap{{"textFamilyPrimary", empty}, {"textFamilySecondary", empty}, {"textFamilyData", empty}}));
        for (const QVariantMap& set : {context.tokensDesktopSmall(), context.tokensDesktopMedium(),
                                       context.tokensDesktopLarge(), context.tokensTv(), context.tokensDesktop()}) {
            EXPECT_TRUE(set.isEmpty());
        }
        // The warning is for a file that cannot be opened; this one opens, and its contents are
        // passed over silently.
        EXPECT_EQ(log.messages().size(), 0u);
    }
}

TEST_F(VesperTest, MissingTokenFileWarnsOnceAndStillAddsTheFonts) {
    VesperContext::instance();
    // The context must exist by now. Otherwise the variant's constructor would first make one over
    // the own collection, and its eight faces would count as added too, giving 16 instead of 8.
    const std::vector<QStringList> before = vespertest::applicationFonts();
    QtMessageCapture log;
    const TokenFileVariant variant(std::nullopt, true);
    ASSERT_TRUE(variant.ok());
    const VesperContext& context = *VesperContext::instance();

    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].type, QtWarningMsg);
    EXPECT_EQ(log.messages()[0].category, "default");
    EXPECT_EQ(log.messages()[0].text, kFailedToRead);
    // Unlike a file that opens but holds no object, a missing file leaves out even the three
    // families.
    EXPECT_TRUE(context.tokens().isEmpty());
    EXPECT_TRUE(context.tokensDesktop().isEmpty());

    // The eight faces went into the font database in their order.
    const std::vector<QStringList> after = vespertest::applicationFonts();
    QStringList added;
    for (size_t id = 0; id < after.size(); ++id) {
        // An id is new when it was empty before and holds families now. Ids rise as fonts are
        // added, so walking them upwards keeps the order of adding.
        if (before[id].isEmpty() && !after[id].isEmpty()) added += after[id];
    }
    EXPECT_EQ(added, (QStringList{"DejaVu Sans", "DejaVu Sans", "DejaVu Serif", "DejaVu Serif", "DejaVu Serif",
                                  "DejaVu Serif", "DejaVu Sans Mono", "DejaVu Sans Mono"}));

    // Over an empty set every colour is empty and the names are whole.
    TextColor colors;
    const QStringList values = colors.property("tokenValues").toStringList();
    EXPECT_EQ(values.size(), 118);
    // A null QString equals an empty one, so this counts every empty value.
    EXPECT_EQ(values.count(QString()), 118);
    EXPECT_EQ(colors.property("names").toStringList().size(), 118);
}

TEST_F(VesperTest, TheOwnCollectionGivesEveryTokenTheCodeReads) {
    vespertest::remakeContext();
    // Capturing begins after the old context is dropped and before the next instance() builds one,
    // so a failed read would show here.
    QtMessageCapture log;
    const VesperContext& context = *VesperContext::instance();
    EXPECT_EQ(log.messages().size(), 0u);
    const QVariantMap tokens = context.tokens();
    for (const char* name : {"colorNeutral200", "colorNeutral300", "colorBrandPrimary200", "colorBrandPrimary300",
                             "colorBrandPrimary500", "colorBrandPrimary700"}) {
        // An absent name gives an invalid variant whose text is empty, so a missing token fails
        // this check as well as a malformed one.
        EXPECT_TRUE(tokens.value(name).toString().startsWith('#')) << name;
    }
    // Triples that stand between "rgba(" and the alpha.
    for (const char* name : {"textColorRgbLight", "textColorRgbDark"}) {
        const QStringList parts = tokens.value(name).toString().split(',');
        ASSERT_EQ(parts.size(), 3) << name;
        for (const QString& part : parts) {
            // toInt() returns 0 for text that is no number, and 0 lies inside the range; the flag
            // keeps such a part from passing.
            bool number = false;
            const int value = part.trimmed().toInt(&number);
            EXPECT_TRUE(number && value >= 0 && value <= 255) << name;
        }
    }
    EXPECT_EQ(tokens.value("textFamilyData").toString(), fontFamilyWithFallbacks("DejaVu Sans Mono"));
    for (const QVariantMap& set : {context.tokensDesktopSmall(), context.tokensDesktopMedium(),
                                   context.tokensDesktopLarge(), context.tokensTv(), context.tokensDesktop()}) {
        EXPECT_FALSE(set.isEmpty());
    }
}

}  // namespace
