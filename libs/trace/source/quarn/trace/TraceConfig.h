// Reporters of the process-wide trace server described by the sections of an INI file.
//
// Each section names one reporter: "Type" (debugger, file, stdio, dialog), "Filename" (file only),
// "Level", "Filter" ("Group:level,...") and "Formatter" (prefixed, simple, fancy). A file
// reporter's "Filename" must be a plain file name in the current folder; any other value makes
// no reporter.
#pragma once

#include <quarn/trace/TraceObject.h>

namespace Quarn::IO {
class IniFile;
}

namespace Quarn::Trace {

struct ConfigureContext {
    IO::IniFile* mpIniFile = nullptr;
    ICoreAllocator* mpAllocator = nullptr;
};

// One section (sectionName) or every section, onto the server set with SetServer. False when the
// INI file does not exist, the library is shut down, the tracer is no server or the section is
// missing.
bool ConfigureFromIni(IO::IniFile& iniFile, const wchar_t* sectionName = nullptr, ICoreAllocator* allocator = nullptr);

// Applies one section; context is a ConfigureContext. Always true, so that a section enumeration
// goes on.
bool ConfigureSection(const wchar_t* sectionName, const wchar_t* unused, void* context);

}  // namespace Quarn::Trace
