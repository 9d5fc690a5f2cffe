#include <vel/foundation/xml/NodeWalking.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>

#include <quarn/xml/XmlReader.h>

namespace vel::foundation::xml {

using Quarn::XML::XmlReader;

namespace {
const char* nameOf(const XmlReader& reader) {
    const char* name = reader.GetName();
    return name != nullptr ? name : "";
}
}  // namespace

bool processNodes(XmlReader& reader, const std::string& endNodeName, const NodeMap& handlers) {
    if (reader.GetNodeType() == XmlReader::kNodeElementStart && reader.IsEmptyElement()) {
        return true;
    }
    while (reader.Read()) {
        const int32_t type = reader.GetNodeType();
        if (type == XmlReader::kNodeElementStart) {
            const char* local = reader.GetLocalName();
            if (local == nullptr) {
                continue;
            }
            const auto handler = handlers.find(local);
            if (handler != handlers.end()) {
                handler->second(reader);
            }
        } else if (type == XmlReader::kNodeElementEnd) {
            const char* local = reader.GetLocalName();
            if (local != nullptr && endNodeName == local) {
                return true;
            }
        }
    }
    VEL_LOG(WARN, "Failed to find end node for <{}>", endNodeName);
    return false;
}

const char* getNodeValue(XmlReader& reader) {
    static const char kEmpty[] = "";
    if (reader.GetNodeType() == XmlReader::kNodeElementStart && reader.IsEmptyElement()) {
        return kEmpty;
    }
    const bool read = reader.Read();
    if (!read) {
        detail::assertFailed(AssertLevel::Error, "reader.Read()", "", __LINE__, __func__, 0,
                             detail::assertMessage("Failed to read node ({})", nameOf(reader)));
    }
    if (read && reader.GetNodeType() == XmlReader::kNodeCharacterData) {
        const char* value = reader.GetValue();
        return value != nullptr ? value : kEmpty;
    }
    return kEmpty;
}

}  // namespace vel::foundation::xml
