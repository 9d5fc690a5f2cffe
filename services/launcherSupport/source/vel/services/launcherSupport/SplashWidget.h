#pragma once

// The native splash: game artwork with a logo, a status line with an animated progress bar, and an
// error panel with a title, a rich-text body with links and a row of buttons driven by mouse or
// keyboard. Everything is painted in paintEvent. GUI thread only; SplashWindow drives it.

#include <QDateTime>
#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

class QTextDocument;
class QTimer;

namespace vel::services::launcherSupport {

class SplashWidget : public QWidget {
    Q_OBJECT

public:
    struct Button {
        QString text;
        std::function<void()> action;
        QRect rect;  // as last painted; null until painted and while no error is shown
    };

    explicit SplashWidget(QWidget* parent = nullptr);
    ~SplashWidget() override;

    void setOptions(bool fillScreen, bool fitToHeight, bool showTiming, float artworkScale, bool hasArtworkScale);
    void setImages(QImage artwork, QImage logo, QImage errorIcon);
    void setProgress(float value);
    void setStatusText(QString text);
    void setShown(bool show);
    void setKeepOnTop(bool on);
    void setError(QString title, QString body, std::vector<Button> buttons);
    void clearError();
    void startStopTimer(int milliseconds);
    void startHideTimer(int milliseconds);
    void stopTimers();

    // For tests and the owner.
    bool isWindowed() const { return windowed; }
    bool fillsScreen() const { return fillScreen; }
    bool isErrorShown() const { return errorShown; }
    bool keepsOnTop() const { return keepOnTop; }
    float progressTarget() const { return progress; }
    float shownProgressValue() const { return shownProgress; }
    const QString& status() const { return statusText; }
    const QString& title() const { return errorTitle; }
    const QString& body() const { return errorBody; }
    const std::vector<Button>& errorButtons() const { return buttons; }
    int64_t focusedItem() const { return focusIndex; }
    int64_t hoveredButton() const { return hoverIndex; }
    QRect bodyArea() const { return bodyRect; }
    QRect artworkArea() const { return artworkRect; }
    int backdropOpacity() const { return backdropAlpha; }
    // The links of the error body, in order.
    QStringList links() const;

signals:
    void stopRequested();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    // Tab and Backtab reach keyPressEvent while the panel is shown.
    bool focusNextPrevChild(bool next) override;

private:
    void tick();
    void openLink(const QString& link);
    int64_t buttonAt(const QPoint& point) const;
    QString anchorAt(const QPoint& point) const;
    void paintBackground(class QPainter& painter, QRect& content);
    void paintErrorPanel(class QPainter& painter, const QRect& content);
    void paintStatus(class QPainter& painter, const QRect& content);

    bool fillScreen = true;
    bool fitToHeight = false;
    bool showTiming = false;
    bool windowed = false;
    float artworkScale = 0;
    bool hasArtworkScale = false;
    QImage artwork;
    QImage logo;
    QImage errorIcon;
    float progress = 0;
    float shownProgress = 0;
    QString statusText;
    bool errorShown = false;
    QString errorTitle;
    QString errorBody;
    QTextDocument* bodyDocument = nullptr;
    std::vector<Button> buttons;
    int64_t focusIndex = -1;
    int64_t hoverIndex = -1;
    QRect bodyRect;
    QRect artworkRect;
    uint8_t backdropAlpha = 160;
    bool keepOnTop = false;
    QTimer* animationTimer = nullptr;
    QTimer* stopTimer = nullptr;
    QTimer* hideTimer = nullptr;
    int64_t createdAtMs = 0;
    int64_t shownSeconds = -1;
};

}  // namespace vel::services::launcherSupport
