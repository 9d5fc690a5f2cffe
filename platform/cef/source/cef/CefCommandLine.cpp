#include <cef/CefCommandLine.h>

#include <algorithm>
#include <string_view>

CefRefPtr<CefCommandLine> CefCommandLine::CreateCommandLine() { return new CefCommandLine; }

void CefCommandLine::InitFromArgv(int argc, const char* const* argv) {
    mProgram.clear();
    mSwitches.clear();
    mArguments.clear();
    if (argc <= 0 || argv == nullptr) return;
    mProgram = argv[0] != nullptr ? argv[0] : "";
    bool argumentsOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        const std::string_view item(argv[i]);
        if (argumentsOnly) {
            mArguments.emplace_back(item);
        } else if (item == "--") {
            argumentsOnly = true;
        } else if (item.size() > 1 && item[0] == '-') {
            const std::string_view body = item.substr(item[1] == '-' ? 2 : 1);
            const size_t equals = body.find('=');
            if (equals == std::string_view::npos) {
                AppendSwitch(std::string(body));
            } else {
                AppendSwitchWithValue(std::string(body.substr(0, equals)), std::string(body.substr(equals + 1)));
            }
        } else {
            mArguments.emplace_back(item);
        }
    }
}

std::vector<std::pair<std::string, std::string>>::iterator CefCommandLine::find(const std::string& name) {
    return std::find_if(mSwitches.begin(), mSwitches.end(), [&](const auto& entry) { return entry.first == name; });
}

std::vector<std::pair<std::string, std::string>>::const_iterator CefCommandLine::find(const std::string& name) const {
    return std::find_if(mSwitches.begin(), mSwitches.end(), [&](const auto& entry) { return entry.first == name; });
}

bool CefCommandLine::HasSwitch(const CefString& name) const { return find(name.ToString()) != mSwitches.end(); }

CefString CefCommandLine::GetSwitchValue(const CefString& name) const {
    const auto it = find(name.ToString());
    return it != mSwitches.end() ? CefString(it->second) : CefString();
}

void CefCommandLine::AppendSwitch(const CefString& name) { AppendSwitchWithValue(name, CefString()); }

void CefCommandLine::AppendSwitchWithValue(const CefString& name, const CefString& value) {
    const std::string key = name.ToString();
    if (key.empty()) return;
    const auto it = find(key);
    if (it != mSwitches.end()) {
        it->second = value.ToString();
    } else {
        mSwitches.emplace_back(key, value.ToString());
    }
}

void CefCommandLine::AppendArgument(const CefString& argument) { mArguments.push_back(argument.ToString()); }

void CefCommandLine::GetArgv(std::vector<CefString>& argv) const {
    argv.clear();
    argv.emplace_back(mProgram);
    for (const auto& [name, value] : mSwitches)
        argv.emplace_back(value.empty() ? "--" + name : "--" + name + "=" + value);
    for (const std::string& argument : mArguments) argv.emplace_back(argument);
}

CefString CefCommandLine::GetCommandLineString() const {
    std::vector<CefString> argv;
    GetArgv(argv);
    std::string text;
    for (const CefString& item : argv) {
        if (!text.empty()) text += ' ';
        text += item.ToString();
    }
    return text;
}

std::vector<std::string> cefstandin::argvOf(const CefRefPtr<CefCommandLine>& commandLine) {
    std::vector<CefString> items;
    commandLine->GetArgv(items);
    std::vector<std::string> out;
    for (const CefString& item : items) out.push_back(item.ToString());
    return out;
}
