#pragma once

// The string ids of the update error page's title and body, by the launch helper's update error
// code.

#include <string>

namespace vel::services::ui {

struct ErrorModalStringIds {
    // Either may be empty: the page is then shown without that text.
    std::string titleStringId;
    std::string bodyStringId;
};

// Codes 1 to 13 have texts; any other code gives two empty ids.
ErrorModalStringIds getErrorModalStringIds(int errorCode);

}  // namespace vel::services::ui
