#include <vel/services/qtUtils/QtTranslatorAdapter.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/localization/StringTranslator.h>
#include <vel/foundation/utils/Singleton.h>

#include <QCoreApplication>

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vel::services::qtUtils {

namespace {

using foundation::localization::StringTranslator;

// Qt's key names get the menu texts of ours.
const std::unordered_map<std::string, std::string>& shortcutKeys() {
    static const std::unordered_map<std::string, std::string> keys = {
            {"QShortcut_Alt", "client_menu_alt"},     {"QShortcut_Ctrl", "client_menu_ctrl"},
            {"QShortcut_Meta", "client_menu_meta"},   {"QShortcut_Num", "client_menu_num"},
            {"QShortcut_Shift", "client_menu_shift"},
    };
    return keys;
}

// Contexts whose texts are never translated.
const std::unordered_set<std::string>& passThroughContexts() {
    static const std::unordered_set<std::string> contexts = {"QTgaFile"};
    return contexts;
}

}  // namespace

QtTranslatorAdapter::QtTranslatorAdapter(StringTranslator& translator) : QTranslator(nullptr), mTranslator(translator) {
    QCoreApplication::installTranslator(this);
}

// An exception here (no translator singleton at all) ends the process.
QtTranslatorAdapter::~QtTranslatorAdapter() {
    if (&foundation::utils::Singleton<StringTranslator>::getMutable() != &mTranslator) {
        foundation::detail::assertFailed(
                foundation::AssertLevel::Fatal,
                "vel::foundation::localization::StringTranslatorSingleton::get() == &mTranslator", __FILE__, __LINE__,
                __func__, 0, "Translator singleton is not the one we know about.");
    }
    QCoreApplication::removeTranslator(this);
}

QString QtTranslatorAdapter::translate(const char* context, const char* sourceText, const char*, int) const {
    const std::string contextText = context != nullptr ? context : "";
    const char* source = sourceText != nullptr ? sourceText : "";
    if (passThroughContexts().count(contextText) != 0) return QString::fromLatin1(source);
    const auto& keys = shortcutKeys();
    const auto found = keys.find(contextText + "_" + source);
    const std::string text = mTranslator.translate(found != keys.end() ? found->second.c_str() : source);
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

}  // namespace vel::services::qtUtils
