/*
 * Makes the C++ types known to QML under fixed names and versions. Singletons go through one
 * helper that hands Qt a provider, while the two plain types can be created as often as a document
 * asks. The functions of vel::vesper_qt are a thin entry point over initVesperQt().
 */
#include <vel/vesper/DesignEnumerations.h>
#include <vel/vesper/IconNames.h>
#include <vel/vesper/KeyHandler.h>
#include <vel/vesper/ParsedRichText.h>
#include <vel/vesper/QmlRegistration.h>
#include <vel/vesper/SingletonProvider.h>
#include <vel/vesper/TextColor.h>
#include <vel/vesper/VesperContextWrapper.h>

#include <qqml.h>

namespace vel::vesper {
namespace {

// Shared by the singletons only; the two creatable types below name their own modules.
constexpr const char kModule[] = "Vesper";

// T is both the type QML sees and the one the provider creates, so only the QML name has to be
// passed.
template <class T>
void registerSingleton(const char* name) {
    // Registering a provider rather than an object puts off construction until an engine needs the
    // singleton. TextColor, for one, reads the tokens in its constructor, so registration alone
    // does not load the token file through it.
    qmlRegisterSingletonType<T>(kModule, 1, 0, name, singletonProvider<T>());
}

}  // namespace

bool initVesperQt() {
    // QML gets the wrapper under the name VesperContext, not the context class itself.
    registerSingleton<VesperContextWrapper>("VesperContext");
    // Creatable type: each use in a document is an object with its own input, classes and links.
    qmlRegisterType<ParsedRichText>("ParsedRichText", 1, 0, "ParsedRichText");
    // Each instance installs its own event filter and follows its own key or sequence.
    qmlRegisterType<KeyHandler>("Vesper.Utilities", 1, 0, "GlobalKeyState");
    registerSingleton<IconNames>("IconNames");
    registerSingleton<Size>("Size");
    registerSingleton<DividerEmphasis>("DividerEmphasis");
    registerSingleton<DividerType>("DividerType");
    registerSingleton<Emphasis>("Emphasis");
    registerSingleton<LoaderStrokeCap>("LoaderStrokeCap");
    registerSingleton<ObjectFit>("ObjectFit");
    registerSingleton<ButtonVariant>("ButtonVariant");
    registerSingleton<IconPlacement>("IconPlacement");
    registerSingleton<KeyModifiers>("KeyModifiers");
    registerSingleton<Position>("Position");
    registerSingleton<TextColor>("TextColor");
    registerSingleton<TextLinkVariant>("TextLinkVariant");
    registerSingleton<TextLinkEmphasis>("TextLinkEmphasis");
    registerSingleton<TypographyLetterSpacing>("TypographyLetterSpacing");
    registerSingleton<TypographyLineHeight>("TypographyLineHeight");
    registerSingleton<TypographyMargin>("TypographyMargin");
    registerSingleton<TypographyGradient>("TypographyGradient");
    registerSingleton<AvatarStatus>("AvatarStatus");
    registerSingleton<ModalType>("ModalType");
    registerSingleton<AlertType>("AlertType");
    registerSingleton<BannerType>("BannerType");
    registerSingleton<BannerWidth>("BannerWidth");
    registerSingleton<BannerState>("BannerState");
    registerSingleton<ModalBackgroundGradientOverlay>("ModalBackgroundGradientOverlay");
    return true;
}

}  // namespace vel::vesper

namespace vel::vesper_qt {

bool init() { return vesper::initVesperQt(); }

void deinit() {}

}  // namespace vel::vesper_qt
