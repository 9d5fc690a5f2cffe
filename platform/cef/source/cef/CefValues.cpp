#include <cef/CefValues.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>

namespace {

template <class Setter>
CefRefPtr<CefValue> made(Setter set) {
    CefRefPtr<CefValue> value = CefValue::Create();
    set(*value);
    return value;
}

CefRefPtr<CefValue> copyOf(const CefRefPtr<CefValue>& value) { return value ? value->Copy() : nullptr; }

}  // namespace

CefRefPtr<CefValue> CefValue::Create() { return new CefValue(); }

void CefValue::clear() {
    mBool = false;
    mInt = 0;
    mDouble = 0.0;
    mString = CefString();
    mDictionary = nullptr;
    mList = nullptr;
}

CefRefPtr<CefValue> CefValue::Copy() const {
    CefRefPtr<CefValue> copy = Create();
    switch (mType) {
    case VTYPE_BOOL: copy->SetBool(mBool); break;
    case VTYPE_INT: copy->SetInt(mInt); break;
    case VTYPE_DOUBLE: copy->SetDouble(mDouble); break;
    case VTYPE_STRING: copy->SetString(mString); break;
    case VTYPE_DICTIONARY: copy->SetDictionary(mDictionary->Copy()); break;
    case VTYPE_LIST: copy->SetList(mList->Copy()); break;
    default: break;
    }
    return copy;
}

CefRefPtr<CefDictionaryValue> CefValue::GetDictionary() const {
    return mType == VTYPE_DICTIONARY ? mDictionary : nullptr;
}
CefRefPtr<CefListValue> CefValue::GetList() const { return mType == VTYPE_LIST ? mList : nullptr; }

bool CefValue::SetNull() {
    clear();
    mType = VTYPE_NULL;
    return true;
}
bool CefValue::SetBool(bool value) {
    clear();
    mType = VTYPE_BOOL;
    mBool = value;
    return true;
}
bool CefValue::SetInt(int value) {
    clear();
    mType = VTYPE_INT;
    mInt = value;
    return true;
}
bool CefValue::SetDouble(double value) {
    clear();
    mType = VTYPE_DOUBLE;
    mDouble = value;
    return true;
}
bool CefValue::SetString(const CefString& value) {
    clear();
    mType = VTYPE_STRING;
    mString = value.IsNull() ? CefString(std::u16string()) : value;
    return true;
}
bool CefValue::SetDictionary(CefRefPtr<CefDictionaryValue> value) {
    if (!value) return false;
    clear();
    mType = VTYPE_DICTIONARY;
    mDictionary = std::move(value);
    return true;
}
bool CefValue::SetList(CefRefPtr<CefListValue> value) {
    if (!value) return false;
    clear();
    mType = VTYPE_LIST;
    mList = std::move(value);
    return true;
}

CefRefPtr<CefDictionaryValue> CefDictionaryValue::Create() { return new CefDictionaryValue(); }

CefRefPtr<CefDictionaryValue> CefDictionaryValue::Copy() const {
    CefRefPtr<CefDictionaryValue> copy = Create();
    for (const auto& [key, value] : mEntries) copy->mEntries.emplace(key, copyOf(value));
    return copy;
}
bool CefDictionaryValue::Clear() {
    mEntries.clear();
    return true;
}
bool CefDictionaryValue::HasKey(const CefString& key) const { return mEntries.count(key.ToString()) != 0; }
bool CefDictionaryValue::GetKeys(std::vector<CefString>& keys) const {
    keys.clear();
    for (const auto& entry : mEntries) keys.emplace_back(entry.first);
    return true;
}
bool CefDictionaryValue::Remove(const CefString& key) { return mEntries.erase(key.ToString()) != 0; }

CefRefPtr<CefValue> CefDictionaryValue::GetValue(const CefString& key) const {
    const auto found = mEntries.find(key.ToString());
    return found != mEntries.end() ? found->second : nullptr;
}
CefValueType CefDictionaryValue::GetType(const CefString& key) const {
    const auto value = GetValue(key);
    return value ? value->GetType() : VTYPE_INVALID;
}
bool CefDictionaryValue::GetBool(const CefString& key) const {
    const auto value = GetValue(key);
    return value && value->GetBool();
}
int CefDictionaryValue::GetInt(const CefString& key) const {
    const auto value = GetValue(key);
    return value ? value->GetInt() : 0;
}
double CefDictionaryValue::GetDouble(const CefString& key) const {
    const auto value = GetValue(key);
    return value ? value->GetDouble() : 0.0;
}
CefString CefDictionaryValue::GetString(const CefString& key) const {
    const auto value = GetValue(key);
    return value ? value->GetString() : CefString();
}
CefRefPtr<CefDictionaryValue> CefDictionaryValue::GetDictionary(const CefString& key) const {
    const auto value = GetValue(key);
    return value ? value->GetDictionary() : nullptr;
}
CefRefPtr<CefListValue> CefDictionaryValue::GetList(const CefString& key) const {
    const auto value = GetValue(key);
    return value ? value->GetList() : nullptr;
}

bool CefDictionaryValue::SetValue(const CefString& key, CefRefPtr<CefValue> value) {
    if (!value) return false;
    mEntries[key.ToString()] = std::move(value);
    return true;
}
bool CefDictionaryValue::SetNull(const CefString& key) {
    return SetValue(key, made([](CefValue& v) { v.SetNull(); }));
}
bool CefDictionaryValue::SetBool(const CefString& key, bool value) {
    return SetValue(key, made([&](CefValue& v) { v.SetBool(value); }));
}
bool CefDictionaryValue::SetInt(const CefString& key, int value) {
    return SetValue(key, made([&](CefValue& v) { v.SetInt(value); }));
}
bool CefDictionaryValue::SetDouble(const CefString& key, double value) {
    return SetValue(key, made([&](CefValue& v) { v.SetDouble(value); }));
}
bool CefDictionaryValue::SetString(const CefString& key, const CefString& value) {
    return SetValue(key, made([&](CefValue& v) { v.SetString(value); }));
}
bool CefDictionaryValue::SetDictionary(const CefString& key, CefRefPtr<CefDictionaryValue> value) {
    if (!value) return false;
    return SetValue(key, made([&](CefValue& v) { v.SetDictionary(value); }));
}
bool CefDictionaryValue::SetList(const CefString& key, CefRefPtr<CefListValue> value) {
    if (!value) return false;
    return SetValue(key, made([&](CefValue& v) { v.SetList(value); }));
}

CefRefPtr<CefListValue> CefListValue::Create() { return new CefListValue(); }

CefRefPtr<CefListValue> CefListValue::Copy() const {
    CefRefPtr<CefListValue> copy = Create();
    for (const auto& item : mItems) copy->mItems.push_back(copyOf(item));
    return copy;
}
bool CefListValue::SetSize(size_t size) {
    const size_t old = mItems.size();
    mItems.resize(size);
    for (size_t i = old; i < size; ++i) mItems[i] = CefValue::Create();
    return true;
}
bool CefListValue::Clear() {
    mItems.clear();
    return true;
}
bool CefListValue::Remove(size_t index) {
    if (index >= mItems.size()) return false;
    mItems.erase(mItems.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

CefRefPtr<CefValue> CefListValue::GetValue(size_t index) const {
    return index < mItems.size() ? mItems[index] : nullptr;
}
CefValueType CefListValue::GetType(size_t index) const {
    const auto value = GetValue(index);
    return value ? value->GetType() : VTYPE_INVALID;
}
bool CefListValue::GetBool(size_t index) const {
    const auto value = GetValue(index);
    return value && value->GetBool();
}
int CefListValue::GetInt(size_t index) const {
    const auto value = GetValue(index);
    return value ? value->GetInt() : 0;
}
double CefListValue::GetDouble(size_t index) const {
    const auto value = GetValue(index);
    return value ? value->GetDouble() : 0.0;
}
CefString CefListValue::GetString(size_t index) const {
    const auto value = GetValue(index);
    return value ? value->GetString() : CefString();
}
CefRefPtr<CefDictionaryValue> CefListValue::GetDictionary(size_t index) const {
    const auto value = GetValue(index);
    return value ? value->GetDictionary() : nullptr;
}
CefRefPtr<CefListValue> CefListValue::GetList(size_t index) const {
    const auto value = GetValue(index);
    return value ? value->GetList() : nullptr;
}

bool CefListValue::SetValue(size_t index, CefRefPtr<CefValue> value) {
    if (!value) return false;
    if (index >= mItems.size()) SetSize(index + 1);
    mItems[index] = std::move(value);
    return true;
}
bool CefListValue::SetNull(size_t index) {
    return SetValue(index, made([](CefValue& v) { v.SetNull(); }));
}
bool CefListValue::SetBool(size_t index, bool value) {
    return SetValue(index, made([&](CefValue& v) { v.SetBool(value); }));
}
bool CefListValue::SetInt(size_t index, int value) {
    return SetValue(index, made([&](CefValue& v) { v.SetInt(value); }));
}
bool CefListValue::SetDouble(size_t index, double value) {
    return SetValue(index, made([&](CefValue& v) { v.SetDouble(value); }));
}
bool CefListValue::SetString(size_t index, const CefString& value) {
    return SetValue(index, made([&](CefValue& v) { v.SetString(value); }));
}
bool CefListValue::SetDictionary(size_t index, CefRefPtr<CefDictionaryValue> value) {
    if (!value) return false;
    return SetValue(index, made([&](CefValue& v) { v.SetDictionary(value); }));
}
bool CefListValue::SetList(size_t index, CefRefPtr<CefListValue> value) {
    if (!value) return false;
    return SetValue(index, made([&](CefValue& v) { v.SetList(value); }));
}

namespace cefstandin {

namespace {

void setNumber(CefValue& value, double number, bool integral) {
    if (integral && number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max()) {
        value.SetInt(static_cast<int>(number));
    } else {
        value.SetDouble(number);
    }
}

CefRefPtr<CefValue> fromJson(const nlohmann::json& json, bool decimalStrings) {
    CefRefPtr<CefValue> value = CefValue::Create();
    switch (json.type()) {
    case nlohmann::json::value_t::boolean: value->SetBool(json.get<bool>()); break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: setNumber(*value, json.get<double>(), true); break;
    case nlohmann::json::value_t::number_float: value->SetDouble(json.get<double>()); break;
    case nlohmann::json::value_t::string: {
        const std::string& text = json.get_ref<const std::string&>();
        static const std::regex decimal(R"(-?[0-9]{1,18}(\.[0-9]{1,18})?)");
        if (decimalStrings && std::regex_match(text, decimal)) {
            setNumber(*value, std::strtod(text.c_str(), nullptr), text.find('.') == std::string::npos);
        } else {
            value->SetString(text);
        }
        break;
    }
    case nlohmann::json::value_t::object: {
        CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
        for (const auto& [key, item] : json.items()) dictionary->SetValue(key, fromJson(item, decimalStrings));
        value->SetDictionary(dictionary);
        break;
    }
    case nlohmann::json::value_t::array: {
        CefRefPtr<CefListValue> list = CefListValue::Create();
        for (size_t i = 0; i < json.size(); ++i) list->SetValue(i, fromJson(json[i], decimalStrings));
        value->SetList(list);
        break;
    }
    default: value->SetNull(); break;
    }
    return value;
}

}  // namespace

CefRefPtr<CefValue> valueFromJson(const std::string& json, bool decimalStrings) {
    const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded()) return nullptr;
    return fromJson(parsed, decimalStrings);
}

}  // namespace cefstandin
