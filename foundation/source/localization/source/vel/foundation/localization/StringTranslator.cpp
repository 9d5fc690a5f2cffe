/*
 * Turns text keys into the words of the chosen language. setAppLanguage fetches the language's XML
 * resource and the English one, then parses them into a single table under one lock. translate
 * lower-cases its key, takes the same lock and returns a copy of the text, or the key as given
 * when there is none. The first miss of an unlisted key goes to telemetry and the log and is then
 * remembered in the locked state. Parameters are filled in afterwards, on a copy of the text and
 * outside the lock.
 */
#include <vel/foundation/localization/StringTranslator.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/foundation/xml/NodeWalking.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <quarn/xml/XmlReader.h>

#include <fmt/format.h>

#include <cstring>
#include <mutex>

namespace vel::foundation::localization {

namespace {

// Menu words and the Qt and QML messages that reach the translator without a text of ours.
const char* const kUntranslated[] = {
        "about",
        "setting",
        "copy",
        "cut",
        "exit",
        "paste",
        "options",
        "setup",
        "quit",
        "preference",
        "config",
        "select all",
        "invalid socket descriptor",
        "socket is not connected",
        "locale cannot be instantiated. use qt.locale()",
        "inputmethod is an abstract class",
        "animation is an abstract class",
        "animator is an abstract class",
        "keynavigation is only available via attached properties",
        "keys is only available via attached properties",
        "layoutmirroring is only available via attached properties",
        "viewtransition is only available via attached properties",
        "cannot create instance of abstract class shadereffectmesh.",
        "cannot create instance of abstract class painteditem",
        "drag is only available via attached properties",
        "gestureevent is only available in the context of handling the gesturestarted signal from "
        "multipointtoucharea",
        "accessible is only available via attached properties",
        "itemview is an abstract base class",
        "openglinfo is only available via attached properties",
        "enterkey is only available via attached properties",
        "mouseevent is only available within handlers in mousearea",
        "graphicsinfo is only available via attached properties",
        "pointingdeviceuniqueid is only available via read-only properties",
        "pointerevent is only available as a parameter of several signals in pointerhandler",
        "pointermouseevent is only available as a parameter of several signals in pointerhandler",
        "pointertouchevent is only available as a parameter of several signals in pointerhandler",
        "eventpoint is only available as a member of pointerevent",
        "eventtouchpoint is only available as a member of pointerevent",
        "pointerdevice is only available as a property of pointerevent",
        "pointerhandler is an abstract base class",
        "dragaxis is only available as a grouped property of draghandler",
        "imagebase is an abstract base class",
        "application is an abstract class",
        "cannot create separate instance of %1",
        "cannot create separate instance of webenginenewviewrequest",
        "dialog is an abstract base class",
        "cannot create an instance of standardbutton",
        "shapegradient is an abstract base class",
        "is not a type",
        "unknown error",
        "source file does not exist.",
        "operation canceled",
        "the tls/ssl connection has been closed",
        "the remote host closed the connection",
        "temporary error",
        "connection timed out",
        "network operation timed out",
        "the bound address is already in use",
        "permission denied",
        "socket operation timed out",
        "ssl handshake failed",
        "error during ssl handshake: %1",
        "connection refused",
        "unable to write",
        "host not found",
        "the address is protected",
        "tavri_client_notranslate_embargomode_title",
        "qwebsocketprivate::processhandshake: unhandled http status code: %1 (%2).",
        "invalid statusline in response: %1.",
        "error while reading: %1",
        "connection closed",
        "host %1 not found",
        "host unreachable",
        "network unreachable",
        "temporary network failure.",
        "network access is disabled.",
        "image header read failed",
        "unable to read image data",
        "cannot load library %1: %2",
        "implicitly defined onfoo properties in connections are deprecated. use this syntax instead: function "
        "onfoo(<arguments>) { ... }",
        "host requires authentication",
        "the host name did not match any of the valid hosts for this certificate",
        "the issuer certificate of a locally looked up certificate could not be found",
        "proxy connection closed prematurely",
        "proxy server connection timed out",
        "proxy server not found",
        "proxy denied connection",
        "error communicating with http proxy",
        "no such file or directory",
        "type %1 unavailable",
        "the certificate is not yet valid",
        "existing file %1 is not writable",
        "the file '%1' is not a valid qt plugin.",
        "error decoding: %1: %2",
        "unsupported image format",
        "protocol type not supported",
        "%1 %2",
        "failed to extract plugin meta data from '%1'",
        "cannot assign to non-existent property \"%1\"",
        "import \"%1\" has no qmldir and no namespace",
        "plugin cannot be loaded for module \"%1\": %2",
        "module \"%1\" is not installed",
        "\"%1\": no such directory",
        "protocol \"%1\" is unknown",
};
// Ties the list to its length: a comma lost between two entries would join them into one string,
// and here that stops the build. Adding or removing an entry means changing the number too.
// Entries must be lower case, because translate looks them up by the lower-cased key.
static_assert(std::size(kUntranslated) == 104);

std::string resourcePath(const std::string& language) { return fmt::format(":/lang/Strings_{}.xml", language); }

// Reads one file's entries into the table; false only for a locale attribute that does not match.
bool parseFile(BytesRef bytes, const std::string& expectedLocale, TranslationState& state) {
    Quarn::XML::XmlReader reader;
    reader.AddInputBuffer(bytes.data(), bytes.size(), Quarn::XML::kEncodingUTF8, nullptr, false);
    // The loop also ends where the reader can go no further, so a file that is cut short keeps the
    // entries before the break and still counts as loaded.
    while (reader.Read()) {
        if (reader.GetNodeType() != Quarn::XML::XmlReader::kNodeElementStart) {
            continue;
        }
        // The local name leaves out a namespace prefix, so prefixed elements match as well.
        const char* name = reader.GetLocalName();
        if (name == nullptr) {
            continue;
        }
        if (std::strcmp(name, "locStrings") == 0) {
            const char* locale = reader.GetAttributeValue("locale");
            // The comparison is exact, letter case included, and a missing attribute fails like a
            // wrong one.
            if (locale == nullptr || expectedLocale != locale) {
                return false;
            }
        } else if (std::strcmp(name, "locString") == 0) {
            const char* key = reader.GetAttributeValue("Key");
            if (key == nullptr) {
                continue;
            }
            // The key is copied before getNodeValue is handed the reader, so nothing depends on
            // the attribute pointer once the reader moves on.
            std::string lowerKey = toLower(std::string_view(key));
            // Assignment overwrites, which is what lays one file over another: a key parsed later
            // replaces the earlier text, and within one file the last duplicate wins.
            state.mTranslations.pairs[std::move(lowerKey)] = xml::getNodeValue(reader);
        }
    }
    return true;
}

}  // namespace

TranslationState::TranslationState() {
    mUntranslatedKeys.max_load_factor(1.0f);
    // The listed texts share one set with the keys that translate has already reported, so a
    // single lookup there answers whether to stay silent.
    mUntranslatedKeys.insert(std::begin(kUntranslated), std::end(kUntranslated));
}

// mLanguage is the last language that loaded, as told to callers. translate does not read it: its
// reports use mLoadedLanguage, which sits in the locked state beside the table it describes.
struct StringTranslator::Impl {
    using State = LockedValue<TranslationState, std::recursive_mutex>;

    std::string mLanguage;
    std::unique_ptr<State> mTranslator = std::make_unique<State>();
};

StringTranslator::StringTranslator(const std::string& language) : mImpl(std::make_unique<Impl>()) {
    if (!setAppLanguage(language)) {
        // The result is not checked: if English does not load either, getAppLanguage returns an
        // empty string and keys without a text show as themselves.
        setAppLanguage("en");
    }
}

StringTranslator::~StringTranslator() = default;

bool StringTranslator::setAppLanguage(const std::string& language) {
    if (language.empty()) {
        return false;
    }
    // Asking for the current language succeeds without fetching or parsing anything.
    if (language == mImpl->mLanguage) {
        return true;
    }
    if (!mImpl->mTranslator) {
        return false;
    }
    const ResourceManager& resources = utils::Singleton<ResourceManager>::getMutable();
    const std::string path = resourcePath(language);
    // Fetched before the lock is taken and the table touched, so a language without a resource
    // leaves the current texts as they are.
    const auto file = resources.getResource(path);
    if (!file.isOk()) {
        VEL_LOG(ERROR, "Failed to load translator resource [{}]", path);
        return false;
    }
    // A missing English base is no failure: the language then loads without texts to fall back on.
    const auto base = resources.getResource(resourcePath("en"));

    bool loaded = false;
    {
        // Held over the clearing and both parses. A translate on another thread would otherwise
        // find the table empty or half filled and report keys that do have a text.
        auto state = mImpl->mTranslator->lock();
        TranslationState& s = *state.checkedValue();
        // Entries of the previous language have to go first. After a switch from "fr" to "it", a
        // key that only the French file holds would otherwise still show its French text.
        if (language != s.mLoadedLanguage) {
            s.mTranslations.pairs.clear();
        }
        // The base must be parsed before the language, because the later file wins key by key. For
        // "en" the file itself is the base, and reading it twice would gain nothing.
        if (base.isOk() && !base.peekUnchecked().empty() && language != "en") {
            parseFile(base.peekUnchecked(), "en", s);
        }
        loaded = parseFile(file.peekUnchecked(), language, s);
        if (loaded) {
            s.mLoadedLanguage = language;
        }
    }
    // Only a successful load changes the reported language; after a failure getAppLanguage still
    // names the earlier one.
    if (loaded) {
        mImpl->mLanguage = language;
    }
    return loaded;
}

std::string StringTranslator::getAppLanguage() const { return mImpl->mLanguage; }

std::string StringTranslator::translate(const char* key) {
    // A null key is handled as an empty one, since neither std::string_view nor std::string may be
    // built from a null pointer.
    const char* givenKey = key != nullptr ? key : "";
    if (!mImpl->mTranslator) {
        VEL_ASSERT(Error, mImpl->mTranslator, "The member [mTranslator] wasn't yet set, trying to get key: [{}]",
                   givenKey);
        return givenKey;
    }
    const std::string lowerKey = toLower(std::string_view(givenKey));
    // An empty key has an empty text and is not a miss, so it returns before the lookup and the
    // report.
    if (lowerKey.empty()) {
        return {};
    }
    // Held until return: it covers the lookup, the copy of the found text into the result and the
    // insertion into the set of reported keys.
    auto state = mImpl->mTranslator->lock();
    TranslationState& s = *state.checkedValue();
    // Checked before the lookup, so keys that have a text are shown as keys too and missing ones
    // are not reported: "Foo.Bar" gives "*foo.bar".
    if (s.mOnlyShowKeys) {
        return fmt::format("*{}", lowerKey);
    }
    const auto found = s.mTranslations.pairs.find(lowerKey);
    // An entry with an empty text counts as missing and takes the path below.
    if (found != s.mTranslations.pairs.end() && !found->second.empty()) {
        return found->second;
    }
    if (s.mUntranslatedKeys.count(lowerKey) == 0) {
        // The telemetry service may be absent; the miss is still logged and remembered.
        if (ITelemetry* telemetry = utils::Singleton<ITelemetry>::getMutableUnchecked()) {
            TelemetryEvent event("erro.l10n.miss");
            event.setParam("lang", s.mLoadedLanguage);
            event.setParam("stringId", lowerKey);
            telemetry->logTelemetryEvent(event);
        }
        VEL_LOG(ERROR, "Translation for [{}] is missing for locale [{}]", lowerKey, s.mLoadedLanguage);
        // From here on the key is silent for this translator. setAppLanguage does not clear the
        // set, so a key missed in one language is not reported again in the next.
        s.mUntranslatedKeys.insert(lowerKey);
    }
    // The caller gets the key in its own letter case, not the lower-cased form used for the lookup
    // and the reports.
    return givenKey;
}

std::string StringTranslator::translate(const char* key, const KVPs& params) {
    // A key without a text comes back as itself and goes through substitution as well, so tokens
    // inside the key are replaced too.
    std::string text = translate(key);
    return substitute(text, params);
}

// Works on text in place and also returns a copy of the result. Parameters are applied one after
// the other, each over the whole text.
std::string StringTranslator::substitute(std::string& text, const KVPs& params) {
    for (const auto& [name, value] : params.pairs) {
        const std::string token = "%" + name + "%";
        const std::string pattern = toLower(std::string_view(token));
        size_t position = 0;
        bool replaced = false;
        for (;;) {
            // The position is found in a lower-cased copy but used on text itself, so toLower has
            // to keep the length. The copy is made anew on each turn because the replacement has
            // changed the text.
            const size_t at = toLower(std::string_view(text)).find(pattern, position);
            if (at == std::string::npos) {
                // The search always ends here, also after hits; the flag limits the warning to
                // parameters that matched nowhere.
                if (!replaced) {
                    VEL_LOG(WARN,
                            "Substitution Parameter [{}] Not Found in Translation [{}] (maybe because it's a dialog "
                            "title while key is in the body).",
                            token, text);
                }
                break;
            }
            text.replace(at, token.size(), value);
            // Continues behind the inserted value, so a value holding its own token cannot loop
            // forever. With v = "%V%%v%", the text "[%v%]" is replaced at 1 and the search resumes
            // at 7, on the closing bracket.
            position = at + value.size();
            replaced = true;
        }
    }
    return text;
}

void StringTranslator::setOnlyShowKeys(bool onlyShowKeys) {
    auto state = mImpl->mTranslator->lock();
    // The table stays loaded while only keys are shown, so switching the mode off brings the texts
    // back without a reload.
    state.checkedValue()->mOnlyShowKeys = onlyShowKeys;
}

}  // namespace vel::foundation::localization
