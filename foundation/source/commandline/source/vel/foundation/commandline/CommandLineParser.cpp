#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/commandline/CommandLineParser.h>
#include <vel/foundation/utilities/StringUtils.h>

#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

namespace vel::foundation {

struct CommandLineParser::State {
    std::vector<std::string> mArgs;
    std::unordered_set<std::string> mFlagNames;
    std::unordered_set<std::string> mValueOptionNames;
    std::unordered_map<std::string, std::string> mCanonicalNames;
    std::unordered_set<std::string> mGivenOptions;
    std::unordered_map<std::string, std::vector<std::string>> mOptionValues;
    std::vector<std::string> mParameters;
    std::vector<std::string> mUnrecognised;
    uint64_t mRemainingCount = 0;
    std::vector<char> mRemainingText;
    std::unique_ptr<char*[]> mRemainingArgv;
    std::unordered_set<std::string> mConsumedParameters;

    std::string canonical(const std::string& name) const {
        const auto it = mCanonicalNames.find(name);
        return it == mCanonicalNames.end() ? name : it->second;
    }
};

namespace {

// One or two leading dashes go; a third stays part of the name.
std::string stripDashes(const std::string& argument) {
    if (argument.size() >= 3 && argument.compare(0, 2, "--") == 0) {
        return argument.substr(2);
    }
    if (argument.size() >= 2 && argument[0] == '-') {
        return argument.substr(1);
    }
    return argument;
}

}  // namespace

CommandLineParser::CommandLineParser(int argc, char** argv) : mState(std::make_unique<State>()) {
    for (int i = 0; i < argc; ++i) {
        mState->mArgs.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
}

CommandLineParser::~CommandLineParser() = default;
CommandLineParser::CommandLineParser(CommandLineParser&&) noexcept = default;
CommandLineParser& CommandLineParser::operator=(CommandLineParser&&) noexcept = default;

void CommandLineParser::parseCommandLineOptions(std::vector<FlagOption>& flags,
                                                std::vector<ValueOption>& valueOptions) {
    State& s = *mState;
    auto declare = [&s](const std::vector<const char*>& names, std::unordered_set<std::string>& into) {
        if (names.empty() || names.front() == nullptr) {
            return;
        }
        const std::string canonical = names.front();
        for (const char* name : names) {
            if (name != nullptr) {
                into.insert(name);
                s.mCanonicalNames[name] = canonical;
            }
        }
    };
    for (const FlagOption& flag : flags) {
        declare(flag.names, s.mFlagNames);
    }
    for (const ValueOption& option : valueOptions) {
        declare(option.names, s.mValueOptionNames);
    }

    const size_t n = s.mArgs.size();
    for (size_t i = 1; i < n; ++i) {
        const std::string& a = s.mArgs[i];
        if (a.empty()) {
            continue;
        }
        if (a.size() == 1 || a[0] != '-') {
            s.mParameters.push_back(a);
            continue;
        }
        const std::string stripped = stripDashes(a);
        const size_t equals = stripped.find('=');
        const std::string name = equals == std::string::npos ? stripped : stripped.substr(0, equals);
        const bool isFlag = s.mFlagNames.count(name) != 0;
        const bool isValueOption = s.mValueOptionNames.count(name) != 0;
        if (!isFlag && !isValueOption) {
            s.mUnrecognised.push_back(stripped);
            continue;
        }
        bool hasValue = equals != std::string::npos;
        std::string value = hasValue ? stripped.substr(equals + 1) : std::string();
        // The next argument is the value whatever it looks like.
        if (!hasValue && isValueOption && i + 1 < n) {
            value = s.mArgs[++i];
            hasValue = true;
        }
        const std::string canonical = s.canonical(name);
        s.mGivenOptions.insert(canonical);
        if (isValueOption && hasValue) {
            s.mOptionValues[canonical].push_back(std::move(value));
        }
    }

    std::vector<const std::string*> remaining;
    for (const std::string& text : s.mUnrecognised) {
        remaining.push_back(&text);
    }
    for (const std::string& text : s.mParameters) {
        remaining.push_back(&text);
    }
    s.mRemainingCount = remaining.size();
    s.mRemainingText.clear();
    s.mRemainingArgv.reset();
    if (remaining.empty()) {
        return;
    }
    std::vector<size_t> offsets;
    for (const std::string* text : remaining) {
        offsets.push_back(s.mRemainingText.size());
        s.mRemainingText.insert(s.mRemainingText.end(), text->begin(), text->end());
        s.mRemainingText.push_back('\0');
    }
    s.mRemainingArgv = std::make_unique<char*[]>(remaining.size());
    for (size_t k = 0; k < offsets.size(); ++k) {
        s.mRemainingArgv[k] = s.mRemainingText.data() + offsets[k];
    }
}

bool CommandLineParser::isCommandOptionSet(const char* name) const {
    VEL_ASSERT(Error, name);
    if (name == nullptr) {
        return false;
    }
    return mState->mGivenOptions.count(mState->canonical(name)) != 0;
}

bool CommandLineParser::tryGetCommandOptionValue(const char* name, std::string& value) const {
    VEL_ASSERT(Error, name);
    if (name == nullptr || !isCommandOptionSet(name)) {
        return false;
    }
    const auto it = mState->mOptionValues.find(mState->canonical(name));
    if (it == mState->mOptionValues.end() || it->second.empty()) {
        return false;
    }
    value = it->second.back();
    return true;
}

bool CommandLineParser::tryGetCommandOptionValues(const char* name, std::vector<std::string>& values) const {
    VEL_ASSERT(Error, name);
    if (name == nullptr || !isCommandOptionSet(name)) {
        return false;
    }
    const auto it = mState->mOptionValues.find(mState->canonical(name));
    if (it == mState->mOptionValues.end() || it->second.empty()) {
        return false;
    }
    values.insert(values.end(), it->second.begin(), it->second.end());
    return true;
}

std::string CommandLineParser::getCommandLineParam(int index) const {
    const bool isValidIndex = index >= 0 && static_cast<size_t>(index) < mState->mArgs.size();
    VEL_ASSERT(Error, isValidIndex, "index {} of {} arguments", index, mState->mArgs.size());
    return isValidIndex ? mState->mArgs[static_cast<size_t>(index)] : std::string();
}

int64_t CommandLineParser::getCommandLineArgAsInteger(const std::string& name) const {
    std::string value;
    const bool found = tryGetCommandOptionValue(name.c_str(), value);
    VEL_ASSERT(Error, found, "Error reading command line argument `{}`", name);
    if (!found) {
        return 0;
    }
    return std::strtol(value.c_str(), nullptr, 10);
}

std::string CommandLineParser::getCommandLine(int startIndex) const {
    const std::vector<std::string>& args = mState->mArgs;
    std::string line;
    if (startIndex < 0 || static_cast<size_t>(startIndex) >= args.size()) {
        return line;
    }
    for (size_t i = static_cast<size_t>(startIndex); i < args.size(); ++i) {
        if (i != static_cast<size_t>(startIndex) && !args[i].empty()) {
            line += ' ';
        }
        line += args[i];
    }
    return line;
}

std::vector<std::string> CommandLineParser::getUnconsumedParameters() const {
    std::vector<std::string> parameters;
    for (const std::string& parameter : mState->mParameters) {
        if (mState->mConsumedParameters.count(parameter) == 0) {
            parameters.push_back(parameter);
        }
    }
    return parameters;
}

void CommandLineParser::markParametersConsumed(std::vector<std::string>& parameters) {
    mState->mConsumedParameters.insert(parameters.begin(), parameters.end());
}

std::pair<uint64_t, char**> CommandLineParser::getRemainingArguments() const {
    return {mState->mRemainingCount, mState->mRemainingArgv.get()};
}

std::string CommandLineParser::buildParameterQuery(int index, std::vector<std::string>& keys) const {
    std::string query = getCommandLineParam(index);
    for (const std::string& parameter : getUnconsumedParameters()) {
        bool selected = false;
        if (keys.empty()) {
            selected = parameter.find('=') != std::string::npos;
        } else {
            for (const std::string& key : keys) {
                if (startsWithIgnoreCase(parameter, key + "=")) {
                    selected = true;
                    break;
                }
            }
        }
        if (selected) {
            if (!endsWith(query, "&")) {
                query += '&';
            }
            query += parameter;
        }
    }
    return query;
}

}  // namespace vel::foundation
