/*
 * Looks a string id up through the process-wide translator, with an unchecked access that may
 * yield null, in which case callers get the id back as text.
 */
#include <vel/services/launcherSupport/Translate.h>

#include <vel/foundation/localization/StringTranslator.h>
#include <vel/foundation/utils/Singleton.h>

namespace vel::services::launcherSupport {

std::string translate(const char* id) {
    auto* translator = foundation::utils::Singleton<foundation::localization::StringTranslator>::getMutableUnchecked();
    return translator != nullptr ? translator->translate(id) : std::string(id);
}

}  // namespace vel::services::launcherSupport
