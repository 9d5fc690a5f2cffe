#include "ContentOracleForms.h"
#include "MessageSamples.h"

#include <vel/domain/messagecore/ConcreteMessage.h>

namespace vel::domain::messages::content::test {
namespace {

namespace messaging = vel::foundation::messaging;

template <class M>
Sample sample(const M& value) {
    return {vel::domain::messagecore::test::packMessage(value, false),
            [](const std::string& payload) {
                auto made = messaging::makeMessageFromBinary<M>(payload);
                return made.isError() ? made.peekErrorUnchecked() : std::string();
            },
            [](const std::string& payload) {
                auto made = messaging::makeMessageFromJson<M>(payload);
                return made.isError() ? made.peekErrorUnchecked() : std::string();
            }};
}

}  // namespace

void detail::addFormsFour(std::map<std::string, Sample>& forms) {
    forms.insert({
            {"InstallQueueUpdated", sample(queueUpdated())},
            {"InstallQueueUpdated.empty", sample(InstallQueueUpdated{})},
            {"InstallQueueUpdated.full", sample(fullQueueUpdate())},
            {"InstallQueueUpdated.invalidRequest", sample(InstallQueueUpdated{{}, {InstallQueueJob{}}})},
    });
}

}  // namespace vel::domain::messages::content::test
