#pragma once
// The design system's rich-text components: what a markup element becomes, and the text link
// that turns "TextLink" and "a" into an anchor coloured by the design tokens.
#include <QMap>
#include <QString>
#include <QVariant>

#include <functional>
#include <map>

namespace vel::vesper::typography {

struct ComponentParts {
    QString tagName;
    QMap<QString, QString> styles;      // CSS property to value
    QMap<QString, QString> attributes;  // HTML attribute to value
};

using ComponentFactory = std::function<ComponentParts(const QMap<QString, QString>& attributes)>;

// Element name (exact, case included) to its component. Fixed from start-up to exit.
extern const std::map<QString, ComponentFactory> kComponentFactories;

// The anchor for a link element's attributes, with "link" holding its target and "hovered" or
// "focused" set to "true" while the link is.
ComponentParts textLink(const QMap<QString, QString>& attributes);

// The link's colour text, read from the default token set at every call; a missing token
// gives an empty text.
QVariant textLinkColor(const QString& variant, const QString& colorScheme, bool active);

}  // namespace vel::vesper::typography
