#include <vel/foundation/process/ProcessUtils.h>

#include <cstdint>

namespace vel::foundation::process {

namespace {

bool isNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}
bool isValueChar(char c) { return isNameChar(c) || c == '+' || c == ','; }

// The states of the option grammar, one bit each.
enum : uint32_t {
    kStart = 1u << 0,       // before an option's prefix
    kSpace = 1u << 1,       // the prefix's space read
    kDash1 = 1u << 2,       // one dash read
    kDash2 = 1u << 3,       // two dashes read
    kNameFirst = 1u << 4,   // after '/' or '+': any name character
    kName = 1u << 5,        // inside the name
    kValueFirst = 1u << 6,  // after ' ', '=' or ':'
    kValue = 1u << 7,       // inside the value
    kEnd = 1u << 8,         // an option complete
};

// Options complete at the end of a name or value, and a new one may follow.
uint32_t closure(uint32_t states) {
    if ((states & (kName | kValue)) != 0) states |= kEnd;
    if ((states & kEnd) != 0) states |= kStart;
    return states;
}

}  // namespace

// The language of "(?=^.{0,2048}$)^(((^-{1,2}(?!-))|( -{1,2}(?!-))|(^\/)|( \/)|(^\+)|( \+))
// ([A-Za-z0-9-_.]+)([ =:]([A-Za-z0-9-_+.,]+))? ?)*$" matched by a set of states in one pass:
// std::regex recurses once per character and overflows small stacks on long lines.
bool ProcessUtilsImpl::isValidCommandLine(const std::string& arguments) {
    if (arguments.size() > 2048) return false;
    uint32_t states = kStart;
    for (size_t i = 0; i < arguments.size() && states != 0; ++i) {
        const char c = arguments[i];
        uint32_t next = 0;
        if ((states & kStart) != 0) {
            if (c == ' ') next |= kSpace;
            if (i == 0 && c == '-') next |= kDash1;
            if (i == 0 && (c == '/' || c == '+')) next |= kNameFirst;
        }
        if ((states & kSpace) != 0) {
            if (c == '-') next |= kDash1;
            if (c == '/' || c == '+') next |= kNameFirst;
        }
        if ((states & kDash1) != 0 && c == '-') next |= kDash2;
        // After the dashes the name may not start with another dash.
        if ((states & (kDash1 | kDash2)) != 0 && c != '-' && isNameChar(c)) next |= kName;
        if ((states & (kNameFirst | kName)) != 0 && isNameChar(c)) next |= kName;
        if ((states & kName) != 0 && (c == ' ' || c == '=' || c == ':')) next |= kValueFirst;
        if ((states & (kValueFirst | kValue)) != 0 && isValueChar(c)) next |= kValue;
        // The option's optional trailing space.
        if ((states & kEnd) != 0 && c == ' ') next |= kStart;
        states = closure(next);
    }
    return (states & kStart) != 0;
}

}  // namespace vel::foundation::process
