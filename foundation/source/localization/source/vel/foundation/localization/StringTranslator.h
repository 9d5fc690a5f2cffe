#pragma once
// User-visible texts by key. Each language is one ":/lang/Strings_<language>.xml" resource laid
// over the English base; a key without a text shows as itself and is reported once per process.
#include <vel/foundation/utilities/KVPs.h>

#include <memory>
#include <string>
#include <unordered_set>

namespace vel::foundation::localization {

// Lower-case keys whose absence is not reported.
using UntranslatedKeys = std::unordered_set<std::string>;

struct TranslationState {
    TranslationState();

    UntranslatedKeys mUntranslatedKeys;
    KVPs mTranslations;  // lower-case key to text
    std::string mLoadedLanguage;
    bool mOnlyShowKeys = false;
};

class StringTranslator {
public:
    // Falls back to "en" when the start language does not load.
    explicit StringTranslator(const std::string& language);
    ~StringTranslator();
    StringTranslator(const StringTranslator&) = delete;
    StringTranslator& operator=(const StringTranslator&) = delete;

    bool setAppLanguage(const std::string& language);
    std::string getAppLanguage() const;

    std::string translate(const char* key);
    std::string translate(const char* key, const KVPs& params);
    // Replaces every %name% (any letter case) by its value; inserted values are not expanded.
    static std::string substitute(std::string& text, const KVPs& params);

    void setOnlyShowKeys(bool onlyShowKeys);

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace vel::foundation::localization
