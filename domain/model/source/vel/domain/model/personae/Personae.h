#pragma once

// The signed-in user's personas, one per persona type.

#include <cstdint>
#include <string>
#include <unordered_map>

namespace vel::domain::model::personae {

using PersonaType = int32_t;

struct Persona {
    std::string name;
    std::string displayName;
    std::string nickName;
    std::string namespaceName;
    std::string status;
    int64_t personaId = 0;
};

struct Personae {
    std::unordered_map<PersonaType, Persona> personas;
};

}  // namespace vel::domain::model::personae
