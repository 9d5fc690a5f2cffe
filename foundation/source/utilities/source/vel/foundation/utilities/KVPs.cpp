#include <vel/foundation/utilities/KVPs.h>

namespace vel {

KVPs::KVPs(std::initializer_list<std::pair<std::string, std::string>> list) {
    for (const auto& [key, value] : list) pairs.insert_or_assign(key, value);
}

}  // namespace vel
