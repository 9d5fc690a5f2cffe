// Callback interfaces over XML: IContentHandler receives a reader's nodes as they are
// read (XmlParser::Parse drives it), IDomContentHandler visits a DOM tree (DomNode::Accept).
#pragma once

#include <quarn/xml/XmlDom.h>
#include <quarn/xml/XmlReader.h>

#include <cstddef>

namespace Quarn::XML {

// Every operation does nothing and answers true unless overridden; false asks the driver
// to stop. All strings belong to the reader and live only during the call.
class IContentHandler {
public:
    virtual ~IContentHandler() {}
    virtual void StartDocument() {}
    virtual void EndDocument() {}
    // Not called by XmlParser.
    virtual bool StartPrologue() { return true; }
    // attributes: name and value strings alternately, attributeCount pairs.
    virtual bool StartElement(const char* /*name*/, const char* const* /*attributes*/, size_t /*attributeCount*/) {
        return true;
    }
    virtual bool EndElement(const char* /*name*/) { return true; }
    virtual bool CharacterData(const char* /*text*/, size_t /*length*/) { return true; }
    virtual bool Comment(const char* /*text*/, size_t /*length*/) { return true; }
    virtual bool ProcessingInstruction(const char* /*target*/, const char* /*data*/) { return true; }
    virtual bool EntityRef(const char* /*name*/) { return true; }
};

// Every operation answers true unless overridden. False from StartDocument or
// StartElement skips the node's children; false from the others stops the walk of the
// remaining siblings.
class IDomContentHandler {
public:
    virtual ~IDomContentHandler() {}
    virtual bool StartDocument(DomDocument* /*document*/) { return true; }
    virtual bool EndDocument(DomDocument* /*document*/) { return true; }
    virtual bool StartElement(DomElement* /*element*/) { return true; }
    virtual bool EndElement(DomElement* /*element*/) { return true; }
    virtual bool CharacterData(DomCharacterData* /*node*/) { return true; }
    virtual bool Comment(DomComment* /*node*/) { return true; }
    virtual bool ProcessingInstruction(DomProcessingInstruction* /*node*/) { return true; }
    virtual bool EntityRef(DomEntityRef* /*node*/) { return true; }
    virtual bool Prologue(DomPrologue* /*node*/) { return true; }
    virtual bool Declaration(DomDeclaration* /*node*/) { return true; }
};

// Appends the value of every node it visits to a string it does not own.
class InnerTextGenerator : public IDomContentHandler {
public:
    explicit InnerTextGenerator(DomString* output) : mpOutput(output) {}
    ~InnerTextGenerator() override {}
    bool StartDocument(DomDocument* node) override { return Add(node); }
    bool StartElement(DomElement* node) override { return Add(node); }
    bool CharacterData(DomCharacterData* node) override { return Add(node); }
    bool Comment(DomComment* node) override { return Add(node); }
    bool ProcessingInstruction(DomProcessingInstruction* node) override { return Add(node); }
    bool EntityRef(DomEntityRef* node) override { return Add(node); }
    bool Prologue(DomPrologue* node) override { return Add(node); }
    bool Declaration(DomDeclaration* node) override { return Add(node); }

private:
    bool Add(const DomNode* node) {
        mpOutput->Append(node->GetValue());
        return true;
    }

    DomString* mpOutput;
};

// A reader that pushes its nodes to a content handler.
class XmlParser : public XmlReader {
public:
    using XmlReader::XmlReader;

    // Reads the remaining document into handler (null: the one given last time; none at
    // all: the nodes are read and dropped). A handler answering false ends the reading
    // early. True when the reader recorded no failure; EndDocument is called then.
    bool Parse(IContentHandler* handler = nullptr);

private:
    IContentHandler* mpHandler = nullptr;
};

}  // namespace Quarn::XML
