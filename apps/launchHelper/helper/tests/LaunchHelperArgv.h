#pragma once

// A launch helper command line for the parsers: the program's path, then the arguments, as argv.

#include <string>
#include <utility>
#include <vector>

namespace vel::apps::launch_test {

struct Argv {
    explicit Argv(std::vector<std::string> arguments) : texts(std::move(arguments)) {
        texts.insert(texts.begin(), "/opt/quarn/QuarnLaunchHelper");
        for (auto& text : texts) pointers.push_back(text.data());
        pointers.push_back(nullptr);
    }
    std::vector<std::string> texts;
    std::vector<char*> pointers;
};

}  // namespace vel::apps::launch_test
