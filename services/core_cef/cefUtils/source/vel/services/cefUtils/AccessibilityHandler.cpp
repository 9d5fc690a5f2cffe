/*
 * Unpacks the browser's accessibility notifications, a dictionary for tree changes and a list for
 * location changes, and hands them to the readers of the layout; a null value, a null layout or
 * another value type is ignored.
 */
#include <vel/services/cefUtils/AccessibilityHandler.h>

namespace vel::services::cefUtils {

void AccessibilityHandler::OnAccessibilityTreeChange(CefRefPtr<CefValue> value) {
    if (!value || mLayout == nullptr) return;
    if (CefRefPtr<CefDictionaryValue> change = value->GetDictionary()) handleAccessibilityTreeChange(*mLayout, change);
}

void AccessibilityHandler::OnAccessibilityLocationChange(CefRefPtr<CefValue> value) {
    if (!value || mLayout == nullptr) return;
    if (CefRefPtr<CefListValue> changes = value->GetList()) handleAccessibilityLocationChange(*mLayout, changes);
}

}  // namespace vel::services::cefUtils
