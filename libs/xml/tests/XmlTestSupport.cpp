/*
 * Turns what a reader delivers into plain text that tests can compare line by line. DumpNodes
 * drives the reader until Read returns false, gathers character data until a tag, a processing
 * instruction or the end of input, and passes values through Escape so that none of them can break
 * a line. Bytes builds input from byte values, zero included.
 */
#include "XmlTestSupport.h"

#include <quarn/test/TestAllocator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <utility>

using Quarn::XML::XmlReader;

// Readers made without an allocator take the process default.
QUARN_TEST_INSTALL_DEFAULT_ALLOCATOR()

namespace XmlTest {
std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += char(b);
    return s;
}

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        // The backslash is doubled so that a real newline and the two characters backslash and n
        // print differently.
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string DumpNodes(XmlReader& reader) {
    std::string out;
    std::string text;
    int depth = 0;
    auto flush = [&] {
        // Text at depth 0 is dropped but still cleared, so white space before the root cannot leak
        // into its first text line.
        if (!text.empty() && depth > 0) out += "T " + Escape(text) + "\n";
        text.clear();
    };
    while (reader.Read()) {
        switch (reader.GetNodeType()) {
        case XmlReader::kNodeElementStart: {
            flush();
            std::vector<std::pair<std::string, std::string>> attributes;
            for (int i = 0; i < reader.GetAttributeCount(); ++i)
                attributes.emplace_back(reader.GetAttributeName(i), reader.GetAttributeValue(i));
            std::sort(attributes.begin(), attributes.end());
            const char* uri = reader.GetNamespaceURI();
            out += std::string("S ") + reader.GetValue() + " {" + (uri && *uri ? uri : "-") + "}";
            for (auto& [name, value] : attributes) out += " " + name + "=" + Escape(value);
            out += "\n";
            // An empty element gets its E line here and leaves the depth alone, so no separate end
            // node is expected for it.
            if (reader.IsEmptyElement()) out += std::string("E ") + reader.GetValue() + "\n";
            else ++depth;
            break;
        }
        case XmlReader::kNodeElementEnd:
            // This must run before the depth drops, or text just before the root's end tag would
            // count as outside the root.
            flush();
            out += std::string("E ") + reader.GetValue() + "\n";
            --depth;
            break;
        case XmlReader::kNodeCharacterData: text.append(reader.GetValue(), reader.GetValueLength()); break;
        case XmlReader::kNodeProcessingInstruction:
            flush();
            out += std::string("P ") + reader.GetName() + " " + Escape(reader.GetValue()) + "\n";
            break;
        default: break;
        }
    }
    flush();
    if (reader.GetResult() != 0) out += std::string("! ") + XmlReader::GetResultString(reader.GetResult()) + "\n";
    return out;
}

}  // namespace XmlTest
