/*
 * Adds the install queue update samples to the caller's map: a small one, an empty one, a fully
 * filled one, and one whose finished job is default-built.
 */
#include "ContentOracleForms.h"
#include "MessageSamples.h"

namespace vel::domain::messages::content::test {

void detail::addFormsFour(std::map<std::string, Sample>& forms) {
    forms.insert({
            {"InstallQueueUpdated", sample(queueUpdated())},
            {"InstallQueueUpdated.empty", sample(InstallQueueUpdated{})},
            {"InstallQueueUpdated.full", sample(fullQueueUpdate())},
            {"InstallQueueUpdated.invalidRequest", sample(InstallQueueUpdated{{}, {InstallQueueJob{}}})},
    });
}

}  // namespace vel::domain::messages::content::test
