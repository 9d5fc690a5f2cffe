/*
 * Reads an XML property list in two passes. The first turns the reader's events into a tree of
 * elements, checking nesting, matching tags and stray text; the second walks that tree recursively
 * and builds the typed objects, handing leaf text to one strict parser per type. The depth limit
 * is applied in both passes, so neither the tree nor the recursion can grow without bound. The
 * first failure stops the work, and its reason goes to the caller's error string.
 */
#include <vel/platform/plist/Plist.h>

#include <netsdk/cert/Asn.h>
#include <vel/foundation/memory/MallocAllocator.h>
#include <quarn/xml/XmlReader.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace vel::platform::plist {

namespace {

using Quarn::XML::XmlReader;

// One parsed element. Text is the character data directly inside it, joined across children, so
// for a container it is normally just the layout whitespace. A parent owns its children.
struct Element {
    std::string name;
    std::string text;
    std::vector<std::unique_ptr<Element>> children;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool allBlank(const std::string& text) {
    for (char c : text)
        if (!isBlank(c)) return false;
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Decimal with an optional sign, or hexadecimal after "0x".
std::optional<Integer> parseInteger(std::string_view text) {
    // Whitespace around the number is accepted, but not between sign and digits, where it fails as
    // a non-digit.
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // At least one character must follow the prefix; a bare "0x" stays decimal and is refused at
    // the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    // The magnitude is collected unsigned, so the bound depends on the sign: 2^63 for negatives,
    // 2^64 - 1 otherwise.
    const Integer limit = negative ? Integer(1) << 63 : (Integer(1) << 64) - 1;
    Integer value = 0;
    for (char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value * base + digit;
        // Checked after each digit so that value cannot overflow however long the text is: at most
        // (2^64 - 1) * 16 + 15, which fits easily in 128 bits.
        if (value > limit) return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<double> parseReal(std::string_view text) {
    text = trimmed(text);
    // from_chars does not accept a leading plus, so it is dropped here. Infinity and NaN spellings
    // are accepted by from_chars itself.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: for "1.0x" parsing succeeds but ends at the x, and the
    // value is refused. A number outside the range of double fails through error.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Counts years from March, so a leap day is the last day of its year and needs no special
    // case. For 2024-02-29, y becomes 2023, era 5, yoe 23, doy 365 and doe 8765, giving 730485 +
    // 8765 - 719468 = 19782.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Seconds from the Unix epoch to the 2001 epoch of Date: 11323 days of 86400 seconds.
constexpr int64_t kUnixTo2001 = 978307200;

// "YYYY-MM-DDTHH:MM:SSZ"
std::optional<Date> parseDate(std::string_view text) {
    text = trimmed(text);
    // A 'd' stands for any digit and other characters for themselves. Since the shape fixes both
    // length and digit positions, number() below can read at constant offsets without further
    // checks.
    static constexpr char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != sizeof(kShape) - 1) return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
    }
    const auto number = [&](size_t at, size_t n) {
        int64_t v = 0;
        for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    const int64_t month = number(5, 2), day = number(8, 2), hour = number(11, 2), minute = number(14, 2),
                  second = number(17, 2);
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const int64_t days = daysFromCivil(number(0, 4), month, day);
    // 2024-02-29T23:59:58Z is 19782 * 86400 + 86398 = 1709251198, and 730943998 once moved to the
    // 2001 epoch.
    const int64_t unix = days * 86400 + hour * 3600 + minute * 60 + second;
    return Date{static_cast<double>(unix - kUnixTo2001)};
}

std::optional<Data> parseData(const std::string& text) {
    // Empty data is legal but must be settled here, because a decoded size of zero is treated as a
    // failure below.
    if (allBlank(text)) return Data{};
    // The decoder takes 32-bit lengths, so longer text is refused before the cast could change its
    // value.
    if (text.size() > size_t(std::numeric_limits<int32_t>::max())) return std::nullopt;
    const int32_t length = static_cast<int32_t>(text.size());
    // The call without an output buffer yields the size to allocate; the second call must then
    // produce exactly that many bytes.
    const int32_t size = Base64Decode(text.data(), length, nullptr, 0);
    if (size <= 0) return std::nullopt;
    Data data(static_cast<size_t>(size));
    if (Base64Decode(text.data(), length, data.data(), size) != size) return std::nullopt;
    return data;
}

class Converter {
public:
    explicit Converter(std::string* error) : mError(error) {}

    // The top value has depth 0 and each container adds one, so a value at depth 512 is still
    // accepted. out is assigned only on success.
    bool convert(const Element& element, int depth, Object& out) {
        if (depth > kMaxDepth) return fail("nested too deeply");
        const std::string& name = element.name;
        const bool leaf = name != "dict" && name != "array";
        if (leaf && !element.children.empty()) return fail("element inside a value");
        // Indentation between children is expected; other characters there mean a damaged list.
        if (!leaf && !allBlank(element.text)) return fail("text inside a container");
        if (name == "string") {
            out = Object(element.text);
        } else if (name == "integer") {
            auto value = parseInteger(element.text);
            if (!value) return fail("bad integer");
            out = Object(*value);
        } else if (name == "real") {
            auto value = parseReal(element.text);
            if (!value) return fail("bad real");
            out = Object(*value);
        } else if (name == "true" || name == "false") {
            // Stricter than for containers: even whitespace inside a boolean is refused.
            if (!element.text.empty()) return fail("text in a boolean");
            out = Object(name == "true");
        } else if (name == "date") {
            auto value = parseDate(element.text);
            if (!value) return fail("bad date");
            out = Object(*value);
        } else if (name == "data") {
            auto value = parseData(element.text);
            if (!value) return fail("bad data");
            out = Object(std::move(*value));
        } else if (name == "array") {
            Array array;
            for (const auto& child : element.children) {
                Object value;
                if (!convert(*child, depth + 1, value)) return false;
                array.push_back(std::move(value));
            }
            out = Object(std::move(array));
        } else if (name == "dict") {
            // Children alternate between key and value, so the even count checked here makes the
            // access to i + 1 below valid.
            if (element.children.size() % 2 != 0) return fail("key without a value");
            Dictionary dictionary;
            for (size_t i = 0; i < element.children.size(); i += 2) {
                const Element& key = *element.children[i];
                if (key.name != "key" || !key.children.empty()) return fail("dictionary entry without a key");
                Object value;
                if (!convert(*element.children[i + 1], depth + 1, value)) return false;
                // When a key repeats, the last value wins. The key's text is used as it stands, so
                // an empty key is allowed.
                dictionary.insert_or_assign(key.text, std::move(value));
            }
            out = Object(std::move(dictionary));
        } else {
            return fail("unknown element");
        }
        return true;
    }

    // Returns false so that callers can report and leave in one statement. The first reason is
    // kept, and a string that was not empty to begin with is left unchanged.
    bool fail(const char* why) {
        if (mError && mError->empty()) *mError = why;
        return false;
    }

private:
    std::string* mError;
};

}  // namespace

std::optional<Object> parseXml(std::span<const uint8_t> bytes, std::string* error) {
    Converter converter(error);
    // Our own allocator: the process may have installed no default one.
    static vel::foundation::MallocAllocator allocator("platform/plist");
    // Default options: no document type, entities or declarations are reported or loaded.
    XmlReader reader(&allocator);
    reader.AddInputBuffer(bytes.data(), bytes.size());
    std::unique_ptr<Element> root;
    // The path from the root to the current element. These pointers do not own; they stay valid as
    // children vectors grow, since only the unique_ptrs move and not the elements.
    std::vector<Element*> open;
    while (reader.Read()) {
        switch (reader.GetNodeType()) {
        case XmlReader::kNodeElementStart: {
            if (open.empty() && root) return converter.fail("content after the root"), std::nullopt;
            // Passes while at most 513 elements are open, so 514 can be: a plist wrapper plus
            // values at depths 0 to 512. It bounds the tree before convert() gets to check depth.
            if (open.size() > size_t(kMaxDepth) + 1) return converter.fail("nested too deeply"), std::nullopt;
            auto element = std::make_unique<Element>();
            element->name = reader.GetName();
            Element* raw = element.get();
            if (open.empty()) {
                root = std::move(element);
            } else {
                open.back()->children.push_back(std::move(element));
            }
            // A self-closed element takes no content and is not kept open; the loop counts on
            // getting no end event for it.
            if (!reader.IsEmptyElement()) open.push_back(raw);
            break;
        }
        case XmlReader::kNodeElementEnd:
            if (open.empty() || open.back()->name != reader.GetName())
                return converter.fail("mismatched end tag"), std::nullopt;
            open.pop_back();
            break;
        case XmlReader::kNodeCharacterData: {
            const std::string text(reader.GetValue(), reader.GetValueLength());
            if (open.empty()) {
                if (!allBlank(text)) return converter.fail("text outside the root"), std::nullopt;
            } else {
                // Appended rather than assigned, because the reader may deliver one run of text in
                // several pieces.
                open.back()->text += text;
            }
            break;
        }
        default: break;
        }
    }
    // Read() returns false at the end of input as well as on an error, and only the result tells
    // them apart.
    if (reader.GetResult() != Quarn::XML::kXmlSuccess)
        return converter.fail(XmlReader::GetResultString(reader.GetResult())), std::nullopt;
    // Catches input without any element and input that stops while elements are still open.
    if (!root || !open.empty()) return converter.fail("incomplete document"), std::nullopt;

    const Element* value = root.get();
    // The plist wrapper is optional: a bare dict or other value as the root is converted directly.
    if (root->name == "plist") {
        if (root->children.size() != 1 || !allBlank(root->text))
            return converter.fail("plist holds one value"), std::nullopt;
        value = root->children.front().get();
    }
    Object result;
    // The converter has already recorded the reason.
    if (!converter.convert(*value, 0, result)) return std::nullopt;
    return result;
}

}  // namespace vel::platform::plist
