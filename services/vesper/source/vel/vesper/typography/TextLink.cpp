/*
 * Turns the attributes of a link element into an anchor tag with its styles. A caller finds
 * textLink() by element name in the factory table; it normalises the attributes, asks
 * textLinkColor() for the colour and then decides on the underline. Colours come from the
 * context's current tokens, so parts built earlier keep the old colour after a token change.
 */
#include <vel/vesper/VesperContext.h>
#include <vel/vesper/typography/TextLink.h>

namespace vel::vesper::typography {
namespace {

QString token(const QVariantMap& tokens, const char* name) { return tokens.value(QLatin1String(name)).toString(); }

// The token supplies only the channels, so the opacity can be added here: "1, 2, 3" gives "rgba(1,
// 2, 3, 0.8)" while active and "rgba(1, 2, 3, 1.0)" otherwise.
QString rgba(const QString& rgb, bool active) {
    return QStringLiteral("rgba(") + rgb + QStringLiteral(", ") +
           (active ? QStringLiteral("0.8") : QStringLiteral("1.0")) + QStringLiteral(")");
}

// The fallback stands in only for an absent attribute; one that is present but empty stays empty.
// The fallback is returned as given, so callers pass it in lower case.
QString loweredOr(const QMap<QString, QString>& attributes, const QString& name, const QString& fallback) {
    const auto found = attributes.constFind(name);
    return found == attributes.constEnd() ? fallback : found->toLower();
}

// The match is exact: "True" or "1" counts as false, as does a missing attribute.
bool isTrue(const QMap<QString, QString>& attributes, const QString& name) {
    const auto found = attributes.constFind(name);
    return found != attributes.constEnd() && *found == QLatin1String("true");
}

}  // namespace

const std::map<QString, ComponentFactory> kComponentFactories = {
        {QStringLiteral("TextLink"), &textLink},
        {QStringLiteral("a"), &textLink},
};

// Expects variant and scheme in lower case, as loweredOr() delivers them. A scheme other than
// "dark" is treated as light.
QVariant textLinkColor(const QString& variant, const QString& colorScheme, bool active) {
    const QVariantMap tokens = VesperContext::instance()->tokens();
    const bool dark = colorScheme == QLatin1String("dark");
    if (variant == QLatin1String("neutral")) {
        if (dark) return token(tokens, active ? "colorBrandPrimary700" : "colorNeutral300");
        return token(tokens, active ? "colorBrandPrimary200" : "colorNeutral200");
    }
    if (variant == QLatin1String("plain")) {
        return rgba(token(tokens, dark ? "textColorRgbDark" : "textColorRgbLight"), active);
    }
    // Reached by "primary" and also by an unknown variant, which therefore gets the primary
    // colours.
    if (dark) return token(tokens, active ? "colorBrandPrimary700" : "colorBrandPrimary500");
    return token(tokens, active ? "colorBrandPrimary200" : "colorBrandPrimary300");
}

ComponentParts textLink(const QMap<QString, QString>& attributes) {
    const bool active = isTrue(attributes, QStringLiteral("hovered")) || isTrue(attributes, QStringLiteral("focused"));
    const QString variant = loweredOr(attributes, QStringLiteral("variant"), QStringLiteral("primary"));
    const QString scheme = loweredOr(attributes, QStringLiteral("color"), QStringLiteral("light"));
    const QString color = textLinkColor(variant, scheme, active).toString();
    QString emphasis = loweredOr(attributes, QStringLiteral("emphasis"), QStringLiteral("low"));
    // Low is also the default, so a plain link is underlined at rest whether it leaves emphasis
    // out or asks for "low". Other variants with low emphasis are underlined only while hovered or
    // focused.
    if (emphasis == QLatin1String("low") && variant == QLatin1String("plain")) emphasis = QStringLiteral("medium");
    const bool underline = active || emphasis == QLatin1String("medium");

    ComponentParts parts;
    parts.tagName = QStringLiteral("a");
    parts.styles.insert(QStringLiteral("color"), color);
    parts.styles.insert(QStringLiteral("text-decoration"),
                        underline ? QStringLiteral("underline") : QStringLiteral("none"));
    const auto link = attributes.constFind(QStringLiteral("link"));
    // Without a target the anchor gets no href at all, rather than an empty one.
    if (link != attributes.constEnd()) parts.attributes.insert(QStringLiteral("href"), *link);
    return parts;
}

}  // namespace vel::vesper::typography
