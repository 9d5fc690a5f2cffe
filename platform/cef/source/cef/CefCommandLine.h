#pragma once

// A process's command line: the program, its switches in the order they were first added, and
// its plain arguments. Used by one thread at a time.

#include <cef/Cef.h>

#include <string>
#include <utility>
#include <vector>

class CefCommandLine : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefCommandLine> CreateCommandLine();

    // argv[0] is the program; "--name=value", "--name" and "-name" are switches; a lone "--"
    // makes everything after it an argument.
    void InitFromArgv(int argc, const char* const* argv);
    bool IsValid() const { return true; }

    CefString GetProgram() const { return mProgram; }
    void SetProgram(const CefString& program) { mProgram = program.ToString(); }
    bool HasSwitches() const { return !mSwitches.empty(); }
    bool HasSwitch(const CefString& name) const;
    // Empty for a switch without value and for a missing one.
    CefString GetSwitchValue(const CefString& name) const;
    // A switch already present keeps its place and takes the new value.
    void AppendSwitch(const CefString& name);
    void AppendSwitchWithValue(const CefString& name, const CefString& value);
    void AppendArgument(const CefString& argument);
    bool HasArguments() const { return !mArguments.empty(); }

    // The program, then "--name" or "--name=value" for each switch, then the arguments, one
    // space apart.
    CefString GetCommandLineString() const;
    // The same items one by one.
    void GetArgv(std::vector<CefString>& argv) const;

private:
    std::vector<std::pair<std::string, std::string>>::iterator find(const std::string& name);
    std::vector<std::pair<std::string, std::string>>::const_iterator find(const std::string& name) const;

    std::string mProgram;
    std::vector<std::pair<std::string, std::string>> mSwitches;
    std::vector<std::string> mArguments;
    IMPLEMENT_REFCOUNTING(CefCommandLine);
};

namespace cefstandin {

// The command line's items as plain strings, for tests.
std::vector<std::string> argvOf(const CefRefPtr<CefCommandLine>& commandLine);

}  // namespace cefstandin
