/*
 * Writer callbacks for the printf functions that append formatted pieces to the FormattedString
 * behind the untyped pointer, all through one template.
 */
#include <quarn/io/FormattedAppend.h>

namespace Quarn::IO {
namespace {

template <typename T>
ptrdiff_t Append(const T* units, size_t count, void* string, StdC::PrintfWriterState) {
    // string must point to a FormattedString of this same unit type, since the cast checks
    // nothing.
    if (count && units) static_cast<FormattedString<T>*>(string)->append(units, units + count);
    return static_cast<ptrdiff_t>(count);
}

}  // namespace

ptrdiff_t AppendFormattedText(const wchar_t* units, size_t count, void* string, StdC::PrintfWriterState state) {
    return Append(units, count, string, state);
}

ptrdiff_t AppendFormattedText(const char16_t* units, size_t count, void* string, StdC::PrintfWriterState state) {
    return Append(units, count, string, state);
}

ptrdiff_t AppendFormattedText(const char* units, size_t count, void* string, StdC::PrintfWriterState state) {
    return Append(units, count, string, state);
}

}  // namespace Quarn::IO
