#!/usr/bin/env python3
"""Prints what ElementTree reads from a document, one line per element:
S tag name=value ... (attributes sorted) and T text (all text inside it)."""
import sys
import xml.etree.ElementTree as ET


def escape(text):
    return (text.replace('\\', '\\\\').replace('\n', '\\n').replace('\r', '\\r')
            .replace('\t', '\\t'))


root = ET.parse(sys.argv[1]).getroot()
out = sys.stdout
for element in root:
    line = 'S ' + element.tag
    for name, value in sorted(element.attrib.items()):
        line += ' %s=%s' % (name, escape(value))
    out.write(line + '\n')
    out.write('T ' + escape(''.join(element.itertext())) + '\n')
