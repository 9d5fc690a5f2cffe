#pragma once
// "ParsedRichText": the design system's rich-text markup (an XML fragment) rendered as HTML for
// Qt's rich text, with its links styled by the text-link component, the classes set from QML
// laid over them, and the markup without tags. Qt main thread only.
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace vel::vesper {

class ParsedRichText : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString inputText READ inputText WRITE setInputText NOTIFY inputTextChanged)
    Q_PROPERTY(QString outputText READ outputText NOTIFY outputTextChanged)
    Q_PROPERTY(QString plainOutputText READ plainOutputText NOTIFY plainOutputTextChanged)
    Q_PROPERTY(QVariant classes READ classes WRITE setClasses NOTIFY classesChanged)
    Q_PROPERTY(QString hoveredLink READ hoveredLink WRITE setHoveredLink NOTIFY hoveredLinkChanged)
    Q_PROPERTY(QString focusedLink READ focusedLink WRITE setFocusedLink NOTIFY focusedLinkChanged)
    Q_PROPERTY(QStringList links READ links NOTIFY linksChanged)

public:
    ParsedRichText();
    ~ParsedRichText() override;

    QString inputText() const { return mInputText; }
    QString outputText() const { return mOutputText; }
    QString plainOutputText() const { return mPlainOutputText; }
    QVariant classes() const { return mClasses; }
    QString hoveredLink() const { return mHoveredLink; }
    QString focusedLink() const { return mFocusedLink; }
    QStringList links() const { return mLinks; }

    // A changed text renders again and recomputes the plain text.
    void setInputText(const QString& inputText);
    // A map of class name to a map of CSS property to value; renders again on every write.
    void setClasses(const QVariant& classes);
    void setHoveredLink(const QString& link);
    void setFocusedLink(const QString& link);

signals:
    void inputTextChanged(QString inputText);
    void outputTextChanged(QString outputText);
    void plainOutputTextChanged(QString plainOutputText);
    void classesChanged(QVariant classes);
    void hoveredLinkChanged(QString link);
    void focusedLinkChanged(QString link);
    void linksChanged(QStringList links);

private:
    // Markup that does not parse leaves the output and the links as they are.
    void render();

    QString mInputText;
    QString mOutputText;
    QString mPlainOutputText;
    QVariant mClasses;
    QString mHoveredLink;
    QString mFocusedLink;
    QStringList mLinks;
    QMap<QString, QMap<QString, QString>> mClassStyles;
};

}  // namespace vel::vesper
