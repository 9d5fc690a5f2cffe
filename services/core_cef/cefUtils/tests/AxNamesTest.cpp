#include <vel/services/cefUtils/AxNames.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vel::services::cefUtils;

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> names;
    std::stringstream in(list);
    std::string name;
    while (std::getline(in, name, ',')) {
        const size_t first = name.find_first_not_of(' ');
        names.push_back(name.substr(first));
    }
    return names;
}

// The names of each positional table, value = position from 1.
const char kRoles[] =
        "abbr, alert, alertDialog, application, article, audio, banner, blockquote, button, canvas, caption, caret, "
        "cell, checkBox, client, code, colorWell, column, columnHeader, comboBoxGrouping, comboBoxMenuButton, "
        "comboBoxSelect, complementary, comment, contentDeletion, contentInsertion, contentInfo, date, dateTime, "
        "definition, descriptionList, descriptionListDetail, descriptionListTerm, desktop, details, dialog, "
        "directory, disclosureTriangle, docAbstract, docAcknowledgments, docAfterword, docAppendix, docBackLink, "
        "docBiblioEntry, docBibliography, docBiblioRef, docChapter, docColophon, docConclusion, docCover, "
        "docCredit, docCredits, docDedication, docEndnote, docEndnotes, docEpigraph, docEpilogue, docErrata, "
        "docExample, docFootnote, docForeword, docGlossary, docGlossref, docIndex, docIntroduction, docNoteRef, "
        "docNotice, docPageBreak, docPageFooter, docPageHeader, docPageList, docPart, docPreface, docPrologue, "
        "docPullquote, docQna, docSubtitle, docTip, docToc, document, embeddedObject, emphasis, feed, figcaption, "
        "figure, footer, footerAsNonLandmark, form, genericContainer, graphicsDocument, graphicsObject, "
        "graphicsSymbol, grid, group, header, headerAsNonLandmark, heading, iframe, iframePresentational, image, "
        "imeCandidate, inlineTextBox, inputTime, keyboard, labelText, layoutTable, layoutTableCell, "
        "layoutTableRow, legend, lineBreak, link, list, listBox, listBoxOption, listGrid, listItem, listMarker, "
        "log, main, mark, marquee, math, mathMLFraction, mathMLIdentifier, mathMLMath, mathMLMultiscripts, "
        "mathMLNoneScript, mathMLNumber, mathMLOperator, mathMLOver, mathMLPrescriptDelimiter, mathMLRoot, "
        "mathMLRow, mathMLSquareRoot, mathMLStringLiteral, mathMLSub, mathMLSubSup, mathMLSup, mathMLTable, "
        "mathMLTableCell, mathMLTableRow, mathMLText, mathMLUnder, mathMLUnderOver, menu, menuBar, menuItem, "
        "menuItemCheckBox, menuItemRadio, menuListOption, menuListPopup, meter, navigation, none, note, pane, "
        "paragraph, pdfActionableHighlight, pdfRoot, pluginObject, popUpButton, portal, pre, progressIndicator, "
        "radioButton, radioGroup, region, rootWebArea, row, rowGroup, rowHeader, ruby, rubyAnnotation, scrollBar, "
        "scrollView, search, searchBox, section, slider, spinButton, splitter, staticText, status, strong, "
        "subscript, suggestion, superscript, svgRoot, switch, tab, tabList, tabPanel, table, tableHeaderContainer, "
        "term, textField, textFieldWithComboBox, time, timer, titleBar, toggleButton, toolbar, tooltip, tree, "
        "treeGrid, treeItem, video, webView, window";
const char kEvents[] =
        "activedescendantchanged, alert, ariaAttributeChanged, autocorrectionOccured, blur, checkedStateChanged, "
        "childrenChanged, clicked, controlsChanged, documentSelectionChanged, documentTitleChanged, endOfTest, "
        "expandedChanged, focus, focusAfterMenuClose, focusContext, hide, hitTestResult, hover, imageFrameUpdated, "
        "layoutComplete, liveRegionCreated, liveRegionChanged, loadComplete, loadStart, locationChanged, "
        "mediaStartedPlaying, mediaStoppedPlaying, menuEnd, menuListValueChanged, menuPopupEnd, menuPopupStart, "
        "menuStart, mouseCanceled, mouseDragged, mouseMoved, mousePressed, mouseReleased, rowCollapsed, "
        "rowCountChanged, rowExpanded, scrollPositionChanged, scrolledToAnchor, selectedChildrenChanged, "
        "selection, selectionAdd, selectionRemove, show, stateChanged, textChanged, textSelectionChanged, "
        "tooltipClosed, tooltipOpened, treeChanged, valueChanged, windowActivated, windowDeactivated, "
        "windowVisibilityChanged";
const char kStringAttributes[] =
        "accessKey, appId, ariaInvalidValue, autoComplete, checkedStateDescription, childTreeId, "
        "childTreeNodeAppId, className, containerLiveRelevant, containerLiveStatus, description, display, "
        "fontFamily, htmlTag, imageAnnotation, imageDataUrl, innerHtml, inputType, keyShortcuts, language, name, "
        "liveRelevant, liveStatus, placeholder, role, roleDescription, tooltip, url, value, virtualContent";
const char kIntAttributes[] =
        "defaultActionVerb, scrollX, scrollXMin, scrollXMax, scrollY, scrollYMin, scrollYMax, textSelStart, "
        "textSelEnd, ariaColumnCount, ariaCellColumnIndex, ariaCellColumnSpan, ariaRowCount, ariaCellRowIndex, "
        "ariaCellRowSpan, tableRowCount, tableColumnCount, tableHeaderId, tableRowIndex, tableRowHeaderId, "
        "tableColumnIndex, tableColumnHeaderId, tableCellColumnIndex, tableCellColumnSpan, tableCellRowIndex, "
        "tableCellRowSpan, sortDirection, hierarchicalLevel, nameFrom, descriptionFrom, activedescendantId, "
        "errormessageId, inPageLinkTargetId, memberOfId, nextOnLineId, popupForId, previousOnLineId, restriction, "
        "setSize, posInSet, colorValue, ariaCurrentState, backgroundColor, color, haspopup, imageAnnotationStatus, "
        "invalidState, checkedState, listStyle, text-align, textDirection, textPosition, textStyle, "
        "textOverlineStyle, textStrikethroughStyle, textUnderlineStyle, previousFocusId, nextFocusId, dropeffect, "
        "domNodeId";
const char kFloatAttributes[] =
        "valueForRange, minValueForRange, maxValueForRange, stepValueForRange, fontSize, fontWeight, textIndent, "
        "childTreeScale";
const char kBoolAttributes[] =
        "busy, nonAtomicTextFieldRoot, containerLiveAtomic, containerLiveBusy, liveAtomic, modal, "
        "updateLocationOnly, canvasHasFallback, scrollable, clickable, clipsChildren, notUserSelectableStyle, "
        "selected, selectedFromFocus, supportsTextLocation, grabbed, isLineBreakingObject, isPageBreakingObject, "
        "hasAriaAttribute, touchPassthrough";

using Lookup = std::function<long long(const std::string&)>;

template <class E>
Lookup asNumber(E (*lookup)(const std::string&)) {
    return [lookup](const std::string& name) { return static_cast<long long>(lookup(name)); };
}

struct Table {
    const char* label;
    Lookup lookup;
    std::vector<std::pair<std::string, long long>> entries;
};

std::vector<std::pair<std::string, long long>> positional(const char* list) {
    std::vector<std::pair<std::string, long long>> entries;
    long long value = 1;
    for (const std::string& name : split(list)) entries.emplace_back(name, value++);
    return entries;
}

std::vector<Table> tables() {
    return {
            {"role", asNumber(axRoleFromString), positional(kRoles)},
            {"event", asNumber(axEventFromString), positional(kEvents)},
            {"state",
             asNumber(axStateFromString),
             {{"autofillAvailable", 1},
              {"collapsed", 2},
              {"default", 4},
              {"editable", 8},
              {"expanded", 16},
              {"focusable", 32},
              {"horizontal", 64},
              {"hovered", 128},
              {"ignored", 256},
              {"invisible", 512},
              {"linked", 1024},
              {"multiline", 2048},
              {"multiselectable", 4096},
              {"protected", 8192},
              {"required", 16384},
              {"richlyEditable", 32768},
              {"vertical", 65536},
              {"visited", 131072}}},
            {"string attribute", asNumber(axStringAttributeFromString), positional(kStringAttributes)},
            {"int attribute", asNumber(axIntAttributeFromString), positional(kIntAttributes)},
            {"float attribute", asNumber(axFloatAttributeFromString), positional(kFloatAttributes)},
            {"bool attribute", asNumber(axBoolAttributeFromString), positional(kBoolAttributes)},
            {"restriction", asNumber(axRestrictionFromString), {{"readOnly", 1}, {"disabled", 2}}},
            {"checked state", asNumber(axCheckedStateFromString), {{"false", 1}, {"true", 2}, {"mixed", 3}}},
            {"text style",
             asNumber(axTextStyleFromString),
             {{"bold", 1}, {"italic", 2}, {"underline", 4}, {"lineThrough", 8}, {"overline", 16}}},
    };
}

TEST(AxNames, EveryNameOfEveryTableHasItsNumber) {
    const std::vector<Table> all = tables();
    EXPECT_EQ(all[0].entries.size(), 209u);
    EXPECT_EQ(all[1].entries.size(), 58u);
    EXPECT_EQ(all[3].entries.size(), 30u);
    EXPECT_EQ(all[4].entries.size(), 60u);
    for (const Table& table : all) {
        for (const auto& [name, value] : table.entries) {
            EXPECT_EQ(table.lookup(name), value) << table.label << " " << name;
        }
    }
}

TEST(AxNames, EnumeratorsCarryTheTableNumbers) {
    EXPECT_EQ(static_cast<int>(AxRole::None), 154);
    EXPECT_EQ(static_cast<int>(AxRole::RootWebArea), 168);
    EXPECT_EQ(static_cast<int>(AxRole::ToggleButton), 201);
    EXPECT_EQ(static_cast<int>(AxRole::WebView), 208);
    EXPECT_EQ(static_cast<int>(AxRole::Window), 209);
    EXPECT_EQ(static_cast<int>(AxEvent::CheckedStateChanged), 6);
    EXPECT_EQ(static_cast<int>(AxEvent::Focus), 14);
    EXPECT_EQ(static_cast<int>(AxEvent::TextChanged), 50);
    EXPECT_EQ(static_cast<int>(AxEvent::TextSelectionChanged), 51);
    EXPECT_EQ(static_cast<int>(AxEvent::ValueChanged), 55);
    EXPECT_EQ(static_cast<int>(AxStringAttribute::Description), 11);
    EXPECT_EQ(static_cast<int>(AxStringAttribute::KeyShortcuts), 19);
    EXPECT_EQ(static_cast<int>(AxStringAttribute::Name), 21);
    EXPECT_EQ(static_cast<int>(AxStringAttribute::Value), 29);
    EXPECT_EQ(static_cast<int>(AxIntAttribute::ScrollX), 2);
    EXPECT_EQ(static_cast<int>(AxIntAttribute::ScrollY), 5);
    EXPECT_EQ(static_cast<int>(AxIntAttribute::Restriction), 38);
    EXPECT_EQ(static_cast<int>(AxIntAttribute::ColorValue), 41);
    EXPECT_EQ(static_cast<int>(AxIntAttribute::BackgroundColor), 43);
    EXPECT_EQ(static_cast<int>(AxIntAttribute::Color), 44);
    EXPECT_EQ(static_cast<int>(AxIntAttribute::CheckedState), 48);
    EXPECT_EQ(static_cast<int>(AxIntAttribute::TextAlign), 50);
    EXPECT_EQ(static_cast<int>(AxIntAttribute::TextStyle), 53);
    EXPECT_EQ(static_cast<int>(AxBoolAttribute::Busy), 1);
    EXPECT_EQ(static_cast<int>(AxBoolAttribute::Modal), 6);
    EXPECT_EQ(static_cast<int>(AxBoolAttribute::Selected), 13);
    EXPECT_EQ(static_cast<unsigned>(AxState::Ignored), 256u);
    EXPECT_EQ(static_cast<unsigned>(AxTextStyle::Underline), 4u);
}

TEST(AxNames, MatchingIsExactAndUnknownNamesGiveZero) {
    EXPECT_EQ(axRoleFromString("Button"), AxRole::Unknown);
    EXPECT_EQ(axRoleFromString("button"), AxRole::Button);
    EXPECT_EQ(axRoleFromString(" button"), AxRole::Unknown);
    EXPECT_EQ(axRoleFromString("unknown"), AxRole::Unknown);
    EXPECT_EQ(axEventFromString("activeDescendantChanged"), AxEvent::None);
    EXPECT_EQ(axEventFromString("autocorrectionOccurred"), AxEvent::None);
    EXPECT_EQ(axIntAttributeFromString("text-align"), AxIntAttribute::TextAlign);
    EXPECT_EQ(axIntAttributeFromString("textAlign"), AxIntAttribute::None);
    EXPECT_EQ(axStringAttributeFromString("appId"), AxStringAttribute::AppId);
    EXPECT_EQ(static_cast<int>(axStringAttributeFromString("role")), 25);

    EXPECT_EQ(axRoleFromString("none"), AxRole::None);
    for (const Table& table : tables()) {
        EXPECT_EQ(table.lookup(""), 0) << table.label;
        if (std::string(table.label) != "role") {
            EXPECT_EQ(table.lookup("none"), 0) << table.label;
        }
    }
}

}  // namespace
