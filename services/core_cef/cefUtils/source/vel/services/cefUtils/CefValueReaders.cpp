#include <vel/services/cefUtils/CefValueReaders.h>

#include <cstdlib>

namespace vel::services::cefUtils {

int readInt(const CefRefPtr<CefValue>& value) {
    if (!value) return 0;
    if (value->GetType() == VTYPE_STRING) return std::atoi(value->GetString().ToString().c_str());
    return value->GetInt();
}

double readDouble(const CefRefPtr<CefValue>& value) {
    if (!value) return 0.0;
    if (value->GetType() == VTYPE_STRING) return std::atof(value->GetString().ToString().c_str());
    return value->GetDouble();
}

std::string getString(const CefRefPtr<CefDictionaryValue>& dictionary, const CefString& key,
                      const std::string& defaultValue) {
    if (!dictionary || !dictionary->HasKey(key)) return defaultValue;
    return dictionary->GetString(key).ToString();
}

std::string getString(const CefRefPtr<CefDictionaryValue>& dictionary, const CefString& key, const char* defaultValue) {
    return getString(dictionary, key, std::string(defaultValue != nullptr ? defaultValue : ""));
}

bool getBool(const CefRefPtr<CefDictionaryValue>& dictionary, const CefString& key, bool defaultValue) {
    if (!dictionary || !dictionary->HasKey(key)) return defaultValue;
    return dictionary->GetBool(key);
}

int getInt(const CefRefPtr<CefDictionaryValue>& dictionary, const CefString& key, int defaultValue) {
    if (!dictionary || !dictionary->HasKey(key)) return defaultValue;
    return readInt(dictionary->GetValue(key));
}

void readString(const CefRefPtr<CefDictionaryValue>& dictionary, const CefString& key, std::string& out) {
    if (dictionary && dictionary->HasKey(key)) out = dictionary->GetString(key).ToString();
}

void readIntInto(const CefRefPtr<CefDictionaryValue>& dictionary, const CefString& key, int& out) {
    if (dictionary && dictionary->HasKey(key)) out = readInt(dictionary->GetValue(key));
}

void readDoubleInto(const CefRefPtr<CefDictionaryValue>& dictionary, const CefString& key, double& out) {
    if (dictionary && dictionary->HasKey(key)) out = readDouble(dictionary->GetValue(key));
}

void forEachDictionary(const CefRefPtr<CefListValue>& list,
                       const std::function<void(CefRefPtr<CefDictionaryValue>)>& function) {
    if (!list) return;
    for (size_t i = 0; i < list->GetSize(); ++i) {
        if (CefRefPtr<CefDictionaryValue> dictionary = list->GetDictionary(i)) function(dictionary);
    }
}

void forEachString(const CefRefPtr<CefListValue>& list, const std::function<void(const CefString&)>& function) {
    if (!list) return;
    for (size_t i = 0; i < list->GetSize(); ++i) function(list->GetString(i));
}

}  // namespace vel::services::cefUtils
