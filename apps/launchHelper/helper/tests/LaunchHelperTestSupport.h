#pragma once

// Small helpers of the launch helper's tests.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vel::apps::launch_test {

// A launch helper command line for the parsers: the program's path, then the arguments, as argv.
struct Argv {
    explicit Argv(std::vector<std::string> arguments) : texts(std::move(arguments)) {
        texts.insert(texts.begin(), "/opt/quarn/QuarnLaunchHelper");
        for (auto& text : texts) pointers.push_back(text.data());
        pointers.push_back(nullptr);
    }
    std::vector<std::string> texts;
    std::vector<char*> pointers;
};

// How often part stands in text, not overlapping.
inline size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace vel::apps::launch_test
