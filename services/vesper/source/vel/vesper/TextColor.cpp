#include <vel/vesper/EnumNames.h>
#include <vel/vesper/TextColor.h>
#include <vel/vesper/VesperContext.h>

#include <array>

namespace vel::vesper {
namespace {

// Values 0 to 7; 0 carries the neutral colour.
constexpr std::array<const char*, 8> kSemanticTokens = {
        "textColorNeutral", "textColorDark",    "textColorLight",     "textColorNeutral",
        "textColorError",   "textColorSuccess", "textColorAttention", "textColorWarning",
};

// Values 8 on: eleven steps a ramp; the neutral ramp rises from 0, the others fall from 1000.
constexpr std::array<const char*, 10> kRampTokens = {
        "colorNeutral",          "colorBrandPrimary",       "colorBrandSecondary",    "colorBrandTertiary",
        "colorAlternatePrimary", "colorAlternateSecondary", "colorAlternateTertiary", "colorSystemError",
        "colorSystemSuccess",    "colorSystemWarning",
};
constexpr int kSteps = 11;

QString tokenKey(int value) {
    if (value < static_cast<int>(kSemanticTokens.size())) return QString::fromLatin1(kSemanticTokens[value]);
    const int ramp = (value - static_cast<int>(kSemanticTokens.size())) / kSteps;
    const int step = (value - static_cast<int>(kSemanticTokens.size())) % kSteps;
    const int level = (ramp == 0 ? step : kSteps - 1 - step) * 100;
    return QString::fromLatin1(kRampTokens[ramp]) + QString::number(level);
}

}  // namespace

TextColor::TextColor() : QObject(nullptr), names(valueNames(staticMetaObject, "Values")) {
    // A copy of the default set; a key it lacks gives an empty text.
    const QVariantMap tokens = VesperContext::instance()->tokens();
    tokenValues.reserve(names.size());
    for (int value = 0; value < names.size(); ++value) tokenValues.append(tokens.value(tokenKey(value)).toString());
}

TextColor::~TextColor() = default;

}  // namespace vel::vesper
