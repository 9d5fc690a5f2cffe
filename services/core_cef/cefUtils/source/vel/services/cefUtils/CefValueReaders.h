#pragma once

// Reads of the browser's value tree with defaults. A number may arrive as a number or as a decimal
// string; a string is read as atoi and atof read it (leading digits count, none gives 0).

#include <cef/CefValues.h>

#include <functional>
#include <string>

namespace vel::services::cefUtils {

int readInt(const CefRefPtr<CefValue>& value);
double readDouble(const CefRefPtr<CefValue>& value);

std::string getString(const CefRefPtr<CefDictionaryValue>& dictionary, const CefString& key,
                      const std::string& defaultValue);
std::string getString(const CefRefPtr<CefDictionaryValue>& dictionary, const CefString& key, const char* defaultValue);
bool getBool(const CefRefPtr<CefDictionaryValue>& dictionary, const CefString& key, bool defaultValue);
int getInt(const CefRefPtr<CefDictionaryValue>& dictionary, const CefString& key, int defaultValue);

// Each stores the key's value in out when the key is present and leaves out alone otherwise.
void readString(const CefRefPtr<CefDictionaryValue>& dictionary, const CefString& key, std::string& out);
void readIntInto(const CefRefPtr<CefDictionaryValue>& dictionary, const CefString& key, int& out);
void readDoubleInto(const CefRefPtr<CefDictionaryValue>& dictionary, const CefString& key, double& out);

// Entries that are not dictionaries are skipped.
void forEachDictionary(const CefRefPtr<CefListValue>& list,
                       const std::function<void(CefRefPtr<CefDictionaryValue>)>& function);
// A non-string entry is passed as an empty string.
void forEachString(const CefRefPtr<CefListValue>& list, const std::function<void(const CefString&)>& function);

}  // namespace vel::services::cefUtils
