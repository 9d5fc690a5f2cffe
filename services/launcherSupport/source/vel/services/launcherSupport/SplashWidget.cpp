/*
 * Paints the splash (artwork, logo, status line, progress bar and an optional error panel) and
 * handles the mouse and keys for that panel. Setters mostly store state and ask for a repaint, and
 * a timer running every 16 ms keeps the window raised and the bar moving. Painting also records
 * where the artwork, body and buttons ended up, and the mouse handlers test against those
 * rectangles, so they reflect the last paint. Keyboard focus is one index over the body's links
 * followed by the buttons. Window size and placement are chosen when the widget goes from hidden
 * to shown.
 */
#include <vel/services/launcherSupport/SplashLayout.h>
#include <vel/services/launcherSupport/SplashWidget.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

#include <QAbstractTextDocumentLayout>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QScreen>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <utility>

namespace vel::services::launcherSupport {

namespace {

const QColor kLinkColour(100, 163, 255);
// Used for the body when a title stands above it; a body on its own is white.
const QColor kBodyWithTitleColour(216, 214, 220);
const QColor kPanelColour(24, 11, 9);
const QColor kAccentColour(255, 71, 71);
const QColor kFocusedButtonColour(37, 90, 246);
const QColor kButtonOutlineColour(52, 54, 71);
const QColor kButtonTextColour(209, 208, 213);
const QColor kTrackColour(98, 98, 111);

// Compiled once for the process.
const QRegularExpression& linkExpression() {
    // Group 1 is the opening quote, which \1 requires again at the end, and group 2 is the
    // address. The lazy (.*?) stops at the first closing tag, so two links in one body stay two
    // matches. A tag matches only if href is its sole attribute.
    static const QRegularExpression expression(QStringLiteral(R"re(<a\s+href\s*=\s*(['"])([^'"]+)\1\s*>(.*?)</a>)re"),
                                               QRegularExpression::CaseInsensitiveOption);
    return expression;
}

bool readWindowed() {
    // In a build that is not configurable the setting is never consulted. Elsewhere a config
    // system that does not exist yet counts as not windowed.
    if constexpr (!isConfigurableBuild) return false;
    const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr && config->get<bool>("qa.TamberModeSplashScreenWindowed", false);
}

// A negative weight leaves the base font's weight as it is.
QFont sized(const QFont& base, int points, int weight = -1) {
    QFont font(base);
    font.setPointSize(points);
    if (weight >= 0) font.setWeight(weight);
    return font;
}

layout::ArtworkOptions optionsOf(bool fillScreen, bool fitToHeight, bool hasArtworkScale, float artworkScale) {
    return {fillScreen, fitToHeight, hasArtworkScale, artworkScale};
}

}  // namespace

// The windowed choice is made once, before the flags that depend on it, and later sizing and
// painting follow it.
SplashWidget::SplashWidget(QWidget* parent) : QWidget(parent), windowed(readWindowed()) {
    if (windowed) {
        // CustomizeWindowHint drops the default decorations, which leaves a title bar without the
        // usual buttons.
        setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint);
    } else {
        setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        // Needed for the partly or fully transparent backdrop that paintBackground draws around
        // the artwork.
        setAttribute(Qt::WA_TranslucentBackground);
    }
    setWindowTitle(QStringLiteral("Quarn Splash Screen"));
    // Without tracking, Qt sends move events only while a button is held, and hovering would not
    // be noticed.
    setAttribute(Qt::WA_MouseTracking);
    setFocusPolicy(Qt::StrongFocus);
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setStyleStrategy(QFont::PreferAntialias);
    setFont(font);

    animationTimer = new QTimer(this);
    // About 60 ticks a second, from construction on, even while the widget is hidden. The three
    // timers are children of the widget, so Qt deletes them with it.
    animationTimer->setInterval(16);
    connect(animationTimer, &QTimer::timeout, this, [this] { tick(); });
    animationTimer->start();
    stopTimer = new QTimer(this);
    stopTimer->setSingleShot(true);
    // Expiry of this timer only raises stopRequested, leaving the stopping to whoever listens,
    // whereas the hide timer acts on the widget directly.
    connect(stopTimer, &QTimer::timeout, this, &SplashWidget::stopRequested);
    hideTimer = new QTimer(this);
    hideTimer->setSingleShot(true);
    connect(hideTimer, &QTimer::timeout, this, &QWidget::hide);

    createdAtMs = QDateTime::currentMSecsSinceEpoch();
}

// The document is created without a parent, so it has to be deleted by hand here, in setError and
// in clearError.
SplashWidget::~SplashWidget() { delete bodyDocument; }

void SplashWidget::setOptions(bool fill, bool fit, bool timing, float scale, bool hasScale) {
    // A windowed splash never fills the screen, so other code can test fillScreen alone. No
    // repaint is requested here; new options show with the next paint.
    fillScreen = fill && !windowed;
    fitToHeight = fit;
    showTiming = timing;
    artworkScale = scale;
    hasArtworkScale = hasScale;
}

// Each image may be null: painting then leaves out the logo or icon, and without artwork uses the
// whole widget as content area.
void SplashWidget::setImages(QImage newArtwork, QImage newLogo, QImage newErrorIcon) {
    artwork = std::move(newArtwork);
    logo = std::move(newLogo);
    errorIcon = std::move(newErrorIcon);
}

void SplashWidget::setProgress(float value) {
    // Sets the target only. The bar on screen follows through shownProgress, which moves a step
    // with each paint.
    progress = std::clamp(value, 0.0f, 1.0f);
    update();
}

void SplashWidget::setStatusText(QString text) {
    statusText = std::move(text);
    update();
}

// Raises the window again on each tick while keep-on-top is set. Repaints are requested only when
// the displayed second changes or the bar still lags its target by more than 0.001, so an idle
// splash is not redrawn. The bar's own step is taken in paintStatus.
void SplashWidget::tick() {
    if (keepOnTop && isVisible()) raise();
    if (showTiming) {
        const int64_t seconds = (QDateTime::currentMSecsSinceEpoch() - createdAtMs) / 1000;
        if (seconds != shownSeconds) {
            shownSeconds = seconds;
            update();
            return;
        }
    }
    if (std::fabs(shownProgress - progress) > 0.001f) update();
}

void SplashWidget::setKeepOnTop(bool on) {
    keepOnTop = on;
    if (on && isVisible()) raise();
}

void SplashWidget::setShown(bool show) {
    if (!show) {
        hide();
        return;
    }
    // Size and position are left alone while the widget is visible, so artwork set later does not
    // resize a windowed splash until it is hidden and shown again.
    if (isVisible()) return;
    if (windowed) {
        const QScreen* current = screen();
        // The fallback size is used when Qt reports no screen for the widget.
        const QRect available = current != nullptr ? current->availableGeometry() : QRect(0, 0, 1102, 620);
        const QSize size = layout::windowedSize(optionsOf(fillScreen, fitToHeight, hasArtworkScale, artworkScale),
                                                available.size(), artwork.isNull() ? QSize() : artwork.size());
        setFixedSize(size);
        move(available.center() - QPoint(size.width() / 2, size.height() / 2));
        showNormal();
    } else {
        // Without a window manager X11 ignores the full-screen state: the geometry says it too.
        if (const QScreen* current = screen()) setGeometry(current->geometry());
        showFullScreen();
    }
    raise();
    activateWindow();
}

// Addresses in the order they appear, repeats included. The focus index relies on that order, and
// setError, keyPressEvent and paintErrorPanel all take their link count from here.
QStringList SplashWidget::links() const {
    QStringList found;
    auto matches = linkExpression().globalMatch(errorBody);
    while (matches.hasNext()) found.push_back(matches.next().captured(2));
    return found;
}

// Replaces whatever panel was up, resets hover and focus, and shows the widget if it was hidden.
// The button rectangles are filled in by the next paint.
void SplashWidget::setError(QString title, QString body, std::vector<Button> newButtons) {
    errorShown = true;
    errorTitle = std::move(title);
    errorBody = std::move(body);
    buttons = std::move(newButtons);
    hoverIndex = -1;
    const qsizetype linkCount = links().size();
    if (!buttons.empty()) {
        // Links come first in the focus order, so this index is the first button. With two links
        // and two buttons, 0 and 1 are links, 2 and 3 are buttons, and the focus starts at 2.
        focusIndex = linkCount;
    } else {
        focusIndex = linkCount > 0 ? 0 : -1;
    }
    delete bodyDocument;
    bodyDocument = new QTextDocument();
    bodyDocument->setDocumentMargin(0);
    // Has to come before setHtml, because Qt applies a default style sheet only to HTML set after
    // it.
    bodyDocument->setDefaultStyleSheet(QStringLiteral("a { color: rgb(%1,%2,%3); }")
                                               .arg(kLinkColour.red())
                                               .arg(kLinkColour.green())
                                               .arg(kLinkColour.blue()));
    const QColor bodyColour = errorTitle.isEmpty() ? QColor(Qt::white) : kBodyWithTitleColour;
    bodyDocument->setHtml(QStringLiteral("<span style=\"color:rgb(%1,%2,%3);\">%4</span>")
                                  .arg(bodyColour.red())
                                  .arg(bodyColour.green())
                                  .arg(bodyColour.blue())
                                  .arg(errorBody));
    setShown(true);
    // setShown does nothing for a widget already on screen, so it is raised and activated here to
    // let the keyboard reach the panel. A panel with nothing to choose does not take the focus.
    if (!buttons.empty() || linkCount > 0) {
        raise();
        activateWindow();
    }
    update();
}

// Drops the panel but leaves the widget visible. Button actions are destroyed here, so a caller
// running one must hold its own copy. errorShown goes false together with the document, which
// paintErrorPanel uses without a null test.
void SplashWidget::clearError() {
    errorShown = false;
    errorTitle.clear();
    errorBody.clear();
    buttons.clear();
    delete bodyDocument;
    bodyDocument = nullptr;
    focusIndex = -1;
    hoverIndex = -1;
    update();
}

// Starting a timer that is already running begins its wait again with the new length.
void SplashWidget::startStopTimer(int milliseconds) { stopTimer->start(milliseconds); }

void SplashWidget::startHideTimer(int milliseconds) { hideTimer->start(milliseconds); }

void SplashWidget::stopTimers() {
    stopTimer->stop();
    hideTimer->stop();
}

// A link in the body comes from another process: only web links are handed on.
void SplashWidget::openLink(const QString& link) {
    const QUrl url(link);
    // An address without a scheme yields an empty string here and is refused too.
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        VEL_LOG(WARN, "Refusing to open splash link [{}]: only http and https links are opened", link.toStdString());
        return;
    }
    QDesktopServices::openUrl(url);
}

int64_t SplashWidget::buttonAt(const QPoint& point) const {
    for (size_t i = 0; i < buttons.size(); ++i) {
        // A null rectangle marks a button not yet painted, which cannot be hit. The result is -1
        // when no button is under the point.
        if (!buttons[i].rect.isNull() && buttons[i].rect.contains(point)) return static_cast<int64_t>(i);
    }
    return -1;
}

QString SplashWidget::anchorAt(const QPoint& point) const {
    if (bodyDocument == nullptr || !bodyRect.contains(point)) return {};
    // The document has its own origin, so the point is shifted by the same corner that
    // paintErrorPanel moves the painter to.
    return bodyDocument->documentLayout()->anchorAt(QPointF(point - bodyRect.topLeft()));
}

// A left click is offered to the buttons first, then to links in the body, then to the splash
// itself. Clearing the panel after a button click is left to the button's action.
void SplashWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    if (errorShown) {
        const int64_t pressed = buttonAt(event->pos());
        if (pressed >= 0) {
            // A copy: the action may clear the panel and with it the buttons.
            const std::function<void()> action = buttons[static_cast<size_t>(pressed)].action;
            if (action) action();
            return;
        }
        const QString anchor = anchorAt(event->pos());
        if (!anchor.isEmpty()) {
            // Otherwise the next tick would raise the splash over the browser that is about to
            // open.
            keepOnTop = false;
            openLink(anchor);
            return;
        }
    }
    keepOnTop = false;
    // Beside artwork that does not fill the screen, a click turns the backdrop transparent so that
    // what lies behind shows through; a click on the artwork brings the splash forward.
    if (!fillScreen) {
        if (artworkRect.contains(event->pos())) {
            raise();
        } else {
            backdropAlpha = 0;
            update();
        }
    }
}

void SplashWidget::mouseMoveEvent(QMouseEvent* event) {
    if (!errorShown) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const int64_t over = buttonAt(event->pos());
    if (over >= 0) {
        // Moves within the same button change nothing on screen, so a repaint is requested only
        // when the hovered index changes.
        if (over != hoverIndex) {
            hoverIndex = over;
            update();
        }
        setCursor(Qt::ArrowCursor);
        return;
    }
    if (hoverIndex != -1) {
        hoverIndex = -1;
        update();
    }
    setCursor(anchorAt(event->pos()).isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
}

void SplashWidget::leaveEvent(QEvent* event) {
    // No move events arrive once the pointer is outside, so the highlight is removed here.
    if (hoverIndex != -1) {
        hoverIndex = -1;
        update();
    }
    QWidget::leaveEvent(event);
}

bool SplashWidget::focusNextPrevChild(bool next) {
    // Returning false makes Qt pass Tab on to keyPressEvent, which moves the focus within the
    // panel.
    if (errorShown) return false;
    return QWidget::focusNextPrevChild(next);
}

void SplashWidget::keyPressEvent(QKeyEvent* event) {
    if (!errorShown) {
        QWidget::keyPressEvent(event);
        return;
    }
    const QStringList bodyLinks = links();
    const int64_t linkCount = bodyLinks.size();
    const int64_t items = linkCount + static_cast<int64_t>(buttons.size());
    const int key = event->key();
    const bool shift = (event->modifiers() & Qt::ShiftModifier) != 0;
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
        // With no links and no buttons the index is -1, and the key has no effect.
        if (focusIndex < 0 || focusIndex >= items) return;
        // Opening a link leaves the panel up, so the user can come back and choose a button.
        if (focusIndex < linkCount) {
            keepOnTop = false;
            openLink(bodyLinks[static_cast<int>(focusIndex)]);
            return;
        }
        // The action is copied because clearError destroys the buttons. It runs after the clearing
        // so that an error it shows itself is not wiped away again.
        const std::function<void()> action = buttons[static_cast<size_t>(focusIndex - linkCount)].action;
        clearError();
        keepOnTop = false;
        if (action) action();
        return;
    }
    int step = 0;
    if (key == Qt::Key_Backtab || key == Qt::Key_Left || key == Qt::Key_Up || (key == Qt::Key_Tab && shift)) {
        step = -1;
    } else if (key == Qt::Key_Tab || key == Qt::Key_Right || key == Qt::Key_Down) {
        step = 1;
    } else {
        QWidget::keyPressEvent(event);
        return;
    }
    // With fewer than two items there is nowhere to move.
    if (items < 2) return;
    if (focusIndex < 0) {
        focusIndex = 0;
    } else {
        // Adding items keeps the value from going negative when stepping back: with four items, 0
        // - 1 + 4 gives 3, the last one.
        focusIndex = (focusIndex + step + items) % items;
    }
    update();
}

void SplashWidget::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QRect content = rect();
    // Has to run first, since it sets the content rectangle that the panel and status line are
    // placed in. The status line comes last and so lies over the panel if they meet.
    paintBackground(painter, content);
    if (errorShown) {
        paintErrorPanel(painter, content);
    } else {
        // Null rectangles keep buttonAt from hitting buttons that are not on screen.
        for (Button& button : buttons) button.rect = QRect();
    }
    paintStatus(painter, content);
}

// content is an output: the whole widget without artwork, otherwise the visible part of the
// artwork.
void SplashWidget::paintBackground(QPainter& painter, QRect& content) {
    const int W = width();
    const int H = height();
    if (!windowed) {
        QColor backdrop(0, 0, 0);
        backdrop.setAlpha(fillScreen ? 255 : backdropAlpha);
        painter.fillRect(rect(), backdrop);
    }
    content = rect();
    if (artwork.isNull()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const layout::ArtworkOptions options = optionsOf(fillScreen, fitToHeight, hasArtworkScale, artworkScale);
    const layout::ArtworkPlacement placed = layout::placeArtwork(options, windowed, QSize(W, H), artwork.size());
    content = layout::contentArea(placed.target, QSize(W, H));
    // Kept for mousePressEvent, which tells clicks on the artwork from clicks beside it.
    artworkRect = content;
    painter.drawImage(placed.target, artwork, placed.source);
    if (!logo.isNull()) {
        const float scale = layout::logoScale(options, placed.target.size(), artwork.size(), logo.size());
        painter.drawImage(layout::logoRect(content, scale, logo.size()), logo);
    }
}

// Runs only while errorShown is set, which guarantees a body document. Text is measured before
// anything is drawn, because the panel's height depends on how title and body wrap.
void SplashWidget::paintErrorPanel(QPainter& painter, const QRect& content) {
    const int linkCount = static_cast<int>(links().size());
    const int64_t items = linkCount + static_cast<int64_t>(buttons.size());
    if (focusIndex >= items) focusIndex = items - 1;
    // Negative while a link has the focus, so no button is then drawn as focused.
    const int64_t focusedButton = focusIndex - linkCount;

    const QFont bodyFont = sized(font(), 13);
    const QFont titleFont = sized(font(), 16, 75);
    const QFontMetrics bodyMetrics(bodyFont);
    const int buttonHeight = layout::buttonHeight(bodyMetrics.ascent(), bodyMetrics.descent());
    std::vector<int> widths;
    widths.reserve(buttons.size());
    for (const Button& button : buttons) {
        widths.push_back(layout::buttonWidth(bodyMetrics.horizontalAdvance(button.text)));
    }

    const bool hasTitle = !errorTitle.isEmpty();
    const bool hasIcon = !errorIcon.isNull();
    const int left = content.left();
    const int top = content.top();
    const int areaWidth = content.width();
    const layout::PanelColumns columns =
            layout::panelColumns(areaWidth, hasTitle, hasIcon, buttons.size(), widths.empty() ? 0 : widths.front());

    int titleHeight = 0;
    if (hasTitle) {
        const QFontMetrics titleMetrics(titleFont);
        // The wrapping width must equal that of the box the title is drawn in below, or the
        // measured height would not fit. 9999 merely leaves the height unlimited in practice.
        titleHeight = titleMetrics
                              .boundingRect(QRect(0, 0, columns.titleTextWidth - 25, 9999),
                                            Qt::AlignLeft | Qt::TextWordWrap, errorTitle)
                              .height();
    }

    const QColor bodyColour = hasTitle ? kBodyWithTitleColour : QColor(Qt::white);
    bodyDocument->setDefaultFont(bodyFont);
    // The width goes in before size is asked for, since wrapping decides the height. Rounding up
    // keeps a fractional last row inside the rectangle.
    bodyDocument->setTextWidth(columns.bodyWidth);
    const int documentHeight = static_cast<int>(std::ceil(bodyDocument->size().height()));
    const layout::PanelHeights heights =
            layout::panelHeights(hasTitle, hasIcon, titleHeight, documentHeight, buttons.size(), buttonHeight);

    painter.fillRect(QRect(left, top, areaWidth, heights.panel), kPanelColour);
    painter.fillRect(QRect(left, top, areaWidth, 6), kAccentColour);

    if (hasTitle) {
        if (hasIcon) painter.drawImage(QRect(left + 24, top + 6 + (heights.titleArea - 32) / 2, 32, 32), errorIcon);
        painter.setFont(titleFont);
        painter.setPen(Qt::white);
        painter.drawText(
                QRect(QPoint(left + columns.titleIndent, top + 6),
                      QPoint(left + columns.titleIndent + columns.titleTextWidth - 25, top + heights.titleArea)),
                Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, errorTitle);
    }

    // 22 is the accent strip's 6 plus a gap of 16, and is part of the 38 that panelHeights adds.
    const int bodyTop = top + heights.titleArea + 22;
    if (!hasTitle && hasIcon) {
        painter.drawImage(QRect(left + 24, bodyTop + (heights.body - 32) / 2, 32, 32), errorIcon);
    }
    // Centres text that is lower than the icon: without a title, a 20 high document in a 32 high
    // body moves down by 6.
    bodyRect = QRect(left + columns.bodyIndent, bodyTop + (heights.body - documentHeight) / 2, columns.bodyWidth,
                     documentHeight);
    // The saved state undoes the shift afterwards, as the buttons are placed in widget
    // coordinates.
    painter.save();
    painter.translate(bodyRect.topLeft());
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette.setColor(QPalette::Text, bodyColour);
    bodyDocument->documentLayout()->draw(&painter, context);
    painter.restore();

    const std::vector<QRect> rects =
            layout::buttonRects(left, areaWidth, bodyTop, hasTitle, heights, widths, buttonHeight);
    painter.setFont(bodyFont);
    for (size_t i = 0; i < buttons.size(); ++i) {
        Button& button = buttons[i];
        // Stored for the hit tests in buttonAt, so the clickable area is exactly what was drawn.
        button.rect = rects[i];
        const bool focused = static_cast<int64_t>(i) == focusedButton;
        QColor fill = focused ? kFocusedButtonColour : kPanelColour;
        // Hovering lightens whichever fill was chosen, so a focused button stays recognisable
        // under the pointer.
        if (static_cast<int64_t>(i) == hoverIndex) fill = layout::lighten(fill);
        QPainterPath path;
        path.addRoundedRect(QRectF(button.rect), 4, 4);
        painter.fillPath(path, fill);
        if (!focused) {
            painter.setPen(kButtonOutlineColour);
            painter.drawPath(path);
        }
        painter.setPen(focused ? QColor(Qt::white) : kButtonTextColour);
        painter.drawText(button.rect, Qt::AlignCenter, button.text);
    }
}

void SplashWidget::paintStatus(QPainter& painter, const QRect& content) {
    const QFont statusFont = sized(font(), 13);
    const QFontMetrics metrics(statusFont);
    const int lineHeight = metrics.height();
    const int left = content.left();
    const int width = content.width();
    const int bottom = content.top() + content.height();
    const int barTop = bottom - 10;
    // The shading is four text lines high, which gives the white status text a dark ground on
    // bright artwork.
    const int shade = static_cast<int>(4 * lineHeight);

    QLinearGradient gradient(0, barTop - shade, 0, barTop);
    gradient.setColorAt(0, QColor(0, 0, 0, 0));
    QColor dark(0, 0, 0);
    // Comes to an opacity of 0.8 just above the bar.
    dark.setAlphaF(0xCCCC / 65535.0);
    gradient.setColorAt(1, dark);
    // A rectangle made from two points includes both corners, hence the - 1, and bottom - 11 as
    // the last row above the bar.
    painter.fillRect(QRect(QPoint(left, barTop - shade), QPoint(left + width - 1, bottom - 11)), gradient);

    if (!statusText.isEmpty()) {
        QString text = statusText;
        if (showTiming) {
            // Whole seconds since the widget was constructed, not since it was shown. tick asks
            // for a repaint when this number changes.
            text += QStringLiteral(" (%1s)").arg((QDateTime::currentMSecsSinceEpoch() - createdAtMs) / 1000);
        }
        painter.setFont(statusFont);
        painter.setPen(Qt::white);
        painter.drawText(QRect(QPoint(left + 8, bottom - static_cast<int>(1.5 * lineHeight) - 14),
                               QPoint(left + width - 1, bottom - 15)),
                         Qt::AlignLeft | Qt::AlignBottom, text);
    }

    // The animation advances here, once for each paint, so a repaint asked for by another change
    // moves the bar as well.
    shownProgress = layout::animateProgress(shownProgress, progress);
    painter.fillRect(QRect(QPoint(left, barTop), QPoint(left + width - 1, bottom - 1)), kTrackColour);
    // Cut to whole pixels: 1102 wide at 0.5 fills 551. A fill under one pixel is not drawn.
    const int filled = static_cast<int>(static_cast<float>(width) * shownProgress);
    if (filled > 0) painter.fillRect(QRect(left, barTop, filled, 10), Qt::white);
}

}  // namespace vel::services::launcherSupport
