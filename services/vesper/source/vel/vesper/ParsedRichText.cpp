/*
 * Parses the markup into a tree with pugixml, which Renderer walks once to build the HTML and
 * collect the link targets. Each setter stores its value, signals it and then renders the whole
 * text again from mInputText. The plain text takes a separate path: it is cut from the raw markup
 * by scanning for angle brackets, so it follows the input even when the markup does not parse.
 * Hovered and focused links are compared with each link's target during the walk, and class styles
 * end up as inline CSS.
 */
#include <vel/vesper/ParsedRichText.h>
#include <vel/vesper/typography/TextLink.h>

#include <QByteArray>
#include <QRegularExpression>

#include <pugixml.hpp>

#include <utility>
#include <vector>

namespace vel::vesper {
namespace {

QString text(const pugi::char_t* utf8) { return QString::fromUtf8(utf8); }

// What is written back is HTML: the parser decoded the entities, so "&", "<", ">" and the quote
// are escaped again ("&amp;" in the markup stays "&amp;").
QString escaped(const QString& value) { return value.toHtmlEscaped(); }

// Each "<" up to and including the next ">"; a "<" that no ">" follows stays, with the rest.
QString withoutTags(const QString& markup) {
    QString result;
    // Start of the text not yet copied, or of the open tag while inTag is set. In "a<b>c", "a" is
    // copied at the "<", pending goes to 1 and then to 4, and the last copy adds "c".
    qsizetype pending = 0;
    bool inTag = false;
    for (qsizetype i = 0; i < markup.size(); ++i) {
        const QChar c = markup.at(i);
        // A further "<" inside a tag belongs to that tag, so "<a<b>" goes as a whole.
        if (!inTag && c == QLatin1Char('<')) {
            result += markup.mid(pending, i - pending);
            pending = i;
            inTag = true;
        } else if (inTag && c == QLatin1Char('>')) {
            pending = i + 1;
            inTag = false;
        }
    }
    result += markup.mid(pending);
    return result;
}

// Writes a document out in one pass over its nodes, without a stack frame per level: the
// markup may nest as deep as it likes. An element's start tag is finished with ">" when its
// first content comes, or with "/>" when none came.
class Renderer {
public:
    Renderer(const QMap<QString, QMap<QString, QString>>& classStyles, const QString& hoveredLink,
             const QString& focusedLink)
        : mClassStyles(classStyles), mHoveredLink(hoveredLink), mFocusedLink(focusedLink) {}

    // Goes down to the first child, then to the next sibling, and climbs when there is none. For
    // "<b>x</b>" it writes "<b", then ">" and "x", and "</b>" on the climb. A root without
    // children gives an empty text.
    QString render(const pugi::xml_node& root) {
        pugi::xml_node node = root.first_child();
        while (node) {
            if (node.type() == pugi::node_element) {
                openElement(node);
                // An element with children stays open here and is closed by the climb below.
                if (const pugi::xml_node child = node.first_child()) {
                    node = child;
                    continue;
                }
                closeElement();
            } else {
                // Character data is escaped; other nodes, such as a CDATA section, become one
                // space.
                write(node.type() == pugi::node_pcdata ? escaped(text(node.value())) : QStringLiteral(" "));
            }
            // Closes each element whose last child is done. The root was never opened, so it must
            // be tested before closeElement().
            while (!node.next_sibling()) {
                node = node.parent();
                if (node == root) return std::move(mOut);
                closeElement();
            }
            node = node.next_sibling();
        }
        return std::move(mOut);
    }

    // Call after render(), which fills the list in document order; the list is moved out.
    QStringList takeLinks() { return std::move(mLinks); }

private:
    struct OpenElement {
        QString tag;
        bool hasContent = false;
    };

    // Runs before anything is appended inside an element, or that content would land within its
    // start tag. Does nothing at the top level or once the ">" is written.
    void startContent() {
        if (mOpen.empty() || mOpen.back().hasContent) return;
        mOut += QLatin1Char('>');
        mOpen.back().hasContent = true;
    }

    void write(const QString& content) {
        // Empty text is not content, so an element holding nothing else still ends with "/>".
        if (content.isEmpty()) return;
        startContent();
        mOut += content;
    }

    void openElement(const pugi::xml_node& node) {
        // The parent's start tag must be finished before the child's "<" is written.
        startContent();
        QString tag = text(node.name());
        QMap<QString, QString> attributes;
        QString classNames;
        for (const pugi::xml_attribute& attribute : node.attributes()) {
            const QString name = text(attribute.name());
            // Neither attribute is copied: the class names are resolved to declarations below, and
            // a style from the markup is dropped.
            if (name == QLatin1String("class")) {
                classNames = text(attribute.value());
            } else if (name != QLatin1String("style")) {
                attributes.insert(name, text(attribute.value()));
            }
        }

        QMap<QString, QString> styles;
        const auto component = typography::kComponentFactories.find(tag);
        if (component != typography::kComponentFactories.end()) {
            // Whatever attribute held the target, the factory finds it under "link", with "nolink"
            // when there was none.
            const QString linkAttribute = tag == QLatin1String("a") ? QStringLiteral("href") : QStringLiteral("link");
            const QString link = attributes.value(linkAttribute, QStringLiteral("nolink"));
            attributes.insert(QStringLiteral("link"), link);
            // One entry for each component element, repeated targets and "nolink" included.
            mLinks.append(link);
            if (link == mHoveredLink) attributes.insert(QStringLiteral("hovered"), QStringLiteral("true"));
            if (link == mFocusedLink) attributes.insert(QStringLiteral("focused"), QStringLiteral("true"));
            // The factory's tag and attributes replace those of the markup; its styles are only
            // the base that classes can override.
            typography::ComponentParts parts = component->second(attributes);
            tag = parts.tagName;
            attributes = parts.attributes;
            for (auto it = parts.styles.constBegin(); it != parts.styles.constEnd(); ++it) styles.insert(it.key(), *it);
        }

        // Later classes over earlier ones, and all of them over the component's declarations.
        static const QRegularExpression kWhiteSpace(QStringLiteral("\\s+"));
        // With class "x y" where both set color, the value of y stays because insert() replaces.
        // Names without an entry in the table are ignored.
        for (const QString& className : classNames.split(kWhiteSpace, Qt::SkipEmptyParts)) {
            const auto found = mClassStyles.constFind(className);
            if (found == mClassStyles.constEnd()) continue;
            for (auto it = found->constBegin(); it != found->constEnd(); ++it) styles.insert(it.key(), *it);
        }
        // QMap iterates in key order, so the declarations come out sorted by property, as in
        // "color:red;margin:0;".
        QString style;
        for (auto it = styles.constBegin(); it != styles.constEnd(); ++it) {
            style += it.key() + QLatin1Char(':') + *it + QLatin1Char(';');
        }
        if (!style.isEmpty()) attributes.insert(QStringLiteral("style"), style);

        mOut += QLatin1Char('<') + tag;
        for (auto it = attributes.constBegin(); it != attributes.constEnd(); ++it) {
            mOut += QLatin1Char(' ') + it.key() + QStringLiteral("=\"") + escaped(*it) + QLatin1Char('"');
        }
        // Stores the tag as written, after any replacement by the factory, so that the end tag
        // matches. The ">" is still owed at this point.
        mOpen.push_back({std::move(tag)});
    }

    void closeElement() {
        // Moved out first, because pop_back() destroys the entry.
        const OpenElement done = std::move(mOpen.back());
        mOpen.pop_back();
        if (done.hasContent) {
            mOut += QStringLiteral("</") + done.tag + QLatin1Char('>');
        } else {
            mOut += QStringLiteral("/>");
        }
    }

    // References to the caller's values, which must outlive the renderer.
    const QMap<QString, QMap<QString, QString>>& mClassStyles;
    const QString& mHoveredLink;
    const QString& mFocusedLink;
    QString mOut;
    std::vector<OpenElement> mOpen;
    QStringList mLinks;
};

}  // namespace

ParsedRichText::ParsedRichText() : QObject(nullptr) {}

ParsedRichText::~ParsedRichText() = default;

void ParsedRichText::setInputText(const QString& inputText) {
    if (inputText == mInputText) return;
    mInputText = inputText;
    emit inputTextChanged(mInputText);
    render();
    QString plain = withoutTags(mInputText);
    if (plain != mPlainOutputText) {
        mPlainOutputText = std::move(plain);
        emit plainOutputTextChanged(mPlainOutputText);
    }
}

void ParsedRichText::setClasses(const QVariant& classes) {
    const QVariantMap converted = classes.toMap();
    QMap<QString, QMap<QString, QString>> table;
    for (auto it = converted.constBegin(); it != converted.constEnd(); ++it) {
        // Creates the entry even if no declaration is added; a value that is not a map leaves it
        // empty.
        QMap<QString, QString>& declarations = table[it.key()];
        const QVariantMap properties = it->toMap();
        for (auto property = properties.constBegin(); property != properties.constEnd(); ++property) {
            const QString value = property->toString();
            // An unnamed property or an empty value would write a broken declaration, so it is
            // left out.
            if (!property.key().isEmpty() && !value.isEmpty()) declarations.insert(property.key(), value);
        }
    }
    // The whole table is replaced: classes missing from the new map are gone, and a value that
    // does not convert to a map clears them all.
    mClassStyles = std::move(table);
    mClasses = converted;
    emit classesChanged(mClasses);
    render();
}

void ParsedRichText::setHoveredLink(const QString& link) {
    if (link == mHoveredLink) return;
    mHoveredLink = link;
    emit hoveredLinkChanged(mHoveredLink);
    render();
}

void ParsedRichText::setFocusedLink(const QString& link) {
    if (link == mFocusedLink) return;
    mFocusedLink = link;
    emit focusedLinkChanged(mFocusedLink);
    render();
}

void ParsedRichText::render() {
    const QByteArray utf8 = mInputText.toUtf8();
    pugi::xml_document document;
    // As a fragment, the markup may have text or several elements at the top level, or be empty;
    // empty input therefore parses and clears the output and the links.
    const pugi::xml_parse_result parsed =
            document.load_buffer(utf8.constData(), static_cast<size_t>(utf8.size()),
                                 pugi::parse_default | pugi::parse_fragment, pugi::encoding_utf8);
    if (!parsed) return;

    Renderer renderer(mClassStyles, mHoveredLink, mFocusedLink);
    QString output = renderer.render(document);
    QStringList links = renderer.takeLinks();
    // Hover, focus or class changes that leave the HTML the same send no signal.
    if (output != mOutputText) {
        mOutputText = std::move(output);
        emit outputTextChanged(mOutputText);
    }
    // The list follows the number of links: as many again, even to other targets, keeps it.
    if (links.size() != mLinks.size()) {
        mLinks = std::move(links);
        emit linksChanged(mLinks);
    }
}

}  // namespace vel::vesper
