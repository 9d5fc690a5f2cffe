/*
 * Checks the enumeration classes offered to QML against tables written out by hand here. rows()
 * describes each class by its keys, first value and list properties, and one test walks that table
 * through the Qt meta-object and through an instance made by the class's provider. Two further
 * tests look at what the table cannot express: the icon map from key to integer, and the text
 * colours' values compared with the project's token file. Since the expected values come from
 * positions in the tables, reordering a table changes what is demanded.
 */
#include "VesperTestSupport.h"

#include <vel/vesper/DesignEnumerations.h>
#include <vel/vesper/IconNames.h>
#include <vel/vesper/SingletonProvider.h>
#include <vel/vesper/TextColor.h>

#include <QMetaEnum>
#include <QMetaProperty>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vel::vesper;
using vespertest::VesperTest;

// Splits on whitespace, so a key list broken over several string literals needs a space at each
// break; without it the last key of one line and the first of the next would merge into one.
std::vector<std::string> words(const char* text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// In value order from 1, which is not alphabetical: ADD is 1, the chevrons take 8 to 11, and
// AVATAR follows with 12.
constexpr const char kIcons[] =
        "ADD ADD_USER ALARM ANDROID ANIMALS_NATURE ANIMATION APPLE CHEVRON_DOWN CHEVRON_LEFT CHEVRON_RIGHT CHEVRON_UP "
        "AVATAR AWAY_FILL BLOCK BOOKMARK BROWSE BUSY_FILL CALENDAR_MONTH CALENDAR_YEAR CAMERA CAST CHAT CHECK "
        "CHECK_CIRCLE CLOCK CLOSE CLOSE_LOCK CLOSED_CAPTIONING CODE COLLECTION CONNECTED_ACCOUNTS CONTROLLER COPY "
        "CREDIT_CARD DEBUG DELETE DIMENSION DISCOVER DOWNLOAD DOWNLOAD_QUEUE QUARN_PLAY_MEDALLION EDIT ELEVATOR "
        "FACEBOOK FAST_FORWARD FILTER FLAGS FOOD_DRINK FRIENDS FRIENDS_OF_FRIENDS FULL_SCREEN GIFT GOOGLE GROUP_CHAT "
        "HAPPY_FACE HEART HELP HIDDEN HOME IMAGE INFORMATION INSTAGRAM JOIN_HOUSEHOLD KEYBOARD LAYOUT LINK LOCATION "
        "LOGOUT MAIL MENU MIC MIC_MUTE MINIMIZE_SCREEN MINUS MORE_HORIZONTAL MORE_VERTICAL MUTE NEXT_VIDEO "
        "NINTENDO_SWITCH NOTIFICATION NOTIFICATION_MUTE NOW_PLAYING NOW_PLAYING_FILL OFFLINE ONLINE_FILL "
        "OPEN_EXTERNAL OPEN_LOCK AMBREL AMBREL_FULL CIRCLE_FILL CIRCLE_OUTLINE PAUSE PLAY PLAYSTATION PUBLIC "
        "RADIATION RECORDS REFRESH REWIND SEARCH SEEK_BACKWARDS_10 SEEK_FORWARD_10 SEND SETTINGS SHAPE SHAREWINDOWS "
        "SNAPCHAT SPEND_CONTROLS STAR_EMPTY STAR_FILLED STAR_HALF STEAM SWAP_LINK SYMBOLS TEXT TIME_CONTROLS "
        "TRAVEL_PLACES TWITCH TWITTER UNLINK UPLOAD VIEWS VOIP VOLUME_DOWN VOLUME_UP WARNING WATCH WINDOWS "
        "WRITE_NEW_MESSAGE XBOX YOUTUBE";

// The palette of the text colours: each ramp's key prefix, token prefix and direction.
struct Ramp {
    const char* key;
    const char* token;
    // True runs the steps from 0 up to 1000, false from 1000 down to 0.
    bool rising;
};
// The order fixes the values, as each ramp takes the next eleven: NEUTRAL has 8 to 18,
// BRANDPRIMARY 19 to 29, and so on to SYSTEMWARNING with 107 to 117.
const std::vector<Ramp> kRamps = {
        {"NEUTRAL", "colorNeutral", true},
        {"BRANDPRIMARY", "colorBrandPrimary", false},
        {"BRANDSECONDARY", "colorBrandSecondary", false},
        {"BRANDTERTIARY", "colorBrandTertiary", false},
        {"ALTERNATEPRIMARY", "colorAlternatePrimary", false},
        {"ALTERNATESECONDARY", "colorAlternateSecondary", false},
        {"ALTERNATETERTIARY", "colorAlternateTertiary", false},
        {"SYSTEMERROR", "colorSystemError", false},
        {"SYSTEMSUCCESS", "colorSystemSuccess", false},
        {"SYSTEMWARNING", "colorSystemWarning", false},
};

// The text colours' keys with their design-token keys, in value order from 1.
std::vector<std::pair<std::string, std::string>> textColors() {
    // These seven hold the values 1 to 7, ahead of the ramps.
    std::vector<std::pair<std::string, std::string>> rows = {
            {"DARK", "textColorDark"},       {"LIGHT", "textColorLight"},     {"NEUTRAL", "textColorNeutral"},
            {"ERROR", "textColorError"},     {"SUCCESS", "textColorSuccess"}, {"ATTENTION", "textColorAttention"},
            {"WARNING", "textColorWarning"},
    };
    for (const Ramp& ramp : kRamps) {
        for (int i = 0; i <= 10; ++i) {
            // For i = 3 a rising ramp gives "300" and a falling one "700". The same step ends both
            // the key and the token name, as in BRANDPRIMARY700 and colorBrandPrimary700.
            const std::string step = std::to_string((ramp.rising ? i : 10 - i) * 100);
            rows.emplace_back(ramp.key + step, ramp.token + step);
        }
    }
    return rows;
}

std::vector<std::string> textColorKeys() {
    std::vector<std::string> keys;
    for (const auto& row : textColors()) keys.push_back(row.first);
    return keys;
}

// What one enumeration class must look like from QML. The type is the class name without its
// namespace, and it is compared with the meta-object's own name.
struct Row {
    const char* type;
    const QMetaObject* meta;
    SingletonProvider provider;
    const char* enumName;
    int first;                       // value of the first key
    std::vector<std::string> keys;   // in value order
    // With "undefined" in front, a value that starts from 1 can be used directly as an index into
    // names.
    const char* zeroEntry;           // entry 0 of names when no key has 0, else null
    std::vector<const char*> lists;  // the properties, all constant lists
};

// Builds the row of an ordinary class, whose enum is called Values and whose only property is
// names. An enumeration that starts at 0 has to pass nullptr for zeroEntry, or the test would
// expect an extra entry in front.
template <class T>
Row row(const char* type, int first, const char* keys, const char* zeroEntry = "undefined") {
    return {type, &T::staticMetaObject, singletonProvider<T>(), "Values", first, words(keys), zeroEntry, {"names"}};
}

// The last two rows are written out in full because they differ from the helper's pattern:
// IconNames calls its enum Icons, and both classes have a second list.
std::vector<Row> rows() {
    return {
            row<Size>("Size", 1, "XXS XS SM MD LG XL XXL XXXL"),
            row<DividerEmphasis>("DividerEmphasis", 1, "LOWER LOW HIGH"),
            row<DividerType>("DividerType", 1, "FULL ACCENT"),
            row<Emphasis>("Emphasis", 1, "LOW MEDIUM HIGH"),
            row<LoaderStrokeCap>("LoaderStrokeCap", 1, "ROUND FLAT"),
            row<ObjectFit>("ObjectFit", 1, "CONTAIN COVER"),
            row<ButtonVariant>("ButtonVariant", 1, "DEFAULT FLUID"),
            row<IconPlacement>("IconPlacement", 1, "BEFORE_LABEL AFTER_LABEL"),
            row<KeyModifiers>("KeyModifiers", 1, "ALT CONTROL SHIFT"),
            row<Position>("Position", 1,
                          "TOP_LEFT TOP_CENTER TOP_RIGHT BOTTOM_LEFT BOTTOM_CENTER BOTTOM_RIGHT LEFT_TOP LEFT_CENTER "
                          "LEFT_BOTTOM RIGHT_TOP RIGHT_CENTER RIGHT_BOTTOM"),
            row<TextLinkVariant>("TextLinkVariant", 1, "NEUTRAL PLAIN PRIMARY"),
            row<TextLinkEmphasis>("TextLinkEmphasis", 1, "LOW MEDIUM"),
            row<TypographyLetterSpacing>("TypographyLetterSpacing", 1,
                                         "ALL_CAPS DATA_LOOSE DATA_MODERATE DISPLAY HEADING PARAGRAPH"),
            row<TypographyLineHeight>("TypographyLineHeight", 1, "TIGHT TIGHTER"),
            row<TypographyMargin>("TypographyMargin", 0,
                                  "NONE MICRO SMALLEST SMALLER SMALL MEDIUM LARGE LARGER LARGEST MACRO", nullptr),
            row<TypographyGradient>("TypographyGradient", 0, "NONE SECONDARY", nullptr),
            row<AvatarStatus>("AvatarStatus", 0, "NONE ONLINE BUSY AWAY OFFLINE NOW_PLAYING", nullptr),
            row<ModalType>("ModalType", 1, "RAILED RAILED_COMPACT FULL"),
            row<AlertType>("AlertType", 1, "SUCCESS WARNING PERSISTENT"),
            row<BannerType>("BannerType", 1, "SUCCESS WARNING"),
            row<BannerWidth>("BannerWidth", 1, "FULL RAILED"),
            row<BannerState>("BannerState", 1, "DEFAULT HOVER FOCUSED"),
            row<ModalBackgroundGradientOverlay>("ModalBackgroundGradientOverlay", 1, "HIGH MEDIUM LOW"),
            // Icons: no "undefined" in front, so entry i is value i + 1.
            {"IconNames",
             &IconNames::staticMetaObject,
             singletonProvider<IconNames>(),
             "Icons",
             1,
             words(kIcons),
             nullptr,
             {"names", "namesMap"}},
            {"TextColor",
             &TextColor::staticMetaObject,
             singletonProvider<TextColor>(),
             "Values",
             1,
             textColorKeys(),
             "undefined",
             {"names", "tokenValues"}},
    };
}

QStringList strings(const std::vector<std::string>& texts) {
    QStringList list;
    for (const std::string& text : texts) list.append(QString::fromStdString(text));
    return list;
}

TEST_F(VesperTest, EveryEnumerationMatchesItsTableAndExposesOnlyConstantLists) {
    const std::vector<Row> table = rows();
    // Guards against a row being dropped unnoticed; a new enumeration needs both a row and a
    // higher count here.
    ASSERT_EQ(table.size(), 25u);
    for (const Row& r : table) {
        SCOPED_TRACE(r.type);
        const QMetaObject& meta = *r.meta;
        EXPECT_EQ(meta.className(), "vel::vesper::" + std::string(r.type));
        EXPECT_EQ(meta.superClass(), &QObject::staticMetaObject);

        // Counts and indexes in a meta-object include those inherited from QObject, so the class's
        // own part begins at the offset. The same subtraction is used for the properties below.
        ASSERT_EQ(meta.enumeratorCount() - meta.enumeratorOffset(), 1);
        const QMetaEnum values = meta.enumerator(meta.enumeratorOffset());
        EXPECT_STREQ(values.name(), r.enumName);
        EXPECT_FALSE(values.isFlag());
        EXPECT_FALSE(values.isScoped());
        // Fatal on a mismatch, because the loop below indexes the expected keys by the actual
        // count.
        ASSERT_EQ(values.keyCount(), static_cast<int>(r.keys.size()));
        for (int i = 0; i < values.keyCount(); ++i) {
            EXPECT_EQ(values.key(i), r.keys[i]);
            // Values must follow each other without gaps: Size starts at 1, so XXS is 1 and XXXL,
            // the eighth key, is 8.
            EXPECT_EQ(values.value(i), r.first + i) << r.keys[i];
        }

        // No signals, slots, invokables or class information of its own.
        EXPECT_EQ(meta.methodCount(), meta.methodOffset());
        EXPECT_EQ(meta.classInfoCount(), meta.classInfoOffset());
        ASSERT_EQ(meta.propertyCount() - meta.propertyOffset(), static_cast<int>(r.lists.size()));
        // Properties are compared by position, so the order of their declaration is checked along
        // with their names.
        for (size_t i = 0; i < r.lists.size(); ++i) {
            const QMetaProperty p = meta.property(meta.propertyOffset() + static_cast<int>(i));
            SCOPED_TRACE(p.name());
            EXPECT_STREQ(p.name(), r.lists[i]);
            EXPECT_TRUE(p.isReadable());
            // Constant and without a notify signal belong together: QML does not watch such a
            // property, so its value must not change during the object's life.
            EXPECT_TRUE(p.isConstant());
            EXPECT_TRUE(p.isFinal());
            EXPECT_FALSE(p.isWritable());
            EXPECT_FALSE(p.isResettable());
            EXPECT_FALSE(p.hasNotifySignal());
            EXPECT_TRUE(p.isDesignable());
            EXPECT_TRUE(p.isScriptable());
            EXPECT_TRUE(p.isStored());
        }

        // The provider ignores the engines and hands out a new parentless instance each time.
        const std::unique_ptr<QObject> object(r.provider(nullptr, nullptr));
        // Both instances are alive at once, so different addresses prove two objects; had the
        // first been deleted, its address could have been reused. Having no parent, they are owned
        // by the smart pointers.
        const std::unique_ptr<QObject> other(r.provider(nullptr, nullptr));
        ASSERT_NE(object, nullptr);
        EXPECT_NE(object, other);
        EXPECT_EQ(object->parent(), nullptr);
        // Ties the provider to its row: a provider that made another class would show that class's
        // meta-object.
        EXPECT_EQ(object->metaObject(), &meta);

        QStringList names = strings(r.keys);
        // Size then reads "undefined", "XXS", "XS" and so on, with XXS at index 1, its value.
        // TypographyMargin needs no filler, as NONE is already 0.
        if (r.zeroEntry != nullptr) names.prepend(QString::fromLatin1(r.zeroEntry));
        EXPECT_EQ(object->property("names").toStringList(), names);
        // Qt returns false for a write to a declared property without a setter; the read that
        // follows confirms that the list is unchanged.
        EXPECT_FALSE(object->setProperty("names", QStringList{"written"}));
        EXPECT_EQ(object->property("names").toStringList(), names);
    }
}

TEST_F(VesperTest, IconNamesFollowTheirOwnOrderAndMapKeysToIntegers) {
    IconNames icons;
    const QStringList names = icons.property("names").toStringList();
    ASSERT_EQ(names.size(), 131);
    EXPECT_EQ(names[0], "ADD");
    // Index 40 is value 41, as this list has no filler entry in front.
    EXPECT_EQ(names[40], "QUARN_PLAY_MEDALLION");
    EXPECT_EQ(names[130], "YOUTUBE");
    // Fixed numbers, independent of the table above, so that an edit made to both the table and
    // the enum still shows up.
    EXPECT_EQ(IconNames::CHEVRON_DOWN, 8);
    EXPECT_EQ(IconNames::AVATAR, 12);
    EXPECT_EQ(IconNames::STEAM, 112);

    const QVariantMap map = icons.property("namesMap").toMap();
    ASSERT_EQ(map.size(), 131);
    // The type is checked on its own because comparing variants can succeed across different
    // number types.
    EXPECT_EQ(map.value("AMBREL").userType(), QMetaType::Int);
    EXPECT_EQ(map.value("AMBREL"), 88);
    EXPECT_EQ(map.value("AMBREL_FULL"), 89);
    for (int i = 0; i < names.size(); ++i) EXPECT_EQ(map.value(names[i]), i + 1) << names[i].toStdString();
    EXPECT_FALSE(map.contains("undefined"));

    // Walked in the order of the keys' texts: D sorts before the underscore.
    const QStringList walked = map.keys();
    const int close = walked.indexOf("CLOSE");
    ASSERT_GE(close, 0);
    // By value CLOSE_LOCK is 27 and CLOSED_CAPTIONING 28, so the map's order differs from that of
    // the names list.
    EXPECT_EQ(walked.mid(close, 3), (QStringList{"CLOSE", "CLOSED_CAPTIONING", "CLOSE_LOCK"}));
}

TEST_F(VesperTest, TextColorsCarryTheDefaultSetsColoursIndexedByValue) {
    // A ramp's value is 8 + 11 * ramp + position, both counted from 0: BRANDPRIMARY0 is 8 + 11 +
    // 10 = 29, and SYSTEMWARNING0 is 8 + 99 + 10 = 117.
    EXPECT_EQ(TextColor::NEUTRAL0, 8);
    EXPECT_EQ(TextColor::NEUTRAL1000, 18);
    EXPECT_EQ(TextColor::BRANDPRIMARY1000, 19);
    EXPECT_EQ(TextColor::BRANDPRIMARY0, 29);
    EXPECT_EQ(TextColor::SYSTEMWARNING0, 117);

    TextColor colors;
    const QStringList names = colors.property("names").toStringList();
    const QStringList values = colors.property("tokenValues").toStringList();
    // Seven single colours, ten ramps of eleven steps and the entry for 0 make 118.
    ASSERT_EQ(names.size(), 118);
    ASSERT_EQ(values.size(), 118);
    EXPECT_EQ(names[0], "undefined");
    EXPECT_EQ(names[117], "SYSTEMWARNING0");
    // Entry 0 repeats the neutral text colour, whose own value is 3, so an unset colour still
    // yields a usable one.
    EXPECT_EQ(values[0], values[3]);

    // Each entry is the colour the token file gives its token, and the file's colours differ.
    const QJsonObject defaults = vespertest::projectTokenFile().value("defaultTokens").toObject();
    const auto rows = textColors();
    EXPECT_EQ(values[0], defaults.value("textColorNeutral").toString());
    // Values count from 1 and rows from 0, hence the v - 1.
    for (size_t v = 1; v <= rows.size(); ++v) {
        SCOPED_TRACE(rows[v - 1].first);
        const QString colour = defaults.value(QString::fromStdString(rows[v - 1].second)).toString();
        // A token missing from the file would read as an empty text and could match an equally
        // empty entry, so emptiness is ruled out first.
        EXPECT_FALSE(colour.isEmpty());
        EXPECT_EQ(values[static_cast<int>(v)], colour);
        // The first match must be the entry itself, which shows that no earlier entry has the same
        // colour. The search starts at 1 because entry 0 repeats entry 3 on purpose.
        EXPECT_EQ(values.indexOf(colour, 1), static_cast<int>(v));
    }
    EXPECT_FALSE(colors.setProperty("tokenValues", QStringList{}));
}

}  // namespace
