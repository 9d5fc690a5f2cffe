#pragma once

// The account backend's "getLegacyEntitlements" query and the reader of one page of its answer
// into OstrelEntitlement records, with the QA override of an entitlement's external type. Pure
// functions over configuration reads; the lookup tables are built once. Any thread.

#include <vel/domain/model/content/Entitlement.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vel::components::contentLibrary {

// The document, as the backend expects it, line for line: it starts and ends with a newline.
extern const char* const kLegacyEntitlementsQuery;

// What a reload accumulates from page to page.
struct OstrelQueryResult {
    // The paging cursor: empty for the first page and when no further page exists.
    std::string next;
    // Every page's items read so far, in page order.
    std::vector<vel::domain::model::content::OstrelEntitlement> entitlements;
};

// Appends the page's items (each through applyOverrides) and sets result.next; false, with
// next cleared, when the answer has no object at "/data/me/legacyEntitlements". Throws the JSON
// library's errors for a malformed item (a missing required key, a wrong type, a 32-bit field
// whose number does not fit) and std::invalid_argument / std::out_of_range for an "id" without
// leading digits or beyond 64 bits; records appended before that stay in result.
bool readLegacyEntitlementsPage(const nlohmann::json& answer, OstrelQueryResult& result);

// "qa.<offer id>.overrideExternalType", read only in configurable builds: a non-empty text
// replaces the record's external type.
void applyOverrides(vel::domain::model::content::OstrelEntitlement& entitlement);

// The external type of the text, ignoring ASCII case; 0 for the empty text and any unknown one.
int parseExternalType(const std::string& text);

}  // namespace vel::components::contentLibrary
