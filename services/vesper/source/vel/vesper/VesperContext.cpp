/*
 * Creates the one context on demand, fills it from the bundled token file and fonts, and keeps
 * mRtl in step with the application's layout direction. Direction changes travel in a loop: a
 * setter changes the application, Qt sends the event, and the event filter updates mRtl and
 * signals. The setters never write mRtl themselves, so changes made elsewhere in the program
 * arrive by the same path.
 */
#include <vel/vesper/VesperContext.h>

#include <QByteArray>
#include <QEvent>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtGlobal>

#include <array>

// The collection lives in this static library: nothing would pull its object file into a
// program, and so register it, unless something names it.
static void initVesperResources() { Q_INIT_RESOURCE(vesper); }

namespace vel::vesper {
namespace {

// GUI thread only, like everything of the context.
VesperContext* gInstance = nullptr;

constexpr const char kTokenFile[] = ":/Vesper/tokens.json";

constexpr std::array<const char*, 8> kFontFiles = {
        ":/Vesper/font_primary_regular.otf",       ":/Vesper/font_primary_bold.otf",
        ":/Vesper/font_secondary_regular.otf",     ":/Vesper/font_secondary_bold.otf",
        ":/Vesper/font_secondary_bold_italic.otf", ":/Vesper/font_secondary_italic.otf",
        ":/Vesper/font_tertiary_bold.otf",         ":/Vesper/font_tertiary_regular.otf",
};

// Tokens of the default set that hold a font family; loadTokens() extends each with the fallback
// fonts.
constexpr std::array<const char*, 3> kFamilyTokens = {"textFamilyPrimary", "textFamilySecondary", "textFamilyData"};

bool applicationIsRightToLeft() { return QGuiApplication::layoutDirection() != Qt::LeftToRight; }

// A member that is absent or not an object is an empty set.
QVariantMap section(const QJsonObject& root, const char* name) {
    return root.value(QLatin1String(name)).toObject().toVariantMap();
}

}  // namespace

QString fontFamilyWithFallbacks(const QString& family) {
    return QStringLiteral("'%1', 'Microsoft YaHei', 'Microsoft JhengHei', 'PingFang SC', 'PingFang TC'").arg(family);
}

VesperContext* VesperContext::instance() {
    // The static's initializer runs once in the process, before the first context opens a resource
    // file, and not again when a context is made anew.
    static const bool resources = (initVesperResources(), true);
    (void)resources;
    if (gInstance == nullptr) gInstance = new VesperContext;
    return gInstance;
}

VesperContext::VesperContext() : QObject(nullptr) {
    // The filter reports only later changes, so the starting direction is read here.
    mRtl = applicationIsRightToLeft();
    if (QCoreApplication* application = QCoreApplication::instance()) application->installEventFilter(this);
    loadTokens();
    loadFonts();
}

VesperContext::~VesperContext() {
    if (QCoreApplication* application = QCoreApplication::instance()) application->removeEventFilter(this);
    // Clears the pointer so that instance() does not return a destroyed object.
    if (gInstance == this) gInstance = nullptr;
}

void VesperContext::loadTokens() {
    QFile file(QString::fromLatin1(kTokenFile));
    // Without the file all token sets stay empty, but the context is still usable and the fonts
    // are still loaded.
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("VesperContext: Failed to read token file");
        return;
    }
    // Text that is not valid JSON gives an empty object, and so empty sets.
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();

    mTokens = section(root, "defaultTokens");
    for (const char* name : kFamilyTokens) {
        // A reference into the map, so the assignment below changes the token in place. A missing
        // token is created, and its list then starts with an empty quoted name.
        QVariant& family = mTokens[QLatin1String(name)];
        family = fontFamilyWithFallbacks(family.toString());
    }
    emit tokensChanged(mTokens);

    mTokensDesktopSmall = section(root, "desktopSmall");
    emit tokensDesktopSmallChanged(mTokensDesktopSmall);
    mTokensDesktopMedium = section(root, "desktopMedium");
    emit tokensDesktopMediumChanged(mTokensDesktopMedium);
    mTokensDesktopLarge = section(root, "desktopLarge");
    emit tokensDesktopLargeChanged(mTokensDesktopLarge);
    mTokensTv = section(root, "tv");
    emit tokensTvChanged(mTokensTv);
    mTokensDesktop = section(root, "desktop");
    emit tokensDesktopChanged(mTokensDesktop);
}

// Needs a QGuiApplication, as the font database does.
void VesperContext::loadFonts() {
    // A face that cannot be added is skipped: the families fall back to the system's.
    for (const char* file : kFontFiles) QFontDatabase::addApplicationFont(QString::fromLatin1(file));
}

void VesperContext::setRtl(bool rtl) {
    if (rtl == mRtl) return;
    // mRtl keeps its old value until the event reaches the filter.
    QGuiApplication::setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
}

void VesperContext::toggleRtl() { QGuiApplication::setLayoutDirection(mRtl ? Qt::LeftToRight : Qt::RightToLeft); }

bool VesperContext::eventFilter(QObject*, QEvent* event) {
    if (event->type() == QEvent::ApplicationLayoutDirectionChange) {
        // Read from the application rather than flipped, so the same event arriving for several
        // windows leaves the same value.
        mRtl = applicationIsRightToLeft();
        emit rtlChanged(mRtl);
    }
    return false;
}

}  // namespace vel::vesper
