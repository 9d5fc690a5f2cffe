#pragma once
// What QML sees as "VesperContext": the context's interface, with each token set as a
// JavaScript object of the wrapper's QML engine, converted once and kept.
#include <QJSValue>
#include <QObject>
#include <QVariantMap>

namespace vel::vesper {

class VesperContext;

class VesperContextWrapper : public QObject {
    Q_OBJECT
    Q_PROPERTY(QJSValue tokens READ tokens NOTIFY tokensChanged)
    Q_PROPERTY(QJSValue tokensDesktopSmall READ tokensDesktopSmall NOTIFY tokensDesktopSmallChanged)
    Q_PROPERTY(QJSValue tokensDesktopMedium READ tokensDesktopMedium NOTIFY tokensDesktopMediumChanged)
    Q_PROPERTY(QJSValue tokensDesktopLarge READ tokensDesktopLarge NOTIFY tokensDesktopLargeChanged)
    Q_PROPERTY(QJSValue tokensTv READ tokensTv NOTIFY tokensTvChanged)
    Q_PROPERTY(QJSValue tokensDesktop READ tokensDesktop NOTIFY tokensDesktopChanged)
    Q_PROPERTY(bool rtl READ rtl NOTIFY rtlChanged)
    Q_PROPERTY(bool debug READ debug CONSTANT)

public:
    // Makes the context when there is none yet and follows its signals.
    VesperContextWrapper();
    ~VesperContextWrapper() override;

    // Undefined outside a QML engine; each read that finds its cache empty logs a line.
    QJSValue tokens();
    QJSValue tokensDesktopSmall();
    QJSValue tokensDesktopMedium();
    QJSValue tokensDesktopLarge();
    QJSValue tokensTv();
    QJSValue tokensDesktop();
    bool rtl() const;
    bool debug() const;

signals:
    void tokensChanged(QVariantMap tokens);
    void tokensDesktopSmallChanged(QVariantMap tokens);
    void tokensDesktopMediumChanged(QVariantMap tokens);
    void tokensDesktopLargeChanged(QVariantMap tokens);
    void tokensTvChanged(QVariantMap tokens);
    void tokensDesktopChanged(QVariantMap tokens);
    void rtlChanged(bool rtl);

public:
    Q_INVOKABLE void setRtl(bool rtl);
    Q_INVOKABLE void toggleRtl();

private:
    QJSValue cached(QJSValue& cache, QVariantMap (VesperContext::*read)() const, const char* missMessage);

    QJSValue mTokensCache;
    QJSValue mTokensDesktopSmallCache;
    QJSValue mTokensDesktopMediumCache;
    QJSValue mTokensDesktopLargeCache;
    QJSValue mTokensTvCache;
    QJSValue mTokensDesktopCache;
};

}  // namespace vel::vesper
