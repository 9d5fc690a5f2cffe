#pragma once
// Symbol names made readable: demangling, the lines of the system's symbol
// lookup (backtrace_symbols), and the clean-up of long undecorated names.
// The in-place operations take any string of the container library (the
// library's FixedString or quarnstl::string alike).
#include <quarn/callstack/CallstackAllocator.h>

#include <quarnstl/string.h>

#include <cstddef>
#include <cstring>

namespace Quarn::Callstack {

// The readable form of a mangled name ("_Z", "__Z", and the "___Z" block
// forms), or the name itself (one leading underscore fewer for "__Z") when it
// does not demangle; cut to capacity - 1 and terminated. Returns the length
// written.
size_t Demangle(const char* name, char* buffer, size_t capacity);

// Function name and offset from one line of backtrace_symbols.
void ParseBacktraceSymbol(const char* line, int* pOffset, FixedString& name);

bool IsLabelName(const char* name);
bool IsIdentifierChar(int c);

namespace detail {
inline bool IsIdentifierAt(const char* text, size_t size, size_t at) {
    return at < size && IsIdentifierChar(static_cast<unsigned char>(text[at]));
}
// The closing '>' of the '<' at open, or npos.
inline size_t ClosingBracket(const char* text, size_t size, size_t open, char up, char down) {
    int depth = 0;
    for (size_t i = open; i < size; ++i) {
        if (text[i] == up) ++depth;
        if (text[i] == down && --depth == 0) return i;
    }
    return static_cast<size_t>(-1);
}
inline size_t Find(const char* text, size_t size, const char* part, size_t from) {
    const size_t n = std::strlen(part);
    if (n == 0 || n > size) return static_cast<size_t>(-1);
    for (size_t i = from; i + n <= size; ++i)
        if (std::memcmp(text + i, part, n) == 0) return i;
    return static_cast<size_t>(-1);
}
constexpr size_t kNpos = static_cast<size_t>(-1);
// The next "name<" from `from` not preceded by an identifier character, and the
// closing '>' of its '<' in *close; npos when there is none (or it is not closed).
inline size_t FindTemplate(const char* text, size_t size, const char* name, size_t from, size_t* close) {
    const size_t n = std::strlen(name);
    for (size_t at = from; at < size; ++at) {
        at = Find(text, size, name, at);
        if (at == kNpos) return kNpos;
        if ((at > 0 && IsIdentifierAt(text, size, at - 1)) || at + n >= size || text[at + n] != '<') continue;
        *close = ClosingBracket(text, size, at + n, '<', '>');
        return *close == kNpos ? kNpos : at;
    }
    return kNpos;
}
}  // namespace detail

// The symbol demangled for map kinds 2, 3 and 4 (GNU, SN, Apple), copied (at
// most 1023 bytes) for the others; returns the length of that step.
template <typename A, size_t N>
size_t GetMapSymbolName(const char* symbol, quarnstl::basic_string<char, A, N>& name, int symbolFileKind) {
    char buffer[1024];
    size_t length;
    if (symbolFileKind >= 2 && symbolFileKind <= 4) {
        length = Demangle(symbol, buffer, sizeof buffer);
    } else {
        length = symbol != nullptr ? std::strlen(symbol) : 0;
        if (length > sizeof buffer - 1) length = sizeof buffer - 1;
        if (length != 0) std::memcpy(buffer, symbol, length);
        buffer[length] = '\0';
    }
    name.assign(buffer);
    return length;
}

// Erases every whole-word occurrence of word.
template <typename A, size_t N>
void RemoveWord(quarnstl::basic_string<char, A, N>& text, const char* word) {
    const size_t n = std::strlen(word);
    size_t at = 0;
    while ((at = detail::Find(text.data(), text.size(), word, at)) != detail::kNpos) {
        if ((at > 0 && detail::IsIdentifierAt(text.data(), text.size(), at - 1)) ||
            detail::IsIdentifierAt(text.data(), text.size(), at + n)) {
            ++at;
            continue;
        }
        text.erase(at, n);
    }
}

// Replaces every "templateName<...>" (not preceded by an identifier
// character) by "*".
template <typename A, size_t N>
void ReplaceTemplate(quarnstl::basic_string<char, A, N>& text, const char* templateName) {
    size_t close = 0;
    // Resume right after the '*': a neighbouring occurrence is replaced too.
    for (size_t at = 0;
         (at = detail::FindTemplate(text.data(), text.size(), templateName, at, &close)) != detail::kNpos; at += 1) {
        text.erase(at, close - at + 1);
        text.insert(at, 1, '*');
    }
}

// Replaces the arguments of every "templateName<...>" by "*".
template <typename A, size_t N>
void ReplaceTemplateArguments(quarnstl::basic_string<char, A, N>& text, const char* templateName) {
    const size_t n = std::strlen(templateName);
    size_t close = 0;
    for (size_t at = 0;
         (at = detail::FindTemplate(text.data(), text.size(), templateName, at, &close)) != detail::kNpos;
         at += n + 3) {  // one past the closing '>'
        const size_t open = at + n;
        text.erase(open + 1, close - open - 1);
        text.insert(open + 1, 1, '*');
    }
}

// Erases every occurrence of part, also inside words.
template <typename A, size_t N>
void RemoveAll(quarnstl::basic_string<char, A, N>& text, const char* part) {
    const size_t n = std::strlen(part);
    size_t at = 0;
    while ((at = detail::Find(text.data(), text.size(), part, at)) != detail::kNpos) text.erase(at, n);
}

// Removes blanks and tabs at both ends.
template <typename A, size_t N>
void TrimBlanks(quarnstl::basic_string<char, A, N>& text) {
    size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    text.erase(0, start);
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    text.resize(end);
}

// Turns every run of blanks into one blank (tabs stay).
template <typename A, size_t N>
void CollapseSpaces(quarnstl::basic_string<char, A, N>& text) {
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ' && text[i + 1] == ' ') text.erase(i, 1);
        else ++i;
    }
}

// Encloses the text in double quotes unless it already is and force is false.
template <typename A, size_t N>
void EnsureQuoted(quarnstl::basic_string<char, A, N>& text, bool force) {
    if (!force && text.size() >= 2 && text[0] == '"' && text[text.size() - 1] == '"') return;
    text.insert(0, 1, '"');
    text.push_back('"');
}

// Removes one enclosing pair of double quotes.
template <typename A, size_t N>
void RemoveQuotes(quarnstl::basic_string<char, A, N>& text) {
    if (text.size() >= 2 && text[0] == '"' && text[text.size() - 1] == '"') {
        text.erase(text.size() - 1, 1);
        text.erase(0, 1);
    }
}

// Removes the first parenthesised argument list (its contents only, with
// keepParentheses); without a closing ')' everything from the '(' on.
template <typename A, size_t N>
void StripArgumentList(quarnstl::basic_string<char, A, N>& text, bool keepParentheses) {
    size_t open = 0;
    while (open < text.size() && text[open] != '(') ++open;
    if (open == text.size()) return;
    const size_t close = detail::ClosingBracket(text.data(), text.size(), open, '(', ')');
    if (close == detail::kNpos) {
        text.resize(keepParentheses ? open + 1 : open);
        return;
    }
    if (keepParentheses) text.erase(open + 1, close - open - 1);
    else text.erase(open, close - open + 1);
}

// False for the names of virtual tables ("`vftable'") and of exception-handler
// thunks ("__ehhandler..."), which are no functions.
template <typename A, size_t N>
bool IsUsefulSymbolName(const quarnstl::basic_string<char, A, N>& name) {
    if (name.size() >= 9 && detail::Find(name.data(), name.size(), "`vftable'", 0) != detail::kNpos) return false;
    if (name.size() >= 11 && std::memcmp(name.data(), "__ehhandler", 11) == 0) return false;
    return true;
}

// Calling conventions, type keywords, standard-library template arguments and
// namespaces out; blanks trimmed and collapsed.
template <typename A, size_t N>
quarnstl::basic_string<char, A, N>& SimplifySymbolName(quarnstl::basic_string<char, A, N>& name) {
    for (const char* word : {"__cdecl", "__stdcall", "__fastcall", "__thiscall", "class", "struct", "enum"})
        RemoveWord(name, word);
    for (const char* templateName : {"allocator", "_Select1st", "_Nonconst_traits"})
        ReplaceTemplate(name, templateName);
    for (const char* part : {"_STL::", "std::", "quarnstl::", "Quarn::"}) RemoveAll(name, part);
    TrimBlanks(name);
    CollapseSpaces(name);
    return name;
}

}  // namespace Quarn::Callstack
