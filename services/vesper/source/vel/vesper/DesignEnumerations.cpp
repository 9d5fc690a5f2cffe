/*
 * Fills the name list of each design enumeration when its object is constructed. Every constructor
 * hands its own class's meta-object and the enum name "Values" to valueNames and keeps the result
 * in names, which nothing here changes afterwards. The texts thus come from the enum declarations
 * in the header, and no second list has to be kept in step with them.
 */
#include <vel/vesper/DesignEnumerations.h>
#include <vel/vesper/EnumNames.h>

namespace vel::vesper {

// The unqualified staticMetaObject is the one that Q_OBJECT declares in this class. Without that
// macro the name would resolve to QObject's and the lookup would search the wrong class. "Values"
// must match the enum registered with Q_ENUM; as a string, it is not checked by the compiler. The
// object starts without a parent.
Size::Size() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
Size::~Size() = default;

DividerEmphasis::DividerEmphasis() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
DividerEmphasis::~DividerEmphasis() = default;

DividerType::DividerType() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
DividerType::~DividerType() = default;

Emphasis::Emphasis() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
Emphasis::~Emphasis() = default;

LoaderStrokeCap::LoaderStrokeCap() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
LoaderStrokeCap::~LoaderStrokeCap() = default;

ObjectFit::ObjectFit() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
ObjectFit::~ObjectFit() = default;

ButtonVariant::ButtonVariant() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
ButtonVariant::~ButtonVariant() = default;

IconPlacement::IconPlacement() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
IconPlacement::~IconPlacement() = default;

KeyModifiers::KeyModifiers() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
KeyModifiers::~KeyModifiers() = default;

Position::Position() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
Position::~Position() = default;

TextLinkVariant::TextLinkVariant() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
TextLinkVariant::~TextLinkVariant() = default;

TextLinkEmphasis::TextLinkEmphasis() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
TextLinkEmphasis::~TextLinkEmphasis() = default;

TypographyLetterSpacing::TypographyLetterSpacing() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
TypographyLetterSpacing::~TypographyLetterSpacing() = default;

TypographyLineHeight::TypographyLineHeight() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
TypographyLineHeight::~TypographyLineHeight() = default;

// This enum has a key for 0, so index 0 of the list holds the text of NONE instead of the filler.
// The same goes for TypographyGradient and AvatarStatus below.
TypographyMargin::TypographyMargin() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
TypographyMargin::~TypographyMargin() = default;

TypographyGradient::TypographyGradient() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
TypographyGradient::~TypographyGradient() = default;

AvatarStatus::AvatarStatus() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
AvatarStatus::~AvatarStatus() = default;

ModalType::ModalType() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
ModalType::~ModalType() = default;

AlertType::AlertType() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
AlertType::~AlertType() = default;

BannerType::BannerType() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
BannerType::~BannerType() = default;

BannerWidth::BannerWidth() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
BannerWidth::~BannerWidth() = default;

BannerState::BannerState() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
BannerState::~BannerState() = default;

// The meta-object lookup is by class, so this HIGH, with value 1, cannot be mixed up with the HIGH
// of Emphasis, with value 3.
ModalBackgroundGradientOverlay::ModalBackgroundGradientOverlay()
    : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {}
ModalBackgroundGradientOverlay::~ModalBackgroundGradientOverlay() = default;

}  // namespace vel::vesper
