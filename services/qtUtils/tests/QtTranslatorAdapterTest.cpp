#include <vel/foundation/localization/StringTranslator.h>
#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/qtUtils/QtTranslatorAdapter.h>

#include <quarn/test/TestAllocator.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// The translator's XML reader takes the default allocator.
QUARN_TEST_INSTALL_DEFAULT_ALLOCATOR()

namespace {

using vel::foundation::ResourceManager;
using vel::foundation::localization::StringTranslator;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;
using vel::foundation::utils::Singleton;
using vel::services::qtUtils::QtTranslatorAdapter;

// The test image's collection holds one Strings_en.xml with the five key names and "Open".
class QtTranslatorAdapterTest : public ::testing::Test {
protected:
    QtTranslatorAdapterTest() {
        Singleton<ResourceManager>::create();
        Singleton<StringTranslator>::create("en");
    }
    ~QtTranslatorAdapterTest() override {
        Singleton<StringTranslator>::destroy();
        Singleton<ResourceManager>::destroy();
    }

    std::vector<std::string> missingKeys() const {
        std::vector<std::string> keys;
        for (const auto& event : services.telemetry.events())
            if (event.getTaxonomy() == "erro.l10n.miss") keys.push_back(event.getParams().value("stringId", ""));
        return keys;
    }

    static QString qt(const char* context, const char* source, int n = -1) {
        return QCoreApplication::translate(context, source, nullptr, n);
    }

    RecordingServices services;
    AssertRecorder asserts;
    int argc = 1;
    char name[8] = "tests";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
};

TEST_F(QtTranslatorAdapterTest, QtTextsGoThroughTheTranslatorWhileInstalled) {
    auto adapter = std::make_unique<QtTranslatorAdapter>(Singleton<StringTranslator>::getMutable());
    EXPECT_TRUE(adapter->isEmpty()) << "QTranslator's own answer: no .qm file loaded";

    const struct {
        const char* source;
        const char* expected;
    } keys[] = {{"Alt", "Alt key"},
                {"Ctrl", "Control key"},
                {"Meta", "Meta key"},
                {"Num", "Number pad"},
                {"Shift", "Shift key"}};
    for (const auto& key : keys) EXPECT_EQ(qt("QShortcut", key.source), QString::fromUtf8(key.expected));

    // Any other text is looked up under itself, the key table only for its own context.
    EXPECT_EQ(qt("QFileDialog", "Open"), QString::fromUtf8("Open…"));
    EXPECT_EQ(qt("QShortcut", "Home"), QString("Home"));
    EXPECT_EQ(qt("QMenu", "Ctrl"), QString("Ctrl"));
    EXPECT_EQ(missingKeys(), (std::vector<std::string>{"home", "ctrl"}));

    // The count is not used: one text for both, with the %n left to Qt.
    EXPECT_EQ(adapter->translate("QFileDialog", "%n file(s)", nullptr, 1), QString("%n files"));
    EXPECT_EQ(adapter->translate("QFileDialog", "%n file(s)", nullptr, 5), QString("%n files"));
    EXPECT_EQ(qt("QFileDialog", "Open", 1), qt("QFileDialog", "Open", 5));

    adapter.reset();
    EXPECT_TRUE(asserts.reports().empty());
    EXPECT_EQ(qt("QFileDialog", "Open"), QString("Open")) << "uninstalled";
}

TEST_F(QtTranslatorAdapterTest, ThePassThroughContextIsNeverLookedUp) {
    QtTranslatorAdapter adapter(Singleton<StringTranslator>::getMutable());
    EXPECT_EQ(qt("QTgaFile", "Open"), QString("Open"));
    EXPECT_EQ(qt("QTgaFile", "Could not read image data"), QString("Could not read image data"));
    // Latin-1, not UTF-8: the byte 0xE9 is one character.
    EXPECT_EQ(adapter.translate("QTgaFile", "caf\xe9"), QString::fromUtf8("café"));
    EXPECT_EQ(qt("qtgafile", "Open"), QString::fromUtf8("Open…")) << "the context compares with case";
    EXPECT_TRUE(missingKeys().empty());
}

TEST_F(QtTranslatorAdapterTest, DestroyedAfterTheSingletonChangedRaisesTheFatalAssertion) {
    auto adapter = std::make_unique<QtTranslatorAdapter>(Singleton<StringTranslator>::getMutable());
    // Made while the first still lives, so it cannot take the first one's address.
    Singleton<StringTranslator>::create("en");
    asserts.clear();
    adapter.reset();

    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "vel::foundation::localization::StringTranslatorSingleton::get() == &mTranslator");
    EXPECT_EQ(reports[0].function, "~QtTranslatorAdapter");
    EXPECT_EQ(reports[0].message, "Translator singleton is not the one we know about.");
    // Still removed from Qt: the old translator is gone and must not be asked.
    EXPECT_EQ(qt("QFileDialog", "Open"), QString("Open"));
}

}  // namespace
