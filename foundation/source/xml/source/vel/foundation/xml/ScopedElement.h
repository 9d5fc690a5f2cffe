#pragma once

// One XML element tied to a scope: started when the object is made, ended when
// it goes. Attributes must come before children and text.
//
// failed() is sticky: it is set by any writer call of this scope that fails
// and by a child scope that failed when the child ends, so the owner of the
// root scope learns whether the document is whole.

#include <string>

namespace Quarn::XML {
class XmlWriter;
}

namespace vel::foundation::xml {

class ScopedElement {
public:
    // The writer is not owned and outlives the scope.
    ScopedElement(Quarn::XML::XmlWriter* writer, const std::string& name);
    // An element inside the parent, which stays open.
    ScopedElement(ScopedElement& parent, const std::string& name);
    ~ScopedElement();
    ScopedElement(const ScopedElement&) = delete;
    ScopedElement& operator=(const ScopedElement&) = delete;

    ScopedElement& attribute(const std::string& name, const std::string& value);
    ScopedElement& text(const std::string& text);
    // Ends the element once; later calls do nothing.
    void close();

    bool failed() const { return mFailed; }

private:
    void note(bool ok) { mFailed = mFailed || !ok; }

    Quarn::XML::XmlWriter* mWriter;
    std::string mName;
    bool mOpen = true;
    ScopedElement* mParent = nullptr;
    bool mFailed = false;
};

}  // namespace vel::foundation::xml
