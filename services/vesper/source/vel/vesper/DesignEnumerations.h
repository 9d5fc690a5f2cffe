/*
 * Offers QML the numbers and the texts of the design options, with one QObject class for each
 * option. The classes share one pattern: an enum called Values, registered with Q_ENUM so that the
 * meta-object knows its keys, and a names list that the constructor builds from those keys. A
 * value from the enum therefore serves as the index into the names of the same class. Numbers are
 * not comparable between classes, since equal keys can have different values.
 */
#pragma once
// The design enumerations: each a QML singleton with its enum Values and names, the key texts
// indexed by value ("undefined" at 0 where no key has 0). Immutable once made.
#include <QObject>
#include <QStringList>

namespace vel::vesper {

class Size : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    // Starts at 1 and counts up, so SM is 3 and its text is at index 3 of names. Inserting a key
    // in the middle shifts the later numbers and their indexes together, which matters to anyone
    // who keeps the bare number.
    enum Values { XXS = 1, XS, SM, MD, LG, XL, XXL, XXXL };
    // Needed for the lookup in the constructor: without the registration the meta-object would not
    // list the keys of this enum.
    Q_ENUM(Values)

    Size();
    ~Size() override;

private:
    // Exposed as a CONSTANT property, which has no change signal, so the list must be complete
    // when the constructor ends.
    QStringList names;
};

class DividerEmphasis : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    // Being nested in the class keeps these unscoped keys apart from the others: LOW is 2 here but
    // 1 in Emphasis.
    enum Values { LOWER = 1, LOW, HIGH };
    Q_ENUM(Values)

    DividerEmphasis();
    ~DividerEmphasis() override;

private:
    QStringList names;
};

class DividerType : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    enum Values { FULL = 1, ACCENT };
    Q_ENUM(Values)

    DividerType();
    ~DividerType() override;

private:
    QStringList names;
};

class Emphasis : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    // Rises with strength, from LOW at 1 to HIGH at 3.
    enum Values { LOW = 1, MEDIUM, HIGH };
    Q_ENUM(Values)

    Emphasis();
    ~Emphasis() override;

private:
    QStringList names;
};

class LoaderStrokeCap : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    enum Values { ROUND = 1, FLAT };
    Q_ENUM(Values)

    LoaderStrokeCap();
    ~LoaderStrokeCap() override;

private:
    QStringList names;
};

class ObjectFit : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    enum Values { CONTAIN = 1, COVER };
    Q_ENUM(Values)

    ObjectFit();
    ~ObjectFit() override;

private:
    QStringList names;
};

class ButtonVariant : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    enum Values { DEFAULT = 1, FLUID };
    Q_ENUM(Values)

    ButtonVariant();
    ~ButtonVariant() override;

private:
    QStringList names;
};

class IconPlacement : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    enum Values { BEFORE_LABEL = 1, AFTER_LABEL };
    Q_ENUM(Values)

    IconPlacement();
    ~IconPlacement() override;

private:
    QStringList names;
};

class KeyModifiers : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    // Consecutive numbers, not bit flags: ALT | CONTROL is 1 | 2 = 3, which equals SHIFT. A
    // combination of modifiers cannot be stored in one value.
    enum Values { ALT = 1, CONTROL, SHIFT };
    Q_ENUM(Values)

    KeyModifiers();
    ~KeyModifiers() override;

private:
    QStringList names;
};

class Position : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    // Four groups of three, with the side first and the place along it second: TOP has 1 to 3,
    // BOTTOM 4 to 6, LEFT 7 to 9 and RIGHT 10 to 12. The middle of each group is the centred one,
    // so LEFT_CENTER is 8.
    enum Values {
        TOP_LEFT = 1,
        TOP_CENTER,
        TOP_RIGHT,
        BOTTOM_LEFT,
        BOTTOM_CENTER,
        BOTTOM_RIGHT,
        LEFT_TOP,
        LEFT_CENTER,
        LEFT_BOTTOM,
        RIGHT_TOP,
        RIGHT_CENTER,
        RIGHT_BOTTOM
    };
    Q_ENUM(Values)

    Position();
    ~Position() override;

private:
    QStringList names;
};

class TextLinkVariant : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    enum Values { NEUTRAL = 1, PLAIN, PRIMARY };
    Q_ENUM(Values)

    TextLinkVariant();
    ~TextLinkVariant() override;

private:
    QStringList names;
};

class TextLinkEmphasis : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    // LOW and MEDIUM have the same numbers as in Emphasis, but there is no 3 here, so HIGH of that
    // class has no counterpart.
    enum Values { LOW = 1, MEDIUM };
    Q_ENUM(Values)

    TextLinkEmphasis();
    ~TextLinkEmphasis() override;

private:
    QStringList names;
};

class TypographyLetterSpacing : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    enum Values { ALL_CAPS = 1, DATA_LOOSE, DATA_MODERATE, DISPLAY, HEADING, PARAGRAPH };
    Q_ENUM(Values)

    TypographyLetterSpacing();
    ~TypographyLetterSpacing() override;

private:
    QStringList names;
};

class TypographyLineHeight : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    enum Values { TIGHT = 1, TIGHTER };
    Q_ENUM(Values)

    TypographyLineHeight();
    ~TypographyLineHeight() override;

private:
    QStringList names;
};

class TypographyMargin : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    // NONE is a real choice with the value 0, so the steps start at MICRO = 1 and end at MACRO =
    // 9. In QML a test for truth treats NONE as false.
    enum Values { NONE = 0, MICRO, SMALLEST, SMALLER, SMALL, MEDIUM, LARGE, LARGER, LARGEST, MACRO };
    Q_ENUM(Values)

    TypographyMargin();
    ~TypographyMargin() override;

private:
    QStringList names;
};

class TypographyGradient : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    // NONE is 0 here too, so names has two entries, and index 0 is a valid choice.
    enum Values { NONE = 0, SECONDARY };
    Q_ENUM(Values)

    TypographyGradient();
    ~TypographyGradient() override;

private:
    QStringList names;
};

class AvatarStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    // NONE means no status and differs from OFFLINE, which is 4.
    enum Values { NONE = 0, ONLINE, BUSY, AWAY, OFFLINE, NOW_PLAYING };
    Q_ENUM(Values)

    AvatarStatus();
    ~AvatarStatus() override;

private:
    QStringList names;
};

class ModalType : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    // FULL is 3 here but 1 in BannerWidth and DividerType, so a width number must not be passed
    // from one to another.
    enum Values { RAILED = 1, RAILED_COMPACT, FULL };
    Q_ENUM(Values)

    ModalType();
    ~ModalType() override;

private:
    QStringList names;
};

class AlertType : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    // SUCCESS and WARNING match the numbers in BannerType; PERSISTENT, at 3, exists only for
    // alerts.
    enum Values { SUCCESS = 1, WARNING, PERSISTENT };
    Q_ENUM(Values)

    AlertType();
    ~AlertType() override;

private:
    QStringList names;
};

class BannerType : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    enum Values { SUCCESS = 1, WARNING };
    Q_ENUM(Values)

    BannerType();
    ~BannerType() override;

private:
    QStringList names;
};

class BannerWidth : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    // The reverse of ModalType, where RAILED is 1; here it is 2.
    enum Values { FULL = 1, RAILED };
    Q_ENUM(Values)

    BannerWidth();
    ~BannerWidth() override;

private:
    QStringList names;
};

class BannerState : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    enum Values { DEFAULT = 1, HOVER, FOCUSED };
    Q_ENUM(Values)

    BannerState();
    ~BannerState() override;

private:
    QStringList names;
};

class ModalBackgroundGradientOverlay : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names MEMBER names CONSTANT FINAL)

public:
    // Counts down in strength, unlike Emphasis: HIGH is 1 and LOW is 3. Only MEDIUM, at 2, has the
    // same number in both, so use the keys and not the numbers.
    enum Values { HIGH = 1, MEDIUM, LOW };
    Q_ENUM(Values)

    ModalBackgroundGradientOverlay();
    ~ModalBackgroundGradientOverlay() override;

private:
    QStringList names;
};

}  // namespace vel::vesper
