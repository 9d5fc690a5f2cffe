/*
 * Builds what the tests run on: files written to a temporary directory, compiled by rcc into a
 * binary collection and registered in place of the built-in one, and a QML module over the
 * singleton providers. The context is deleted only after the collections are exchanged, so the
 * next one reads the new files. Resources belong to the whole process, so only one variant may
 * stand at a time.
 */
#include "VesperTestSupport.h"

#include <vel/vesper/DesignEnumerations.h>
#include <vel/vesper/IconNames.h>
#include <vel/vesper/SingletonProvider.h>
#include <vel/vesper/VesperContextWrapper.h>

#include <QFile>
#include <QFontDatabase>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QResource>
#include <QUrl>
#include <qqml.h>

#include <gtest/gtest.h>

// The design system's collection, named as its library names it.
static void dropProjectCollection() { Q_CLEANUP_RESOURCE(vesper); }
// Q_INIT_RESOURCE and Q_CLEANUP_RESOURCE declare functions of the global namespace, so they must
// be used outside any namespace or the link fails.
static void restoreProjectCollection() { Q_INIT_RESOURCE(vesper); }

namespace vespertest {

using vel::vesper::VesperContext;

const std::vector<const char*> kFontNames = {
        "font_primary_regular.otf", "font_primary_bold.otf",          "font_secondary_regular.otf",
        "font_secondary_bold.otf",  "font_secondary_bold_italic.otf", "font_secondary_italic.otf",
        "font_tertiary_bold.otf",   "font_tertiary_regular.otf",
};

std::vector<QStringList> applicationFonts() {
    // Ids are handed out from 0 up and never taken back here; far more than a run adds.
    std::vector<QStringList> fonts;
    // An unused id gives an empty list, so each result has 4096 entries and two of them can be
    // compared index by index.
    for (int id = 0; id < 4096; ++id) fonts.push_back(QFontDatabase::applicationFontFamilies(id));
    return fonts;
}

QJsonObject projectTokenFile() {
    // Reads whatever is registered under this path now, so call it before a variant is made.
    QFile file(QStringLiteral(":/Vesper/tokens.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

const TestModule& testModule() {
    using namespace vel::vesper;
    // The static registers the three types once per process. The initialisers follow the member
    // order context, size, icons.
    static const TestModule module{
            qmlRegisterSingletonType<VesperContextWrapper>("VesperTest", 1, 0, "VesperContext",
                                                           singletonProvider<VesperContextWrapper>()),
            qmlRegisterSingletonType<Size>("VesperTest", 1, 0, "Size", singletonProvider<Size>()),
            qmlRegisterSingletonType<IconNames>("VesperTest", 1, 0, "IconNames", singletonProvider<IconNames>()),
    };
    return module;
}

QObject* createDocument(QQmlEngine& engine, const QByteArray& body) {
    // Called for its effect: the types must be registered before the import below is resolved.
    testModule();
    QQmlComponent component(&engine);
    component.setData("import QtQml 2.15\nimport VesperTest 1.0\nQtObject {\n" + body + "\n}\n", QUrl());
    // The object outlives the component, and the caller owns it.
    QObject* object = component.create();
    if (object == nullptr) ADD_FAILURE() << component.errorString().toStdString();
    return object;
}

// Pointers and references to the old context are dead after this.
void remakeContext() { delete VesperContext::instance(); }

TokenFileVariant::TokenFileVariant(const std::optional<QByteArray>& tokenFile, bool withFonts) {
    // The first instance() registers the own collection; it must have run before the swap.
    VesperContext::instance();
    QByteArray entries;
    // With nullopt the collection has no token file; an empty array still gives one, of zero
    // bytes.
    if (tokenFile) {
        Quarn::Test::WriteFile(mDir / "tokens.json", std::string_view(tokenFile->constData(), tokenFile->size()));
        entries += "<file>tokens.json</file>\n";
    }
    if (withFonts) {
        for (const char* name : kFontNames) {
            // The fonts are copied out of the own collection, so this must happen before it is
            // dropped below.
            QFile font(QStringLiteral(":/Vesper/") + QLatin1String(name));
            if (!font.open(QIODevice::ReadOnly)) {
                ADD_FAILURE() << "the collection has no " << name;
                return;
            }
            const QByteArray data = font.readAll();
            Quarn::Test::WriteFile(mDir / name, std::string_view(data.constData(), data.size()));
            entries += QByteArray("<file>") + name + "</file>\n";
        }
    }
    // rcc looks for the listed files relative to the .qrc, so they all lie side by side in mDir.
    Quarn::Test::WriteFile(mDir / "variant.qrc",
                           ("<RCC><qresource prefix=\"/Vesper\">\n" + entries + "</qresource></RCC>\n").toStdString());
    mCollection = mDir / "variant.rcc";
    const Quarn::Test::CommandResult rcc =
            Quarn::Test::RunCommand({QUARN_RCC, "--binary", "-o", mCollection, mDir / "variant.qrc"});
    if (!rcc.ok()) {
        ADD_FAILURE() << "rcc: " << rcc.err;
        return;
    }
    // Both collections use the prefix /Vesper. With the own one still registered, a token file
    // meant to be missing would be found there.
    dropProjectCollection();
    mOk = QResource::registerResource(QString::fromStdString(mCollection));
    EXPECT_TRUE(mOk) << mCollection;
    remakeContext();
    VesperContext::instance();
}

TokenFileVariant::~TokenFileVariant() {
    if (mCollection.empty()) return;
    // The context goes before the files it was made from. mDir is destroyed after this body, so
    // the .rcc still exists while it is unregistered.
    remakeContext();
    if (mOk) QResource::unregisterResource(QString::fromStdString(mCollection));
    restoreProjectCollection();
}

}  // namespace vespertest
