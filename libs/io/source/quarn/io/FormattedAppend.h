// Writers for the formatted-output front ends that append each piece to a library string.
#pragma once

#include <quarn/io/LibraryAllocator.h>
#include <quarn/stdc/Printf.h>
#include <quarnstl/string.h>

#include <cstddef>

namespace Quarn::IO {

// The working string of a formatted entry: 31 units in place, then the library allocator.
template <typename T>
using FormattedString = quarnstl::basic_string<T, LibraryAllocator, 31>;

// The context is the FormattedString of the same width; each piece is appended and its length
// returned. Begin and end calls (no units) leave the string alone.
ptrdiff_t AppendFormattedText(const wchar_t* units, size_t count, void* string, StdC::PrintfWriterState state);
ptrdiff_t AppendFormattedText(const char16_t* units, size_t count, void* string, StdC::PrintfWriterState state);
ptrdiff_t AppendFormattedText(const char* units, size_t count, void* string, StdC::PrintfWriterState state);

}  // namespace Quarn::IO
