/*
 * Text helpers that work on bytes, not on characters of a multi-byte encoding. Case-insensitive
 * searches and replacements fold copies with toLower and use the positions found there on the
 * original, which works because folding keeps the length. The splitters share splitWhere, and the
 * between functions share betweenSpan. Functions that return a string_view point into the caller's
 * text, which must outlive the result.
 */
#include <vel/foundation/utilities/StringUtils.h>

#include <quarn/stdc/String.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <functional>

namespace vel::foundation {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kAnonymousNamespace = "(anonymous namespace)";

// Folds one byte into one byte, so the length never changes. The cast to unsigned char is needed
// because the C case functions are undefined for negative values other than EOF.
template <class Fold>
std::string foldBytes(const char* data, size_t length, Fold fold) {
    std::string result(data, length);
    for (char& c : result) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
    return result;
}

template <class IsDelimiter>
std::vector<std::string> splitWhere(std::string_view text, size_t maxSplits, IsDelimiter isDelimiter) {
    std::vector<std::string> parts;
    // Empty text gives no parts at all, while "a,,b," split at commas gives "a", "", "b" and "".
    if (text.empty()) return parts;
    size_t cut = 0;
    // The limit counts cuts, not parts, and 0 means no limit: "a,b,c" with a limit of 1 gives "a"
    // and "b,c".
    for (size_t i = 0; i < text.size() && (maxSplits == 0 || parts.size() < maxSplits); ++i) {
        if (!isDelimiter(text[i])) continue;
        parts.emplace_back(text.substr(cut, i - cut));
        cut = i + 1;
    }
    parts.emplace_back(text.substr(cut));
    return parts;
}

}  // namespace

bool CaseInsensitiveEqual::operator()(const std::string& a, const std::string& b) const {
    return Quarn::StdC::Stricmp(a.c_str(), b.c_str()) == 0;
}

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return Quarn::StdC::Stricmp(a.c_str(), b.c_str()) < 0;
}

// Keys that differ only in case must hash alike to meet in an unordered container, so the key is
// folded first.
size_t CaseInsensitiveHash::operator()(const std::string& key) const { return std::hash<std::string>{}(toLower(key)); }

std::string toLower(const char* data, size_t length) {
    return foldBytes(data, length, [](int c) { return std::tolower(c); });
}

std::string toUpper(const char* data, size_t length) {
    return foldBytes(data, length, [](int c) { return std::toupper(c); });
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // The size test comes first because views need not end in a NUL; it keeps the comparison
    // inside both texts.
    return a.size() == b.size() && Quarn::StdC::Strnicmp(a.data(), b.data(), a.size()) == 0;
}

bool equalsIgnoreCase(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && Quarn::StdC::Strnicmp(a.data(), b.data(), a.size()) == 0;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::strncmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && Quarn::StdC::Strnicmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool endsWithIgnoreCase(std::string_view text, std::string_view suffix) {
    // The size test also keeps the subtraction below from wrapping when the suffix is longer than
    // the text.
    return text.size() >= suffix.size() &&
           Quarn::StdC::Strnicmp(text.data() + (text.size() - suffix.size()), suffix.data(), suffix.size()) == 0;
}

size_t firstDifference(std::string_view a, std::string_view b) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        if (a[i] != b[i]) return i;
    }
    // When one text is a prefix of the other, the difference is where the shorter one ends: "ab"
    // and "abc" give 2. Equal texts give npos.
    return a.size() == b.size() ? std::string_view::npos : common;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool containsIgnoreCase(std::string_view text, std::string_view part) { return contains(toLower(text), toLower(part)); }

size_t indexOfIgnoreCase(std::string_view text, std::string_view part) { return toLower(text).find(toLower(part)); }

namespace {

// Start and length of what between() cuts, on texts already folded as the caller wants.
std::pair<size_t, size_t> betweenSpan(std::string_view text, std::string_view open, std::string_view close) {
    // This span cuts an empty view, so callers cannot tell a missing delimiter from two delimiters
    // with nothing between them.
    constexpr std::pair<size_t, size_t> kNone{0, 0};
    size_t start = 0;
    // An empty opening text means the start of the text, whereas an empty closing text finds
    // nothing. For "a[b]c" with "[" and "]" the opening is at 1, start is 2, end is 3 and the span
    // is {2, 1}.
    if (!open.empty()) {
        const size_t at = text.find(open);
        if (at == std::string_view::npos) return kNone;
        start = at + open.size();
    }
    if (close.empty()) return kNone;
    const size_t end = text.find(close, start);
    if (end == std::string_view::npos) return kNone;
    return {start, end - start};
}

}  // namespace

std::string_view between(std::string_view text, std::string_view open, std::string_view close) {
    const auto [start, length] = betweenSpan(text, open, close);
    return text.substr(start, length);
}

std::string_view betweenIgnoreCase(std::string_view text, std::string_view open, std::string_view close) {
    // The folded copies die at the end of this statement. Only offsets leave it, and the view is
    // cut from the caller's text with its case intact.
    const auto [start, length] = betweenSpan(toLower(text), toLower(open), toLower(close));
    return text.substr(start, length);
}

std::string extractBetween(std::string_view text, std::string_view start, std::string_view end) {
    return std::string(betweenIgnoreCase(text, start, end));
}

std::string_view trim(std::string_view text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

std::string trim(const std::string& text) { return std::string(trim(std::string_view(text))); }

std::string unquote(std::string_view text) {
    // Each end is tested by itself, so a quote on one side only is removed too, and only one layer
    // goes. The second empty test matters for a text that is a single quote.
    if (!text.empty() && isQuote(text.front())) text.remove_prefix(1);
    if (!text.empty() && isQuote(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string truncate(std::string_view text, uint32_t maxLength) {
    if (maxLength >= text.size()) return std::string(text);
    // Below 3 there is no room for the dots: the cut text alone.
    if (maxLength < 3) return std::string(text.substr(0, maxLength));
    // The dots count towards the limit: "abcdefgh" cut to 5 gives "ab...".
    std::string result(text.substr(0, maxLength - 3));
    result += "...";
    return result;
}

std::string extractBracketedValue(std::string_view text, std::string_view name) {
    // RE2 rather than std::regex: libstdc++'s matcher recurses per character and overflows the
    // stack on long values. The classes spell out what ECMAScript's \s and '.' mean for bytes.
    std::string pattern(name);
    // The name is inserted as it is and so acts as part of the pattern; it must not bring a
    // capture group, since the first group is what gets returned. With the name "id", the text "id
    // = [42]" gives "42". The lazy match stops at the first ']'.
    pattern += R"([\t\n\x0B\f\r ]*=?[\t\n\x0B\f\r ]*\[([^\n\r]*?)\])";
    RE2::Options options;
    // Latin-1 makes every byte one character, so text that is not valid UTF-8 can still match.
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    const RE2 re(pattern, options);
    std::string value;
    // A name that does not compile as a pattern gives an empty result, the same as no match.
    if (!re.ok()) return value;
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece match;
    if (!RE2::PartialMatch(input, re, &match)) return value;
    value.assign(match.data(), match.size());
    return value;
}

std::vector<std::string> split(std::string_view text, char delimiter, size_t maxSplits) {
    return splitWhere(text, maxSplits, [delimiter](char c) { return c == delimiter; });
}

std::vector<std::string> splitOnWhitespace(std::string_view text, size_t maxSplits) {
    return splitWhere(text, maxSplits, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

std::string collapseWhitespace(std::string_view text) {
    std::string result;
    for (const std::string& word : splitOnWhitespace(text)) {
        // Neighbouring blanks and blanks at the ends leave empty parts, which are dropped here: "
        // a  b " gives "a b".
        if (word.empty()) continue;
        if (!result.empty()) result += ' ';
        result += word;
    }
    return result;
}

std::set<std::string> splitToSet(std::string_view text) {
    std::set<std::string> result;
    // Duplicates merge after trimming, so "b, a,b" gives a and b. An empty part is kept as an
    // empty string.
    for (const std::string& part : split(text, ',')) result.emplace(trim(std::string_view(part)));
    return result;
}

std::string join(const char* const* items, size_t count, std::string_view separator) {
    std::string result;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) result += separator;
        // Every item must be a non-null, NUL-terminated string.
        result += items[i];
    }
    return result;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string work(text);
    if (text.empty() || from.empty()) return work;
    try {
        size_t pos = work.find(from);
        while (pos != std::string::npos) {
            work.replace(pos, from.size(), to);
            // The search resumes behind the inserted text, so a replacement that contains the
            // searched text does not loop: "a" to "aa" turns "aba" into "aabaa".
            pos += to.size();
            if (pos > work.size()) break;
            pos = work.find(from, pos);
        }
    } catch (const std::exception&) {
        return work.substr(0, 100);
    }
    return work;
}

std::string replaceAllIgnoreCase(std::string_view text, std::string_view from, std::string_view to) {
    std::string work(text);
    if (text.empty() || from.empty()) return work;
    // The folded copy follows every replacement, so positions in it are positions in work.
    std::string folded = toLower(work);
    const std::string foldedFrom = toLower(from);
    const std::string foldedTo = toLower(to);
    size_t pos = folded.find(foldedFrom);
    while (pos != std::string::npos) {
        work.replace(pos, from.size(), to);
        // Must stay paired with the replacement above; the folded replacement is as long as the
        // original one, which keeps both strings aligned.
        folded.replace(pos, from.size(), foldedTo);
        pos += to.size();
        if (pos > work.size()) break;
        pos = folded.find(foldedFrom, pos);
    }
    return work;
}

// Takes the text after the last space before the parameter list: "void vel::(anonymous
// namespace)::run(int)" gives "vel::(anonymous namespace)::run". Without a '(' the name runs to
// the end of the text.
std::string_view shortFunctionName(std::string_view signature) {
    size_t start = 0;
    size_t end = signature.size();
    for (size_t i = 0; i < signature.size(); ++i) {
        if (signature[i] == ' ') {
            start = i + 1;
        } else if (signature[i] == '(') {
            if (signature.substr(i, kAnonymousNamespace.size()) == kAnonymousNamespace) {
                // Jumps to the closing parenthesis, so the space inside the marker does not move
                // start and its '(' does not end the name.
                i += kAnonymousNamespace.size() - 1;
                continue;
            }
            end = i;
            break;
        }
    }
    while (start < end && signature[start] == '*') ++start;
    // Stars in front of the name belong to the return type and are skipped: "char *name(int)"
    // gives "name".
    return signature.substr(start, end - start);
}

}  // namespace vel::foundation
