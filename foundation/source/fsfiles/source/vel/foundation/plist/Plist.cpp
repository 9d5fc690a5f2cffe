/*
 * Converts between std::any values and the platform's property-list objects, and loads, searches,
 * changes and rewrites list files. Changes are made on the platform object tree, not on a
 * ValueMap, because conversion to values loses wide integers, dates and UIDs. Both setValue and
 * writeFile end in writePropertyListFile, which encodes the whole list before it touches the file.
 * A file that fails to load leaves mRoot empty, and the members of PlistFile then answer false or
 * empty.
 */
#include <vel/foundation/plist/Plist.h>

#include <vel/foundation/file/DiskSpace.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/utilities/StringUtils.h>

#include <fmt/format.h>

#include <typeinfo>

namespace vel::foundation::plist {

namespace pl = vel::platform::plist;

namespace {

// Info.plists and settings files are small; a larger file is left unread.
constexpr uint64_t kMaxFileSize = uint64_t(64) << 20;

// The size is passed in, so a std::string with a NUL inside is checked and stored whole.
std::optional<PlatformObject> stringObject(const char* text, size_t size) {
    std::string value(text, size);
    if (!pl::isValidUtf8(value)) return std::nullopt;
    return PlatformObject(std::move(value));
}

// The held type fromPropertyList gives the object, without converting it.
const std::type_info& heldTypeOf(const PlatformObject& object) {
    if (object.is<bool>()) return typeid(bool);
    if (object.is<pl::Integer>()) return typeid(int32_t);
    if (object.is<double>()) return typeid(double);
    if (object.is<std::string>()) return typeid(std::string);
    if (object.is<pl::Data>()) return typeid(std::vector<uint8_t>);
    if (object.is<pl::Array>()) return typeid(std::vector<Value>);
    if (object.is<pl::Dictionary>()) return typeid(ValueMap);
    // Dates and UIDs end here. A filled std::any never has type void, so setValue can remove such
    // an entry but not overwrite it.
    return typeid(void);
}

// The first reading alone decides whether there is a note; the second only picks its wording. On a
// 30 MiB volume both are under the threshold, which gives "available disk space < 41943040".
std::string lowSpaceNote(const std::string& path) {
    if (file::getFreeDiskSpace(path, false) >= kLowDiskSpaceThreshold) return {};
    if (file::getFreeDiskSpace(path, true) >= kLowDiskSpaceThreshold)
        return fmt::format("free disk space < {}", kLowDiskSpaceThreshold);
    return fmt::format("available disk space < {}", kLowDiskSpaceThreshold);
}

}  // namespace

// any_cast matches the exact held type and converts nothing, so a float or a 64-bit integer falls
// through to the last line and gives none.
std::optional<PlatformObject> toPropertyList(const Value& value) {
    if (!value.has_value()) return std::nullopt;
    if (const auto* b = std::any_cast<bool>(&value)) return PlatformObject(*b);
    if (const auto* i = std::any_cast<int32_t>(&value)) return PlatformObject(pl::Integer(*i));
    if (const auto* d = std::any_cast<double>(&value)) return PlatformObject(*d);
    if (const auto* c = std::any_cast<const char*>(&value)) {
        if (*c == nullptr) return std::nullopt;
        return stringObject(*c, std::char_traits<char>::length(*c));
    }
    if (const auto* s = std::any_cast<std::string>(&value)) return stringObject(s->data(), s->size());
    if (const auto* list = std::any_cast<std::vector<Value>>(&value)) {
        // Left-out elements close the gap: {1, empty, "x"} becomes [1, "x"], so later positions
        // shift.
        pl::Array array;
        for (const Value& element : *list)
            if (auto object = toPropertyList(element)) array.push_back(std::move(*object));
        return PlatformObject(std::move(array));
    }
    if (const auto* bytes = std::any_cast<std::vector<uint8_t>>(&value)) return PlatformObject(pl::Data(*bytes));
    // A nested map is kept even when all its entries were left out; it becomes an empty
    // dictionary.
    if (const auto* map = std::any_cast<ValueMap>(&value)) return toDictionary(*map);
    return std::nullopt;
}

PlatformObject toDictionary(const ValueMap& map) {
    pl::Dictionary dictionary;
    for (const auto& [key, value] : map) {
        if (!pl::isValidUtf8(key)) continue;
        if (auto object = toPropertyList(value)) dictionary.insert_or_assign(key, std::move(*object));
    }
    return PlatformObject(std::move(dictionary));
}

Value fromPropertyList(const PlatformObject& object) {
    const auto& value = object.value();
    if (const auto* b = std::get_if<bool>(&value)) return *b;
    // The platform's conversion to a 32-bit number keeps the low 32 bits.
    if (const auto* i = std::get_if<pl::Integer>(&value)) return static_cast<int32_t>(static_cast<uint32_t>(*i));
    if (const auto* d = std::get_if<double>(&value)) return *d;
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    if (const auto* data = std::get_if<pl::Data>(&value)) return std::vector<uint8_t>(*data);
    if (const auto* array = std::get_if<pl::Array>(&value)) {
        std::vector<Value> list;
        // Elements without a value form stay as empty values, so length and positions match the
        // source array.
        for (const PlatformObject& element : *array) list.push_back(fromPropertyList(element));
        return list;
    }
    if (std::holds_alternative<pl::Dictionary>(value)) return toValueMap(object);
    return {};
}

ValueMap toValueMap(const PlatformObject& dictionary) {
    ValueMap map;
    if (const auto* entries = dictionary.get<pl::Dictionary>())
        for (const auto& [key, value] : *entries) map.insert_or_assign(key, fromPropertyList(value));
    return map;
}

// "a//b" is looked up as "a", then "", then "b". A null root is accepted, so the root() of an
// unloaded file can be passed straight in.
const PlatformObject* findValue(const PlatformObject* root, const std::string& keyPath) {
    if (root == nullptr || keyPath.empty()) return nullptr;
    const PlatformObject* current = root;
    for (const std::string& part : split(keyPath, '/')) {
        const auto* dictionary = current->get<pl::Dictionary>();
        if (dictionary == nullptr) return nullptr;
        const auto found = dictionary->find(part);
        if (found == dictionary->end()) return nullptr;
        // Points at the entry inside the dictionary, so a result from PlistFile::root() must not
        // be used after a successful setValue, which replaces that tree.
        current = &found->second;
    }
    return current;
}

// Takes the result of findValue unchecked. A number is not turned into text; it gives the default.
std::string getString(const PlatformObject* object, const std::string& defaultValue) {
    if (object != nullptr)
        if (const auto* text = object->get<std::string>()) return *text;
    return defaultValue;
}

Result<void, std::string> writePropertyListFile(const std::string& path, const PlatformObject& list) {
    // Measured before the write, so it tells how much room the write started with.
    const std::string note = lowSpaceNote(path);
    const auto bytes = pl::writeBinary(list);
    if (!bytes) return makeError(std::string("unknown write error"));
    auto written = file::writeFile(path, std::string(bytes->begin(), bytes->end()));
    if (written.isOk()) return makeOk();
    const file::WriteFileError error = written.unwrapErrorUnchecked();
    const bool opening = error.type == file::WriteFileError::OpenFailed;
    // Without a system error code there is no reason to look up, so the text is generic and
    // carries no note.
    if (error.errorCode == 0)
        return makeError(std::string(opening ? "unknown write stream open error" : "unknown write error"));
    const std::string reason = PlatformUtils::getErrorAsStringEnUs(error.errorCode);
    if (opening) return makeError(fmt::format("write stream open, error: [{}], debug-info: [{}]", reason, note));
    return makeError(fmt::format("write, error: [{}], debug-info: [{}]", reason, note));
}

PlistFile::PlistFile(std::string path) : mPath(std::move(path)) {
    auto bytes = file::readFile(mPath, kMaxFileSize);
    if (bytes.isError()) return;
    auto parsed = pl::parse(bytes.peekUnchecked());
    // A root array parses but is dropped here, because setValue uses the root's dictionary without
    // checking for null.
    if (parsed && parsed->is<pl::Dictionary>()) mRoot = std::move(parsed);
}

bool PlistFile::contains(const std::string& keyPath) const { return findValue(root(), keyPath) != nullptr; }

bool PlistFile::setValue(const std::string& keyPath, const Value& value, WriteMode mode) {
    if (!mRoot || keyPath.empty()) return false;
    const std::vector<std::string> parts = split(keyPath, '/');
    // Changed on a copy: the loaded root stays as it was unless the write succeeds.
    PlatformObject updated = *mRoot;
    auto* current = updated.get<pl::Dictionary>();
    // Walks to the dictionary that holds the last part. Writing i + 1 < size avoids unsigned
    // wrap-around, and a single-part path skips the loop.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        auto found = current->find(parts[i]);
        if (found == current->end()) {
            if (mode == WriteMode::ExistingOnly) return false;
            found = current->emplace(parts[i], PlatformObject(pl::Dictionary{})).first;
        }
        current = found->second.get<pl::Dictionary>();
        // An existing string or number on the way is never replaced by a dictionary, in either
        // mode.
        if (current == nullptr) return false;
    }
    const std::string& last = parts.back();
    const auto found = current->find(last);
    std::optional<PlatformObject> object = toPropertyList(value);
    // A value that has no list form would silently drop the key: refused.
    if (value.has_value() && !object) return false;
    if (found != current->end()) {
        if (!value.has_value()) {
            // The parent stays even if this was its last entry.
            current->erase(found);
        } else {
            // Compares exact types, so a const char* is refused over a stored string although it
            // can be stored under a new key.
            if (heldTypeOf(found->second) != value.type()) return false;
            found->second = std::move(*object);
        }
    } else {
        if (mode == WriteMode::ExistingOnly) return false;
        // An empty value adds no key here, yet dictionaries created on the way are kept: "x/y" on
        // {"a": 1} writes {"a": 1, "x": {}}.
        if (object) current->emplace(last, std::move(*object));
    }
    if (writePropertyListFile(mPath, updated).isError()) return false;
    // Set only after the file is written, so memory and disk keep the same content.
    mRoot = std::move(updated);
    return true;
}

// ExistingOnly makes a missing key a failure, with nothing written.
bool PlistFile::removeValue(const std::string& keyPath) { return setValue(keyPath, Value(), WriteMode::ExistingOnly); }

ValueMap PlistFile::toMap() const { return mRoot ? toValueMap(*mRoot) : ValueMap{}; }

bool readFile(const std::string& path, ValueMap& map) {
    const PlistFile file(path);
    if (!file.isLoaded()) return false;
    // Replaces the caller's map as a whole; earlier entries are not merged.
    map = file.toMap();
    return true;
}

Result<void, std::string> writeFile(const std::string& path, const ValueMap& map) {
    // Entries with no list form are left out without an error here, whereas setValue refuses them.
    return writePropertyListFile(path, toDictionary(map));
}

// Loads the file again on each call. A version stored as a number, not a string, also gives "".
std::string readBundleVersion(const std::string& path) {
    const PlistFile file(path);
    return file.isLoaded() ? getString(findValue(file.root(), "CFBundleVersion"), "") : std::string();
}

std::string readBundleIdentifier(const std::string& path) {
    const PlistFile file(path);
    return file.isLoaded() ? getString(findValue(file.root(), "CFBundleIdentifier"), "") : std::string();
}

}  // namespace vel::foundation::plist
