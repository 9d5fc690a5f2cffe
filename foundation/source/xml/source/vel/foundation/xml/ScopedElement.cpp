#include <vel/foundation/xml/ScopedElement.h>

#include <quarn/xml/XmlWriter.h>

namespace vel::foundation::xml {

ScopedElement::ScopedElement(Quarn::XML::XmlWriter* writer, const std::string& name) : mWriter(writer), mName(name) {
    note(mWriter != nullptr && mWriter->BeginElement(mName.c_str()));
}

ScopedElement::ScopedElement(ScopedElement& parent, const std::string& name) : ScopedElement(parent.mWriter, name) {
    mParent = &parent;
}

ScopedElement::~ScopedElement() {
    try {
        close();
    } catch (...) {}
}

ScopedElement& ScopedElement::attribute(const std::string& name, const std::string& value) {
    note(mWriter != nullptr && mWriter->AppendAttribute(name.c_str(), value.c_str()));
    return *this;
}

ScopedElement& ScopedElement::text(const std::string& text) {
    note(mWriter != nullptr && mWriter->WriteCharData(text.c_str(), -1));
    return *this;
}

void ScopedElement::close() {
    if (!mOpen) return;
    mOpen = false;
    note(mWriter != nullptr && mWriter->EndElement(mName.c_str()));
    if (mParent != nullptr) mParent->note(!mFailed);
}

}  // namespace vel::foundation::xml
