#pragma once
// The process-wide design-token context: the token sets of ":/Vesper/tokens.json", the design
// fonts and the application's layout direction. GUI thread only; nothing here locks.
#include <QObject>
#include <QString>
#include <QVariantMap>

class QEvent;

namespace vel::vesper {

// "'<family>', " followed by the system fonts for Simplified and Traditional Chinese.
QString fontFamilyWithFallbacks(const QString& family);

class VesperContext : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap tokens READ tokens NOTIFY tokensChanged)
    Q_PROPERTY(QVariantMap tokensDesktopSmall READ tokensDesktopSmall NOTIFY tokensDesktopSmallChanged)
    Q_PROPERTY(QVariantMap tokensDesktopMedium READ tokensDesktopMedium NOTIFY tokensDesktopMediumChanged)
    Q_PROPERTY(QVariantMap tokensDesktopLarge READ tokensDesktopLarge NOTIFY tokensDesktopLargeChanged)
    Q_PROPERTY(QVariantMap tokensTv READ tokensTv NOTIFY tokensTvChanged)
    Q_PROPERTY(QVariantMap tokensDesktop READ tokensDesktop NOTIFY tokensDesktopChanged)
    Q_PROPERTY(bool rtl READ rtl NOTIFY rtlChanged)
    Q_PROPERTY(bool debug READ debug CONSTANT)

public:
    // The context, made (and the token file read) by the first call. Never null.
    static VesperContext* instance();

    // Removes the filter and forgets the context: the next instance() makes a new one.
    ~VesperContext() override;

    QVariantMap tokens() const { return mTokens; }
    QVariantMap tokensDesktopSmall() const { return mTokensDesktopSmall; }
    QVariantMap tokensDesktopMedium() const { return mTokensDesktopMedium; }
    QVariantMap tokensDesktopLarge() const { return mTokensDesktopLarge; }
    QVariantMap tokensTv() const { return mTokensTv; }
    QVariantMap tokensDesktop() const { return mTokensDesktop; }
    bool rtl() const { return mRtl; }
    bool debug() const { return mDebug; }

signals:
    void tokensChanged(QVariantMap tokens);
    void tokensDesktopSmallChanged(QVariantMap tokens);
    void tokensDesktopMediumChanged(QVariantMap tokens);
    void tokensDesktopLargeChanged(QVariantMap tokens);
    void tokensTvChanged(QVariantMap tokens);
    void tokensDesktopChanged(QVariantMap tokens);
    void rtlChanged(bool rtl);

public:
    // Both only change the application's layout direction; rtl and rtlChanged follow from the
    // layout-direction event that Qt then sends to each top-level window.
    Q_INVOKABLE void setRtl(bool rtl);
    Q_INVOKABLE void toggleRtl();

protected:
    // Follows every ApplicationLayoutDirectionChange; never consumes an event.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    VesperContext();
    void loadTokens();
    void loadFonts();

    QVariantMap mTokens;
    QVariantMap mTokensDesktopSmall;
    QVariantMap mTokensDesktopMedium;
    QVariantMap mTokensDesktopLarge;
    QVariantMap mTokensTv;
    QVariantMap mTokensDesktop;
    bool mRtl = false;
    bool mDebug = false;
};

}  // namespace vel::vesper
