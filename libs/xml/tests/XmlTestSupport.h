// Helpers shared by the XML tests.
#pragma once

#include <quarn/xml/XmlReader.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace XmlTest {
// Prints the nodes of a document one a line, the form the differential tests compare:
// S qname {uri} name=value...   start (attributes in name order), E qname   end,
// T text   character data (adjacent pieces merged; none outside the root), P target data.
std::string DumpNodes(Quarn::XML::XmlReader& reader);

std::string Escape(const std::string& text);

// A string of the given byte values.
std::string Bytes(std::initializer_list<int> bytes);

}  // namespace XmlTest
