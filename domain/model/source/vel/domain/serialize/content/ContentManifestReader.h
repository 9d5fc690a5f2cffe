#pragma once

#include <vel/domain/model/content/ContentManifest.h>

#include <cstddef>

namespace vel::domain::serialize::content {

// Fills the manifest from its XML text; false, leaving the manifest as it was, when the text is
// not a well-formed manifest. Nothing outside the text is ever fetched: an external entity is an
// undefined one.
bool readContentManifest(const char* text, size_t length, model::content::ContentManifest& manifest);

}  // namespace vel::domain::serialize::content
