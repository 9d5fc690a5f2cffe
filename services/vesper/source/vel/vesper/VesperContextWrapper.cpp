/*
 * Stands between QML and the one VesperContext, holding no state of its own beyond six converted
 * token sets. The constructor ties the context's signals to the wrapper's, and the token getters
 * go through cached(), which pairs a cache member with the context getter that refills it. The
 * direction and debug flags are not cached: reads and writes go straight to the context, and
 * changes come back through its signals.
 */
#include <vel/vesper/VesperContext.h>
#include <vel/vesper/VesperContextWrapper.h>

#include <QJSEngine>
#include <QQmlEngine>
#include <QtQml/qqml.h>
#include <QtGlobal>

namespace vel::vesper {

VesperContextWrapper::VesperContextWrapper() : QObject(nullptr) {
    VesperContext* context = VesperContext::instance();
    // A change of a set empties its cache, so the next read converts the new map.
    const auto follow = [this, context](auto changed, QJSValue& cache, auto emitted) {
        // The cache is emptied before the signal goes out, because a QML binding re-reads the
        // property while the signal is being handled and would otherwise get the old object. The
        // reference to the cache stays valid because the wrapper is the connection's receiver, so
        // Qt drops the connection when the wrapper is destroyed.
        connect(context, changed, this, [this, &cache, emitted](const QVariantMap& tokens) {
            cache = QJSValue();
            emit(this->*emitted)(tokens);
        });
    };
    follow(&VesperContext::tokensChanged, mTokensCache, &VesperContextWrapper::tokensChanged);
    follow(&VesperContext::tokensDesktopSmallChanged, mTokensDesktopSmallCache,
           &VesperContextWrapper::tokensDesktopSmallChanged);
    follow(&VesperContext::tokensDesktopMediumChanged, mTokensDesktopMediumCache,
           &VesperContextWrapper::tokensDesktopMediumChanged);
    follow(&VesperContext::tokensDesktopLargeChanged, mTokensDesktopLargeCache,
           &VesperContextWrapper::tokensDesktopLargeChanged);
    follow(&VesperContext::tokensTvChanged, mTokensTvCache, &VesperContextWrapper::tokensTvChanged);
    follow(&VesperContext::tokensDesktopChanged, mTokensDesktopCache, &VesperContextWrapper::tokensDesktopChanged);
    // Forwarded signal to signal, since rtl() reads the context directly and has no cache to
    // empty.
    connect(context, &VesperContext::rtlChanged, this, &VesperContextWrapper::rtlChanged);
}

VesperContextWrapper::~VesperContextWrapper() = default;

QJSValue VesperContextWrapper::cached(QJSValue& cache, QVariantMap (VesperContext::*read)() const,
                                      const char* missMessage) {
    // A default-made QJSValue is undefined, so undefined stands for "not converted yet". Without
    // an engine the cache stays undefined, and the next read tries again.
    if (cache.isUndefined()) {
        // The engine is known only once it made the wrapper its singleton, after construction.
        if (QQmlEngine* engine = qmlEngine(this)) cache = engine->toScriptValue((VesperContext::instance()->*read)());
        qDebug("%s", missMessage);
    }
    // Copies of a QJSValue refer to the same script object, so until the next change the readers
    // of one set share a single object.
    return cache;
}

QJSValue VesperContextWrapper::tokens() {
    return cached(mTokensCache, &VesperContext::tokens, "tokens(): cache miss, refreshed from VesperContext");
}

QJSValue VesperContextWrapper::tokensDesktopSmall() {
    return cached(mTokensDesktopSmallCache, &VesperContext::tokensDesktopSmall,
                  "tokensDesktopSmall(): cache miss, refreshed from VesperContext");
}

QJSValue VesperContextWrapper::tokensDesktopMedium() {
    return cached(mTokensDesktopMediumCache, &VesperContext::tokensDesktopMedium,
                  "tokensDesktopMedium(): cache miss, refreshed from VesperContext");
}

QJSValue VesperContextWrapper::tokensDesktopLarge() {
    return cached(mTokensDesktopLargeCache, &VesperContext::tokensDesktopLarge,
                  "tokensDesktopLarge(): cache miss, refreshed from VesperContext");
}

QJSValue VesperContextWrapper::tokensTv() {
    return cached(mTokensTvCache, &VesperContext::tokensTv, "tokensTv(): cache miss, refreshed from VesperContext");
}

QJSValue VesperContextWrapper::tokensDesktop() {
    return cached(mTokensDesktopCache, &VesperContext::tokensDesktop,
                  "tokensDesktop(): cache miss, refreshed from VesperContext");
}

bool VesperContextWrapper::rtl() const { return VesperContext::instance()->rtl(); }

bool VesperContextWrapper::debug() const { return VesperContext::instance()->debug(); }

// Emits nothing itself; QML hears of a change only when the context's rtlChanged comes back
// through the constructor's connection.
void VesperContextWrapper::setRtl(bool rtl) { VesperContext::instance()->setRtl(rtl); }

void VesperContextWrapper::toggleRtl() { VesperContext::instance()->toggleRtl(); }

}  // namespace vel::vesper
