#pragma once

#include <QString>
#include <QTranslator>

namespace vel::foundation::localization {
class StringTranslator;
}

namespace vel::services::qtUtils {

// Qt's own translatable texts through the string translator: installed into the application
// object for the adapter's life. The translator must stay the process-wide one until then.
class QtTranslatorAdapter : public QTranslator {
public:
    explicit QtTranslatorAdapter(vel::foundation::localization::StringTranslator& translator);
    ~QtTranslatorAdapter() override;
    QtTranslatorAdapter(const QtTranslatorAdapter&) = delete;
    QtTranslatorAdapter& operator=(const QtTranslatorAdapter&) = delete;

    // Called by Qt on any thread. The disambiguation and the count are not used.
    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override;

private:
    vel::foundation::localization::StringTranslator& mTranslator;
};

}  // namespace vel::services::qtUtils
