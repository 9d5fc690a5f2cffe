#!/usr/bin/env python3
"""Writes the reader's differential corpus and python's view of each document.

For every document NN it writes NN.xml (the bytes) and NN.expected: the
pulldom events normalised as the C++ test prints the reader's nodes:
  S qname {uri} name=value ...   element start (attributes sorted, no xmlns)
  E qname                        element end
  T text                         character data inside the root, merged
  P target data                  processing instruction
"""
import io
import os
import sys
from xml.dom import pulldom

DOCS = [
    '<r/>',
    '<r a="1" b=\'2\'/>',
    '<r>text</r>',
    '<r><a>1</a><b>2</b><c/></r>',
    '<r>  spaced  <x> inner </x>\n tail </r>',
    '<r>a &amp; b &lt; c &gt; d &quot; e &apos; f</r>',
    '<r v="&amp;&lt;&gt;&quot;&apos;"/>',
    '<r>&#65;&#x42;&#x1F600;&#128512;&#x10FFFF;&#xE9;</r>',
    '<r v="&#x1F600;&#10;&#9;&#13;"/>',
    '<r>caf\u00e9 \u20ac \U0001F600 \u4e2d\u6587</r>',
    '<r \u00e9l="\u00e9t\u00e9"><\u4e2d/></r>',
    '<r><![CDATA[<not> & markup]]></r>',
    '<r>a<![CDATA[b]]>c<![CDATA[]]]]>d</r>',
    '<r><![CDATA[]]]></r>',
    '<r>x<!-- comment -->y</r>',
    '<!-- before --><r><!-- in --></r><!-- after -->',
    '<?pi data?><r><?inner some data ?></r>',
    '<?xml version="1.0"?><r><?x?></r>',
    '<?xml version="1.0" encoding="UTF-8"?>\n<r/>\n',
    '<?xml version="1.0" standalone="yes"?><r/>',
    '<r>line1\nline2\n\nline4</r>',
    '<r>\n  <a/>\n  <b>t</b>\n</r>',
    '<r xmlns="urn:d"><a/><b xmlns="urn:e"><c/></b><d/></r>',
    '<p:r xmlns:p="urn:p"><p:a/><b/></p:r>',
    '<r xmlns:p="urn:p" xmlns:q="urn:q"><p:a q:x="1" y="2"/><q:b/></r>',
    '<r xmlns="urn:d" xmlns:p="urn:p"><p:a p:k="v"><x/></p:a></r>',
    '<r xmlns:p="urn:1"><a xmlns:p="urn:2"><p:x/></a><p:y/></r>',
    '<r xmlns="urn:d"><a xmlns=""><b/></a></r>',
    '<r a="x&gt;y" b="it\'s" c=\'say "hi"\'/>',
    '<r>]]&gt; and ]]]&gt;</r>',
    '<r>&lt;![CDATA[not a section]]&gt;</r>',
    '<!DOCTYPE r><r/>',
    '<!DOCTYPE r SYSTEM "r.dtd"><r>t</r>',
    '<!DOCTYPE r [<!ELEMENT r ANY><!ATTLIST r a CDATA #IMPLIED>]><r a="1"/>',
    '<r><a><b><c><d><e>deep</e></d></c></b></a></r>',
    '<r>' + ''.join('<i n="%d">%d</i>' % (i, i * i) for i in range(40)) + '</r>',
    '<r>' + 'long text ' * 900 + '</r>',
    '<r a="' + 'v' * 6000 + '"/>',
    '<r>tab\there</r>',
    '<r>\u00a0nbsp\u2028sep</r>',
    '<r   a = "1"   b\n=\n"2"  ></r   >',
    '<r><a></a><a/></r>',
    '<r>&#x41;&#x00000041;&#0065;</r>',
    '<r>mixed <b>bold</b> and <i>it<b>a</b>lic</i>.</r>',
]

# Documents written in other forms: (index into DOCS, form).
VARIANTS = [
    (2, 'bom'), (9, 'bom'), (10, 'bom'), (23, 'bom'),
    (2, 'utf16le'), (9, 'utf16le'), (10, 'utf16le'), (24, 'utf16le'), (16, 'utf16le'),
    (2, 'utf16be'), (9, 'utf16be'), (11, 'utf16be'), (25, 'utf16be'),
    (20, 'crlf'), (21, 'crlf'), (4, 'crlf'), (18, 'crlf'),
]


def encode(text, form):
    if form == 'utf8':
        return text.encode('utf-8')
    if form == 'bom':
        return b'\xef\xbb\xbf' + text.encode('utf-8')
    if form == 'utf16le':
        return b'\xff\xfe' + text.replace('encoding="UTF-8"', 'encoding="UTF-16"').encode('utf-16-le')
    if form == 'utf16be':
        return b'\xfe\xff' + text.replace('encoding="UTF-8"', 'encoding="UTF-16"').encode('utf-16-be')
    if form == 'crlf':
        return text.replace('\n', '\r\n').encode('utf-8')
    raise ValueError(form)


def escape(text):
    return (text.replace('\\', '\\\\').replace('\n', '\\n').replace('\r', '\\r')
            .replace('\t', '\\t'))


def events(data):
    out = []
    text = []
    depth = 0

    def flush():
        if text and depth > 0:
            out.append('T ' + escape(''.join(text)))
        text.clear()

    for event, node in pulldom.parse(io.BytesIO(data)):
        if event == pulldom.START_ELEMENT:
            flush()
            attributes = sorted((k, v) for k, v in node.attributes.items()
                                if k != 'xmlns' and not k.startswith('xmlns:'))
            line = 'S %s {%s}' % (node.tagName, node.namespaceURI or '-')
            for k, v in attributes:
                line += ' %s=%s' % (k, escape(v))
            out.append(line)
            depth += 1
        elif event == pulldom.END_ELEMENT:
            flush()
            out.append('E ' + node.tagName)
            depth -= 1
        elif event == pulldom.CHARACTERS:
            text.append(node.data)
        elif event == pulldom.PROCESSING_INSTRUCTION:
            flush()
            out.append('P %s %s' % (node.target, escape(node.data)))
    flush()
    return ''.join(line + '\n' for line in out)


def main():
    target = sys.argv[1]
    items = [(text, 'utf8') for text in DOCS] + [(DOCS[i], form) for i, form in VARIANTS]
    for n, (text, form) in enumerate(items):
        data = encode(text, form)
        with open(os.path.join(target, '%02d.xml' % n), 'wb') as f:
            f.write(data)
        with open(os.path.join(target, '%02d.expected' % n), 'w', encoding='utf-8', newline='') as f:
            f.write(events(data))


if __name__ == '__main__':
    main()
