#pragma once
// What the design-system tests share: the application, a test QML module over the singleton
// providers, and token files swapped in place of the design system's own collection.
#include <vel/vesper/VesperContext.h>

#include <quarn/test/QtGuiApplication.h>
#include <quarn/test/TestKit.h>

#include <QByteArray>
#include <QJsonObject>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <ostream>
#include <vector>

class QQmlEngine;

// Qt's texts in test failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace vespertest {

// The eight font files the context adds, in its order.
extern const std::vector<const char*> kFontNames;

// The families of every application font, by font id (empty where an id holds none).
std::vector<QStringList> applicationFonts();

// The design system's token file, as its collection holds it.
QJsonObject projectTokenFile();

// "VesperTest" 1.0 with the singletons VesperContext, Size and IconNames, registered once
// through the design system's providers.
struct TestModule {
    int context = -1;
    int size = -1;
    int icons = -1;
};
const TestModule& testModule();

// Why a test with a QML engine skips under ThreadSanitizer.
inline constexpr const char kQmlLoaderThread[] =
        "QtQml's loader thread hands its allocations to this thread through locks it cannot see";

// A QML document importing the test module, made in the engine; null (with the errors
// reported) when it does not build.
QObject* createDocument(QQmlEngine& engine, const QByteArray& body);

// While it lives, a collection holding only the given token file (none when nullopt) and,
// with fonts, copies of the eight fonts stands in place of the design system's own, and the
// context has been made anew over it. When it goes, the own collection is back and the context
// is made anew at the next instance().
class TokenFileVariant {
public:
    TokenFileVariant(const std::optional<QByteArray>& tokenFile, bool withFonts);
    ~TokenFileVariant();
    TokenFileVariant(const TokenFileVariant&) = delete;
    TokenFileVariant& operator=(const TokenFileVariant&) = delete;

    bool ok() const { return mOk; }

private:
    Quarn::Test::TempDir mDir{"quarn-vesper"};
    std::string mCollection;
    bool mOk = false;
};

// Forgets the context; the next instance() makes a new one.
void remakeContext();

class VesperTest : public Quarn::Test::QtGuiTest {};

}  // namespace vespertest
