/*
 * Loads small QML documents in real engines to pin which types the registration offers, and under
 * which module. The fixture registers first, then load() builds a document and hands back its root
 * object, or null with the engine's message in `errors`. The singletons belong to Vesper, while
 * GlobalKeyState and ParsedRichText come from Vesper.Utilities and ParsedRichText. The last two
 * tests leave the documents behind and ask the engine's singleton instances and the meta-type
 * registry directly.
 */
#include "VesperTestSupport.h"

#include <vel/vesper/KeyHandler.h>
#include <vel/vesper/ParsedRichText.h>
#include <vel/vesper/QmlRegistration.h>
#include <vel/vesper/TextColor.h>
#include <vel/vesper/VesperContext.h>
#include <vel/vesper/VesperContextWrapper.h>

#include <QMetaType>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>
#include <qqml.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace vel::vesper;

// The launch helper registers twice, once in the Qt start-up and once after it.
void registerTwice() {
    // The static makes this run once per process, however many tests call it. The deinit at the
    // end is part of the check: the documents in the tests are loaded after it and must still find
    // their types.
    static const bool registered = [] {
        EXPECT_TRUE(vel::vesper_qt::init());
        EXPECT_TRUE(vel::vesper_qt::init());
        vel::vesper_qt::deinit();
        return true;
    }();
    (void)registered;
}

// Makes sure the types are registered before a test body creates its engine, and keeps the
// messages of the latest load.
class QmlRegistration : public vespertest::VesperTest {
protected:
    void SetUp() override {
        VesperTest::SetUp();
        registerTwice();
    }

    // The document's root object, or null with the component's errors in `errors`.
    std::unique_ptr<QObject> load(QQmlEngine& engine, const QByteArray& document) {
        // The component goes away on return, but the object it made lives on and belongs to the
        // caller. Tests declare the engine before the objects, so the objects are destroyed first.
        QQmlComponent component(&engine);
        component.setData(document, QUrl());
        std::unique_ptr<QObject> object(component.create());
        // Read after create(), so messages from creating the object are included as well as those
        // from compiling. Each load overwrites it, and a load that succeeds leaves it empty.
        errors = component.errorString().toStdString();
        return object;
    }

    // Holds the messages of the last load() alone, so check it before loading another document.
    std::string errors;
};

// The names as QML sees them. Their order is also the order of the `kinds` array below, so an
// index there finds the name to report here.
constexpr const char* kSingletons[] = {
        "VesperContext",
        "IconNames",
        "Size",
        "DividerEmphasis",
        "DividerType",
        "Emphasis",
        "LoaderStrokeCap",
        "ObjectFit",
        "ButtonVariant",
        "IconPlacement",
        "KeyModifiers",
        "Position",
        "TextColor",
        "TextLinkVariant",
        "TextLinkEmphasis",
        "TypographyLetterSpacing",
        "TypographyLineHeight",
        "TypographyMargin",
        "TypographyGradient",
        "AvatarStatus",
        "ModalType",
        "AlertType",
        "BannerType",
        "BannerWidth",
        "BannerState",
        "ModalBackgroundGradientOverlay",
};

TEST_F(QmlRegistration, VesperOffersItsSingletonsAndNoCreatableType) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(vespertest::kQmlLoaderThread);
    QByteArray kinds = "[";
    // Builds "[typeof VesperContext, typeof IconNames, ... ]". A trailing comma adds no element to
    // a JavaScript array, and typeof an unknown name gives "undefined" instead of an error, so a
    // missing singleton shows up as its own entry and does not stop the document.
    for (const char* name : kSingletons) kinds += QByteArray("typeof ") + name + ", ";
    kinds += "]";
    QQmlEngine engine;
    const auto document = load(engine,
                               "import QtQml 2.15\nimport Vesper 1.0\nQtObject {\n"
                               "  property string family: VesperContext.tokens.textFamilyPrimary\n"
                               "  property var ambrel: IconNames.namesMap.AMBREL\n"
                               "  property string ambrelType: typeof IconNames.namesMap.AMBREL\n"
                               "  property int neutral0: TextColor.NEUTRAL0\n"
                               "  property int high: ModalBackgroundGradientOverlay.HIGH\n"
                               "  property var kinds: " +
                                       kinds + "\n}\n");
    ASSERT_TRUE(document) << errors;
    // Compared with the C++ context's own token, so the check does not depend on the font family
    // in use.
    EXPECT_EQ(document->property("family").toString(),
              VesperContext::instance()->tokens().value("textFamilyPrimary").toString());
    EXPECT_EQ(document->property("ambrel").toInt(), 88);
    // toInt above would also accept the string "88"; asking for the type inside QML shows that
    // scripts get a real number.
    EXPECT_EQ(document->property("ambrelType").toString(), "number");
    EXPECT_EQ(document->property("neutral0").toInt(), 8);
    EXPECT_EQ(document->property("high").toInt(), 1);
    const QStringList seen = document->property("kinds").toStringList();
    // Fatal, because the loop below uses each index on kSingletons as well.
    ASSERT_EQ(seen.size(), 26);
    for (int i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], "object") << kSingletons[i];

    // The creatable types live in modules of their own.
    for (const char* type : {"GlobalKeyState", "ParsedRichText"}) {
        EXPECT_FALSE(load(engine, QByteArray("import QtQml 2.15\nimport Vesper 1.0\n") + type + " {}\n"));
        // The message is checked too, as a null object alone could come from some other error in
        // the document.
        EXPECT_NE(errors.find(std::string(type) + " is not a type"), std::string::npos) << errors;
    }
    const auto utilities = load(
            engine,
            "import QtQml 2.15\nimport Vesper.Utilities 1.0\nQtObject { property string kind: typeof TextColor }\n");
    // Importing Vesper.Utilities does not bring in the singletons of Vesper: the document loads,
    // but TextColor is unknown in it.
    ASSERT_TRUE(utilities) << errors;
    EXPECT_EQ(utilities->property("kind").toString(), "undefined");
}

TEST_F(QmlRegistration, TheCreatableTypesComeFromTheirOwnModules) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(vespertest::kQmlLoaderThread);
    // Once more, as a second start-up would: the documents load the same.
    EXPECT_TRUE(vel::vesper_qt::init());
    QQmlEngine engine;
    const auto keys = load(engine, "import Vesper.Utilities 1.0\nGlobalKeyState { key: 65; sequence: \"Ctrl+S\" }\n");
    ASSERT_TRUE(keys) << errors;
    // The cast shows that the QML name GlobalKeyState stands for the C++ class KeyHandler.
    auto* handler = qobject_cast<KeyHandler*>(keys.get());
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->key(), 65);
    EXPECT_EQ(handler->sequence(), "Ctrl+S");

    // The parentheses around the braces make `classes` an object literal; bare braces would be
    // read as a block of statements.
    const auto rich = load(engine,
                           "import ParsedRichText 1.0\nParsedRichText {\n"
                           "  inputText: '<TextLink link=\"x\">y</TextLink>'\n"
                           "  classes: ({ big: { color: 'red' } })\n}\n");
    ASSERT_TRUE(rich) << errors;
    auto* text = qobject_cast<ParsedRichText*>(rich.get());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->links(), QStringList{"x"});
    EXPECT_EQ(text->classes().toMap().value("big").toMap().value("color").toString(), "red");

    // Neither module offers the other's type.
    EXPECT_FALSE(load(engine, "import ParsedRichText 1.0\nGlobalKeyState {}\n"));
    EXPECT_FALSE(load(engine, "import Vesper.Utilities 1.0\nParsedRichText {}\n"));
}

TEST_F(QmlRegistration, EachEngineGetsItsOwnSingletonsOverTheOneContext) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(vespertest::kQmlLoaderThread);
    VesperContext* context = VesperContext::instance();
    const int wrapperType = qmlTypeId("Vesper", 1, 0, "VesperContext");
    const int colorType = qmlTypeId("Vesper", 1, 0, "TextColor");
    // qmlTypeId gives a negative number for an unknown name, which must not reach
    // singletonInstance below.
    ASSERT_GE(wrapperType, 0);
    ASSERT_GE(colorType, 0);
    QQmlEngine first;
    QQmlEngine second;
    const QByteArray document =
            "import QtQml 2.15\nimport Vesper 1.0\nQtObject {\n"
            "  property string family: VesperContext.tokens.textFamilyData\n}\n";
    const auto a = load(first, document);
    const auto b = load(second, document);
    ASSERT_TRUE(a && b) << errors;
    EXPECT_EQ(a->property("family"), b->property("family"));

    auto* wrapperA = first.singletonInstance<VesperContextWrapper*>(wrapperType);
    auto* wrapperB = second.singletonInstance<VesperContextWrapper*>(wrapperType);
    ASSERT_TRUE(wrapperA && wrapperB);
    // The wrappers differ from engine to engine, yet the documents read the same token, since the
    // VesperContext behind them is one object, as the last check confirms.
    EXPECT_NE(wrapperA, wrapperB);
    EXPECT_EQ(wrapperA->parent(), nullptr);
    EXPECT_EQ(qmlEngine(wrapperB), &second);
    EXPECT_NE(first.singletonInstance<TextColor*>(colorType), second.singletonInstance<TextColor*>(colorType));
    EXPECT_EQ(VesperContext::instance(), context);
}

TEST_F(QmlRegistration, PointerAndListTypesAreKnownByQualifiedName) {
    for (const char* name : kSingletons) {
        // The QML name and the C++ class agree except for VesperContext, which QML gets as a
        // VesperContextWrapper.
        const std::string qualified =
                std::string("vel::vesper::") + (std::string(name) == "VesperContext" ? "VesperContextWrapper" : name);
        // Looks the pointer type up by its spelled-out name, which finds it only if it was
        // registered under the full namespace.
        EXPECT_NE(QMetaType::type((qualified + "*").c_str()), QMetaType::UnknownType) << qualified;
    }
    for (const char* name : {"vel::vesper::KeyHandler", "vel::vesper::ParsedRichText"}) {
        EXPECT_NE(QMetaType::type((std::string(name) + "*").c_str()), QMetaType::UnknownType) << name;
        EXPECT_NE(QMetaType::type(("QQmlListProperty<" + std::string(name) + ">").c_str()), QMetaType::UnknownType)
                << name;
    }
    // List types exist for the two creatable classes; a singleton such as TextColor has none.
    EXPECT_EQ(QMetaType::type("QQmlListProperty<vel::vesper::TextColor>"), QMetaType::UnknownType);
}

}  // namespace
