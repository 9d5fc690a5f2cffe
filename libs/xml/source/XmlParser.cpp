/*
 * Turns the reader's pull loop into callbacks: Parse calls Read until it returns false or a
 * handler call does, and passes on each node that has a matching callback.
 */
#include <quarn/xml/XmlContentHandler.h>

namespace Quarn::XML {

bool XmlParser::Parse(IContentHandler* handler) {
    // A null argument keeps a handler set earlier. With no handler at all the loop still reads
    // everything, so the input is checked.
    if (handler) mpHandler = handler;
    if (mpHandler) mpHandler->StartDocument();
    bool go = true;
    while (go && Read()) {
        if (!mpHandler) continue;
        switch (GetNodeType()) {
        case kNodeDocumentStart: mpHandler->StartDocument(); break;
        case kNodeDocumentEnd: mpHandler->EndDocument(); break;
        case kNodeElementStart:
            // An empty element has no end node of its own.
            go = mpHandler->StartElement(GetName(), GetAttributeArray(), size_t(GetAttributeCount()));
            if (go && IsEmptyElement()) go = mpHandler->EndElement(GetName());
            break;
        case kNodeElementEnd: go = mpHandler->EndElement(GetName()); break;
        case kNodeComment: go = mpHandler->Comment(GetValue(), GetValueLength()); break;
        case kNodeCharacterData: go = mpHandler->CharacterData(GetValue(), GetValueLength()); break;
        case kNodeProcessingInstruction: go = mpHandler->ProcessingInstruction(GetName(), GetValue()); break;
        case kNodeEntityReference: go = mpHandler->EntityRef(GetName()); break;
        default: break;
        }
    }
    // A handler that stops the loop sets no error, so success depends on the reader's result
    // alone.
    const bool ok = GetResult() == kXmlSuccess;
    if (ok && mpHandler) mpHandler->EndDocument();
    return ok;
}

}  // namespace Quarn::XML
