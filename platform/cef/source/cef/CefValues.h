#pragma once

// The browser's value tree: a counted value of one type, and counted dictionaries (keys in
// order) and lists of such values. A getter of the wrong type or of a missing key or index
// answers the type's empty value.

#include <cef/Cef.h>

#include <map>
#include <string>
#include <vector>

enum cef_value_type_t {
    VTYPE_INVALID = 0,
    VTYPE_NULL,
    VTYPE_BOOL,
    VTYPE_INT,
    VTYPE_DOUBLE,
    VTYPE_STRING,
    VTYPE_BINARY,
    VTYPE_DICTIONARY,
    VTYPE_LIST,
};
using CefValueType = cef_value_type_t;

class CefDictionaryValue;
class CefListValue;

class CefValue : public virtual CefBaseRefCounted {
public:
    // A value of type VTYPE_NULL.
    static CefRefPtr<CefValue> Create();

    bool IsValid() const { return true; }
    CefValueType GetType() const { return mType; }
    // A deep copy: dictionaries and lists are copied, not shared.
    CefRefPtr<CefValue> Copy() const;

    bool GetBool() const { return mType == VTYPE_BOOL && mBool; }
    int GetInt() const { return mType == VTYPE_INT ? mInt : 0; }
    double GetDouble() const { return mType == VTYPE_DOUBLE ? mDouble : 0.0; }
    CefString GetString() const { return mType == VTYPE_STRING ? mString : CefString(); }
    CefRefPtr<CefDictionaryValue> GetDictionary() const;
    CefRefPtr<CefListValue> GetList() const;

    bool SetNull();
    bool SetBool(bool value);
    bool SetInt(int value);
    bool SetDouble(double value);
    bool SetString(const CefString& value);
    bool SetDictionary(CefRefPtr<CefDictionaryValue> value);
    bool SetList(CefRefPtr<CefListValue> value);

private:
    void clear();

    CefValueType mType = VTYPE_NULL;
    bool mBool = false;
    int mInt = 0;
    double mDouble = 0.0;
    CefString mString;
    CefRefPtr<CefDictionaryValue> mDictionary;
    CefRefPtr<CefListValue> mList;

    IMPLEMENT_REFCOUNTING(CefValue);
};

class CefDictionaryValue : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefDictionaryValue> Create();

    bool IsValid() const { return true; }
    CefRefPtr<CefDictionaryValue> Copy() const;
    size_t GetSize() const { return mEntries.size(); }
    bool Clear();
    bool HasKey(const CefString& key) const;
    bool GetKeys(std::vector<CefString>& keys) const;
    bool Remove(const CefString& key);

    CefValueType GetType(const CefString& key) const;
    // The stored value itself (not a copy); null for a missing key.
    CefRefPtr<CefValue> GetValue(const CefString& key) const;
    bool GetBool(const CefString& key) const;
    int GetInt(const CefString& key) const;
    double GetDouble(const CefString& key) const;
    CefString GetString(const CefString& key) const;
    CefRefPtr<CefDictionaryValue> GetDictionary(const CefString& key) const;
    CefRefPtr<CefListValue> GetList(const CefString& key) const;

    // False for a null value.
    bool SetValue(const CefString& key, CefRefPtr<CefValue> value);
    bool SetNull(const CefString& key);
    bool SetBool(const CefString& key, bool value);
    bool SetInt(const CefString& key, int value);
    bool SetDouble(const CefString& key, double value);
    bool SetString(const CefString& key, const CefString& value);
    bool SetDictionary(const CefString& key, CefRefPtr<CefDictionaryValue> value);
    bool SetList(const CefString& key, CefRefPtr<CefListValue> value);

private:
    std::map<std::string, CefRefPtr<CefValue>> mEntries;

    IMPLEMENT_REFCOUNTING(CefDictionaryValue);
};

class CefListValue : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefListValue> Create();

    bool IsValid() const { return true; }
    CefRefPtr<CefListValue> Copy() const;
    size_t GetSize() const { return mItems.size(); }
    // New places hold null values.
    bool SetSize(size_t size);
    bool Clear();
    bool Remove(size_t index);

    CefValueType GetType(size_t index) const;
    CefRefPtr<CefValue> GetValue(size_t index) const;
    bool GetBool(size_t index) const;
    int GetInt(size_t index) const;
    double GetDouble(size_t index) const;
    CefString GetString(size_t index) const;
    CefRefPtr<CefDictionaryValue> GetDictionary(size_t index) const;
    CefRefPtr<CefListValue> GetList(size_t index) const;

    // Setting past the end grows the list; false for a null value.
    bool SetValue(size_t index, CefRefPtr<CefValue> value);
    bool SetNull(size_t index);
    bool SetBool(size_t index, bool value);
    bool SetInt(size_t index, int value);
    bool SetDouble(size_t index, double value);
    bool SetString(size_t index, const CefString& value);
    bool SetDictionary(size_t index, CefRefPtr<CefDictionaryValue> value);
    bool SetList(size_t index, CefRefPtr<CefListValue> value);

private:
    std::vector<CefRefPtr<CefValue>> mItems;

    IMPLEMENT_REFCOUNTING(CefListValue);
};

namespace cefstandin {

// A value tree read from a JSON fixture: objects become dictionaries, arrays lists, integers
// within 32 bits ints, other numbers doubles. With decimalStrings, a string holding a decimal
// number is read as that number. Null for text that is not JSON.
CefRefPtr<CefValue> valueFromJson(const std::string& json, bool decimalStrings = false);

}  // namespace cefstandin
