#pragma once

// vel::KVPs: the general string-to-string dictionary (byte-exact keys, no order) with the
// comment lines its text readers keep. Not synchronised.

#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vel {

class KVPs {
public:
    using Pairs = std::unordered_map<std::string, std::string>;

    KVPs() = default;
    // In list order: a later duplicate key wins.
    KVPs(std::initializer_list<std::pair<std::string, std::string>> list);

    Pairs pairs;
    std::vector<std::string> comments;
};

}  // namespace vel
