#pragma once
// Table-driven reading over the pull reader: processNodes hands each element met inside the
// current one to the handler of its (local) name; getNodeValue reads the current element's text.
#include <functional>
#include <string>
#include <unordered_map>

namespace Quarn::XML {
class XmlReader;
}

namespace vel::foundation::xml {

// Handlers by element name, compared exactly; each is called standing on the element's start.
using NodeMap = std::unordered_map<std::string, std::function<void(Quarn::XML::XmlReader&)>>;

// Walks on until the first end node named endNodeName (true) or the end of input (false, one
// WARN). An empty element start returns true without reading. An empty handler throws
// std::bad_function_call when its element is met.
bool processNodes(Quarn::XML::XmlReader& reader, const std::string& endNodeName, const NodeMap& handlers);

// The text right after the current element start (owned by the reader, valid until it moves),
// or "" (empty element, no text first, or a failed read).
const char* getNodeValue(Quarn::XML::XmlReader& reader);

}  // namespace vel::foundation::xml
