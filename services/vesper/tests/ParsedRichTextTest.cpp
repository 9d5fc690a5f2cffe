/*
 * Feeds markup to ParsedRichText and compares the styled HTML, the list of link targets and the
 * plain text that come back. The RichText fixture puts a token file in force whose values are the
 * token names, so an expected style spells out which token was picked. One table covers rendering;
 * the later tests cover tag cutting, markup that does not parse, change signals, colour lookup,
 * the meta-object seen by QML and very deep nesting. Output and links come from parsing the
 * markup, while the plain text is cut straight from the input string, so the two can differ and
 * are checked apart.
 */
#include "VesperTestSupport.h"

#include <vel/vesper/ParsedRichText.h>
#include <vel/vesper/typography/TextLink.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vel::vesper::ParsedRichText;
using vespertest::TokenFileVariant;
using vespertest::VesperTest;

// A token file whose every colour the links read is its own name, so outputs say which token
// they took.
QByteArray namedTokenFile() {
    QJsonObject tokens;
    for (const char* name :
         {"colorBrandPrimary200", "colorBrandPrimary300", "colorBrandPrimary500", "colorBrandPrimary700",
          "colorNeutral200", "colorNeutral300", "textColorRgbLight", "textColorRgbDark"}) {
        tokens.insert(QLatin1String(name), QLatin1String(name));
    }
    // The tokens sit one level down, under "defaultTokens", the same key the project's own token
    // file is read by in LinkColoursReadTheTokensAtEveryCall.
    return QJsonDocument(QJsonObject{{"defaultTokens", tokens}}).toJson();
}

// Keeps the named token file in force from SetUp to TearDown. Tests that need another token file,
// or the project's own, build on VesperTest directly instead.
class RichText : public vespertest::VesperTest {
protected:
    void SetUp() override {
        VesperTest::SetUp();
        tokens = std::make_unique<TokenFileVariant>(namedTokenFile(), false);
        // A fatal failure in SetUp makes gtest skip the test body, so no test compares colours
        // against a token file that did not load.
        ASSERT_TRUE(tokens->ok());
    }
    // The variant's lifetime bounds its effect: once it is destroyed, lookups read the project's
    // token file again, as the last check of LinkColoursReadTheTokensAtEveryCall shows.
    void TearDown() override { tokens.reset(); }

    std::unique_ptr<TokenFileVariant> tokens;
};

// The style of a link that names no variant, colour or emphasis: the primary family on the light
// scheme, at rest.
constexpr const char kPrimary[] = "color:colorBrandPrimary300;text-decoration:none;";
// The same link while active, that is hovered, focused or marked hovered="true" in its markup:
// another token, and an underline.
constexpr const char kPrimaryActive[] = "color:colorBrandPrimary200;text-decoration:underline;";

// One row of the rendering table. `hovered` and `focused` are written to the component's
// properties, not into the markup, and an empty string means no link is named. `output`, `links`
// and `plain` are the three results expected from `input`. `plain` keeps entities escaped, because
// it is cut from the raw markup and not taken from the parsed text, whereas `links` holds the
// decoded targets.
struct Case {
    const char* name;
    const char* input;
    const char* hovered;
    const char* focused;
    QString output;
    QStringList links;
    QString plain;
};

// Hovered and focused links are matched by exact text: with "y" hovered and "X" focused, the link
// "x" stays at rest. Variant, colour and emphasis ignore case ("PLAIN", "Dark", "High"), but the
// markup's hovered attribute counts just as "true", not as "True". A link with neither href nor
// link gets the target "nolink". An empty href is kept as it is, equals the empty hoveredLink of a
// fresh component and so renders as active.
TEST_F(RichText, MarkupRendersToStyledHtml) {
    // `%1` takes the style alone. The rest is fixed, which also pins what is left out: variant,
    // color, emphasis, id and target from the markup do not appear in the rendered anchor.
    const QString tom = QStringLiteral("<a href=\"x\" style=\"%1\">Tom</a>");
    // Plain text and output part ways in several rows. Whitespace between elements is dropped from
    // the output but stays in the plain text, so "\n " and " " around the emptied tags leave a
    // newline and two spaces before the x. In the CDATA row the cut runs from "<![CDATA[" to the
    // first ">", the one that ends "<x>", which leaves "a]]>b", while the parsed output has one
    // space there. Declarations come out ordered by property name: color, font-weight,
    // text-decoration.
    const std::vector<Case> cases = {
            {"link only", R"(<TextLink link="x">Tom</TextLink>)", "", "", tom.arg(kPrimary), {"x"}, "Tom"},
            {"hovered", R"(<TextLink link="x">Tom</TextLink>)", "x", "", tom.arg(kPrimaryActive), {"x"}, "Tom"},
            {"focused", R"(<TextLink link="x">Tom</TextLink>)", "", "x", tom.arg(kPrimaryActive), {"x"}, "Tom"},
            {"other link hovered", R"(<TextLink link="x">Tom</TextLink>)", "y", "X", tom.arg(kPrimary), {"x"}, "Tom"},
            {"plain, no emphasis",
             R"(<TextLink link="x" variant="PLAIN">Tom</TextLink>)",
             "",
             "",
             tom.arg("color:rgba(textColorRgbLight, 1.0);text-decoration:underline;"),
             {"x"},
             "Tom"},
            {"plain hovered",
             R"(<TextLink link="x" variant="PLAIN">Tom</TextLink>)",
             "x",
             "",
             tom.arg("color:rgba(textColorRgbLight, 0.8);text-decoration:underline;"),
             {"x"},
             "Tom"},
            {"plain dark, emphasis high",
             R"(<TextLink link="x" variant="plain" color="DARK" emphasis="High">Tom</TextLink>)",
             "",
             "",
             tom.arg("color:rgba(textColorRgbDark, 1.0);text-decoration:none;"),
             {"x"},
             "Tom"},
            {"emphasis medium",
             R"(<TextLink link="x" emphasis="medium">Tom</TextLink>)",
             "",
             "",
             tom.arg("color:colorBrandPrimary300;text-decoration:underline;"),
             {"x"},
             "Tom"},
            {"hovered True is not active",
             R"(<TextLink link="x" hovered="True">Tom</TextLink>)",
             "",
             "",
             tom.arg(kPrimary),
             {"x"},
             "Tom"},
            {"hovered true in the markup",
             R"(<TextLink link="x" hovered="true">Tom</TextLink>)",
             "",
             "",
             tom.arg(kPrimaryActive),
             {"x"},
             "Tom"},
            {"neutral Dark",
             R"(<TextLink link="x" variant="neutral" color="Dark">Tom</TextLink>)",
             "",
             "",
             tom.arg("color:colorNeutral300;text-decoration:none;"),
             {"x"},
             "Tom"},
            {"neutral Dark active",
             R"(<TextLink link="x" variant="neutral" color="Dark">Tom</TextLink>)",
             "x",
             "",
             tom.arg("color:colorBrandPrimary700;text-decoration:underline;"),
             {"x"},
             "Tom"},
            {"neutral light",
             R"(<TextLink link="x" variant="Neutral">Tom</TextLink>)",
             "",
             "",
             tom.arg("color:colorNeutral200;text-decoration:none;"),
             {"x"},
             "Tom"},
            {"primary dark",
             R"(<TextLink link="x" color="dark">Tom</TextLink>)",
             "",
             "",
             tom.arg("color:colorBrandPrimary500;text-decoration:none;"),
             {"x"},
             "Tom"},
            {"primary dark active",
             R"(<TextLink link="x" color="dark">Tom</TextLink>)",
             "",
             "x",
             tom.arg("color:colorBrandPrimary700;text-decoration:underline;"),
             {"x"},
             "Tom"},
            {"anchor without href",
             "<a>Tom</a>",
             "",
             "",
             QStringLiteral("<a href=\"nolink\" style=\"%1\">Tom</a>").arg(kPrimary),
             {"nolink"},
             "Tom"},
            {"TextLink without link",
             "<TextLink>Tom</TextLink>",
             "",
             "",
             QStringLiteral("<a href=\"nolink\" style=\"%1\">Tom</a>").arg(kPrimary),
             {"nolink"},
             "Tom"},
            {"anchor keeps only href",
             R"(<a href="x" id="i" target="_blank" variant="neutral" link="y" emphasis="medium">Tom</a>)",
             "",
             "",
             tom.arg("color:colorNeutral200;text-decoration:underline;"),
             {"x"},
             "Tom"},
            {"empty href is hovered by default",
             R"(<a href="">Tom</a>)",
             "",
             "",
             QStringLiteral("<a href=\"\" style=\"%1\">Tom</a>").arg(kPrimaryActive),
             {""},
             "Tom"},
            {"a class over the link's colour",
             R"(<TextLink link="x" class=" big  red " style="color:blue">Tom</TextLink>)",
             "",
             "",
             tom.arg("color:green;font-weight:bold;text-decoration:none;"),
             {"x"},
             "Tom"},
            {"classes on other elements",
             R"(<p class="big unknown" style="margin:0">Hi</p>)",
             "",
             "",
             R"(<p style="color:green;font-weight:bold;">Hi</p>)",
             {},
             "Hi"},
            {"entities and a quote survive",
             R"(<TextLink link="?a=1&amp;b=&quot;c&quot;">Tom &amp; Jerry &lt;3</TextLink>)",
             "",
             "",
             QStringLiteral("<a href=\"?a=1&amp;b=&quot;c&quot;\" style=\"%1\">Tom &amp; Jerry &lt;3</a>")
                     .arg(kPrimary),
             {"?a=1&b=\"c\""},
             "Tom &amp; Jerry &lt;3"},
            {"quote inside single-quoted attribute",
             R"(<span title='say "hi"'>x</span>)",
             "",
             "",
             R"(<span title="say &quot;hi&quot;">x</span>)",
             {},
             "x"},
            {"plain elements, self-closing, whitespace-only text dropped",
             "<p>Read <b>this</b>\n <i></i><br/></p> <u>x</u>",
             "",
             "",
             "<p>Read <b>this</b><i/><br/></p><u>x</u>",
             {},
             "Read this\n  x"},
            {"links in document order",
             R"(<a href="2">b</a><p><TextLink link="1">a</TextLink></p>)",
             "",
             "",
             QStringLiteral("<a href=\"2\" style=\"%1\">b</a><p><a href=\"1\" style=\"%1\">a</a></p>").arg(kPrimary),
             {"2", "1"},
             "ba"},
            {"a CDATA section is one space", "<p>a<![CDATA[<x>]]>b</p>", "", "", "<p>a b</p>", {}, "a]]>b"},
            {"non-ASCII text", "<b>Grüße ✓</b>", "", "", "<b>Grüße ✓</b>", {}, "Grüße ✓"},
            {"empty input", "", "", "", "", {}, ""},
    };
    for (const Case& c : cases) {
        // Names the row in the message of a failed check, as the expectations below are shared by
        // the whole table.
        SCOPED_TRACE(c.name);
        ParsedRichText text;
        // "big" has two usable declarations; its colour replaces the link's own, and the style
        // attribute in the markup is dropped. "red" has an empty property name and an empty value,
        // and neither yields a declaration, so class=" big  red " renders like class="big". The
        // stray spaces in that attribute also check that class names are split on runs of
        // whitespace.
        text.setClasses(QVariantMap{{"big", QVariantMap{{"color", "green"}, {"font-weight", "bold"}}},
                                    {"red", QVariantMap{{"", "x"}, {"border", ""}}}});
        // The markup is written last, so its render takes in the classes, the hover and the focus
        // together. Writes made after the markup are covered by SignalsFollowTheirOwnRules.
        text.setHoveredLink(QString::fromUtf8(c.hovered));
        text.setFocusedLink(QString::fromUtf8(c.focused));
        text.setInputText(QString::fromUtf8(c.input));
        EXPECT_EQ(text.outputText(), c.output);
        EXPECT_EQ(text.links(), c.links);
        EXPECT_EQ(text.plainOutputText(), c.plain);
    }
}

// The plain text is the markup with its tags cut out, also when it does not parse.
TEST_F(RichText, PlainTextCutsEveryTagAndKeepsAnUnclosedOne) {
    // A cut runs from a "<" to the next ">", whatever lies between. In "a<b<c>d" it takes "<b<c>"
    // and leaves "ad"; in "<<>>" it takes "<<>" and leaves the last ">". A "<" with no ">" after
    // it stays, as does a ">" with no "<" before it.
    const std::vector<std::pair<const char*, const char*>> cases = {
            {"a <b>c</b> d", "a c d"}, {"x < y", "x < y"}, {"1 <b 2", "1 <b 2"},
            {"a<b<c>d", "ad"},         {"a > b", "a > b"}, {"<<>>", ">"},
    };
    for (const auto& [input, plain] : cases) {
        ParsedRichText text;
        text.setInputText(QString::fromUtf8(input));
        EXPECT_EQ(text.plainOutputText(), QString::fromUtf8(plain)) << input;
    }
}

// Starts from one good render and then writes markup that fails to parse in four ways: an unclosed
// element, a wrong end tag, an unquoted attribute value and a bare "<". The input and its plain
// text move on each time, while the output and links of the last good parse stay.
TEST_F(RichText, AParseErrorKeepsTheOutputAndTheLinks) {
    ParsedRichText text;
    text.setInputText(R"(<TextLink link="x">Tom</TextLink>)");
    const QString output = text.outputText();
    // The spies are attached after the good render, so their counts cover the broken writes alone.
    QSignalSpy outputs(&text, &ParsedRichText::outputTextChanged);
    QSignalSpy links(&text, &ParsedRichText::linksChanged);
    QSignalSpy inputs(&text, &ParsedRichText::inputTextChanged);
    QSignalSpy plains(&text, &ParsedRichText::plainOutputTextChanged);

    // The hovered link grows by one "x" per pass, so each write is a new value and not a repeat
    // that the setter would pass over. On the first pass it becomes "x", the target of the kept
    // link: rendering the earlier markup again would turn that link to its active style and show
    // up in the output check.
    for (const char* broken : {"<b>unclosed", "<b></i>", "<a href=x>y</a>", "a < b"}) {
        SCOPED_TRACE(broken);
        text.setInputText(broken);
        EXPECT_EQ(text.inputText(), broken);
        EXPECT_EQ(text.outputText(), output);
        EXPECT_EQ(text.links(), QStringList{"x"});
        // Writes of the other properties render the same broken markup.
        text.setHoveredLink(text.hoveredLink() + "x");
        text.setClasses(QVariantMap{});
        EXPECT_EQ(text.outputText(), output);
    }
    EXPECT_EQ(outputs.count(), 0);
    EXPECT_EQ(links.count(), 0);
    EXPECT_EQ(inputs.count(), 4);
    // Each broken input also has a plain text unlike the one before it: "Tom" is followed by
    // "unclosed", "", "y" and "a < b", which makes four changes.
    EXPECT_EQ(plains.count(), 4);
}

// Each property has its own condition for announcing a change: input text, hover and focus when
// the value differs, output and plain text when the result differs, links when their number
// differs, classes on each write.
TEST_F(RichText, SignalsFollowTheirOwnRules) {
    ParsedRichText text;
    QSignalSpy inputs(&text, &ParsedRichText::inputTextChanged);
    QSignalSpy outputs(&text, &ParsedRichText::outputTextChanged);
    QSignalSpy plains(&text, &ParsedRichText::plainOutputTextChanged);
    QSignalSpy classes(&text, &ParsedRichText::classesChanged);
    QSignalSpy hovered(&text, &ParsedRichText::hoveredLinkChanged);
    QSignalSpy focused(&text, &ParsedRichText::focusedLinkChanged);
    QSignalSpy links(&text, &ParsedRichText::linksChanged);

    text.setInputText(R"(<TextLink link="a">A</TextLink> and <TextLink link="b">B</TextLink>)");
    text.setInputText(R"(<TextLink link="a">A</TextLink> and <TextLink link="b">B</TextLink>)");
    // The second write carries the same text and so leaves all four counts at one. Fatal here and
    // for the links, because the checks below index into the recorded signals.
    ASSERT_EQ(inputs.count(), 1);
    EXPECT_EQ(outputs.count(), 1);
    EXPECT_EQ(plains.count(), 1);
    ASSERT_EQ(links.count(), 1);
    EXPECT_EQ(links.at(0).at(0).toStringList(), (QStringList{"a", "b"}));
    EXPECT_EQ(outputs.at(0).at(0).toString(), text.outputText());

    // As many links again, to other targets: neither replaced nor announced.
    text.setInputText(R"(<TextLink link="c">C</TextLink> <TextLink link="d">D</TextLink>)");
    EXPECT_EQ(links.count(), 1);
    EXPECT_EQ(text.links(), (QStringList{"a", "b"}));
    // Two links become one. The differing count is what gets the list replaced, from "a", "b" to
    // "c", and announced.
    text.setInputText(R"(<TextLink link="c">C</TextLink>)");
    ASSERT_EQ(links.count(), 2);
    EXPECT_EQ(text.links(), QStringList{"c"});

    // Hovering renders again; the plain text is left as it was.
    plains.clear();
    // Cleared so that the counts below start from the markup with the one link "c".
    outputs.clear();
    text.setHoveredLink("c");
    text.setHoveredLink("c");
    text.setFocusedLink("c");
    text.setFocusedLink("c");
    EXPECT_EQ(hovered.count(), 1);
    EXPECT_EQ(focused.count(), 1);
    // Hovering "c" makes it active and changes the HTML. Focusing the link that is already active
    // yields the same HTML, so the second render is not announced.
    EXPECT_EQ(outputs.count(), 1);
    EXPECT_EQ(plains.count(), 0);

    // Classes are taken on every write, also the same value; only a changed output is announced.
    const QVariantMap wide{{"wide", QVariantMap{{"letter-spacing", 2}}}};
    text.setClasses(wide);
    text.setClasses(wide);
    ASSERT_EQ(classes.count(), 2);
    EXPECT_EQ(classes.at(1).at(0).toMap(), wide);
    EXPECT_EQ(text.classes().toMap(), wide);
    // The current markup uses no class, so the new map leaves its HTML as it was and the count
    // stays at the one from hovering.
    EXPECT_EQ(outputs.count(), 1);
    // The class value is the number 2, not a string; it is written as its text, with no unit
    // added.
    text.setInputText(R"(<span class="wide">C</span>)");
    EXPECT_EQ(text.outputText(), R"(<span style="letter-spacing:2;">C</span>)");
    // Classes that are no map give no class styles.
    text.setClasses(QStringLiteral("wide"));
    // The style attribute is left out altogether when there is nothing to put in it, not written
    // empty.
    EXPECT_EQ(text.outputText(), "<span>C</span>");
}

// Runs on the base fixture, since each block puts its own token file in force and the last check
// needs the project's. The same call gives different colours from one block to the next, which
// would fail if a colour were kept from an earlier call.
TEST_F(VesperTest, LinkColoursReadTheTokensAtEveryCall) {
    using vel::vesper::typography::textLinkColor;
    {
        const TokenFileVariant named(namedTokenFile(), false);
        ASSERT_TRUE(named.ok());
        const QVariant colour = textLinkColor("primary", "light", false);
        EXPECT_EQ(colour.userType(), QMetaType::QString);
        EXPECT_EQ(colour.toString(), "colorBrandPrimary300");
        // Variant and scheme compare exactly here: the component lowers them.
        EXPECT_EQ(textLinkColor("neutral", "Dark", true).toString(), "colorBrandPrimary200");
        // "Plain" is not "plain", so the lookup falls back to the primary colour instead of an
        // rgba() value. In the same way "Dark" above falls back to the light scheme and gives the
        // active colour 200, where the component, passing "dark", gets 700.
        EXPECT_EQ(textLinkColor("Plain", "light", false).toString(), "colorBrandPrimary300");
    }
    {
        // Has a single token, so the other lookups miss. A missing token reads as an empty string:
        // alone it gives "", and inside the plain variant's wrapper it gives "rgba(, 0.8)".
        const TokenFileVariant sparse(QByteArray(R"({"defaultTokens": {"colorBrandPrimary300": "#123456"}})"), false);
        ASSERT_TRUE(sparse.ok());
        EXPECT_EQ(textLinkColor("primary", "light", false).toString(), "#123456");
        EXPECT_EQ(textLinkColor("primary", "light", true).toString(), "");
        EXPECT_EQ(textLinkColor("plain", "dark", true).toString(), "rgba(, 0.8)");
        ParsedRichText text;
        text.setInputText("<a href='x'>y</a>");
        EXPECT_EQ(text.outputText(), R"(<a href="x" style="color:#123456;text-decoration:none;">y</a>)");
        // The opacity follows the state: 1.0 at rest as here, 0.8 when active as in the direct
        // call above. The missing token still leaves a colour declaration in the style.
        text.setInputText("<a href='x' variant='plain'>y</a>");
        EXPECT_EQ(text.outputText(), R"(<a href="x" style="color:rgba(, 1.0);text-decoration:underline;">y</a>)");
    }
    // Both variants are out of scope here, so the expected value is read from the project's token
    // file and not written down, which keeps the check valid when the palette changes.
    EXPECT_EQ(textLinkColor("primary", "light", false).toString(),
              vespertest::projectTokenFile()["defaultTokens"].toObject()["colorBrandPrimary300"].toString());
}

// Pins the names, types and order of the signals and properties that QML documents bind to.
// Renaming or reordering a declaration in the class fails here, even where C++ callers would still
// compile.
TEST_F(RichText, QmlInterfaceInItsOrder) {
    const QMetaObject& meta = ParsedRichText::staticMetaObject;
    EXPECT_STREQ(meta.className(), "vel::vesper::ParsedRichText");
    std::vector<std::string> methods;
    // Starting at methodOffset leaves out what QObject itself declares. The type check in the loop
    // means the class adds signals but no slots or invokable methods.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        EXPECT_EQ(meta.method(i).methodType(), QMetaMethod::Signal);
        // Parameter names are compared as well, because QML signal handlers can read a signal's
        // arguments by those names.
        methods.push_back(meta.method(i).methodSignature().toStdString() + " " +
                          meta.method(i).parameterNames().join(',').toStdString());
    }
    EXPECT_EQ(methods,
              (std::vector<std::string>{"inputTextChanged(QString) inputText", "outputTextChanged(QString) outputText",
                                        "plainOutputTextChanged(QString) plainOutputText",
                                        "classesChanged(QVariant) classes", "hoveredLinkChanged(QString) link",
                                        "focusedLinkChanged(QString) link", "linksChanged(QStringList) links"}));
    std::vector<std::string> properties;
    // propertyOffset skips objectName, which comes from QObject. An entry joins name, type, access
    // and notify signal, for example "links:QStringList:r:linksChanged" for a property that cannot
    // be written.
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty p = meta.property(i);
        properties.push_back(std::string(p.name()) + ":" + p.typeName() + ":" + (p.isWritable() ? "rw" : "r") + ":" +
                             p.notifySignal().name().toStdString());
    }
    EXPECT_EQ(properties, (std::vector<std::string>{
                                  "inputText:QString:rw:inputTextChanged", "outputText:QString:r:outputTextChanged",
                                  "plainOutputText:QString:r:plainOutputTextChanged",
                                  "classes:QVariant:rw:classesChanged", "hoveredLink:QString:rw:hoveredLinkChanged",
                                  "focusedLink:QString:rw:focusedLinkChanged", "links:QStringList:r:linksChanged"}));
    // Both names lead to the one text-link component.
    ASSERT_EQ(vel::vesper::typography::kComponentFactories.size(), 2u);
    // With the size fixed at two, these lookups show that no other tag has a component. An element
    // such as <p> or <b> therefore keeps its own tag in the output.
    EXPECT_EQ(vel::vesper::typography::kComponentFactories.count("TextLink"), 1u);
    EXPECT_EQ(vel::vesper::typography::kComponentFactories.count("a"), 1u);
}

}  // namespace

namespace {

// Markup nested far deeper than any text needs still renders, without a frame per level.
TEST_F(RichText, DeeplyNestedMarkupRenders) {
    // At this depth, one call frame per level in parsing, rendering or freeing the tree could use
    // up a usual thread stack.
    constexpr int kDepth = 200000;
    QString markup;
    for (int i = 0; i < kDepth; ++i) markup += QStringLiteral("<b>");
    markup += QStringLiteral("x");
    for (int i = 0; i < kDepth; ++i) markup += QStringLiteral("</b>");
    ParsedRichText text;
    text.setInputText(markup);
    // The elements have no attributes and are not empty, so the render gives the input back
    // character for character and no separate expected string is needed.
    EXPECT_EQ(text.outputText(), markup);
    EXPECT_EQ(text.plainOutputText(), "x");
}

}  // namespace
