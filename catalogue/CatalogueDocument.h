#pragma once
// The catalogue as an XML document: decoding to UTF-8, parsing with comments, CDATA
// and processing instructions kept as nodes (they cut a run of "file" elements),
// and the few reads that loading needs. Every failure is a CatalogueError that
// names the document and, where it has one, the line.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace crvu {

class CatalogueDocument {
public:
    // Decodes bytes (UTF-8, UTF-16, UTF-32 by their marks; an 8-bit encoding by
    // the XML declaration, windows-1252 included) and parses them.
    CatalogueDocument(std::string_view bytes, std::string documentName);

    pugi::xml_node root() const { return doc_.document_element(); }

    // The element's text as Windows-1252 bytes: "" for an empty element, the text
    // of its one text node otherwise. Anything else (child elements, several nodes,
    // a CDATA section, a comment) throws CatalogueError.
    std::string text(pugi::xml_node element) const;

    // "Device\devices.xml line 7": where a node stands, for messages.
    std::string where(pugi::xml_node node) const;
    std::string where(std::ptrdiff_t offset) const;

    // The part of the node's name after a colon.
    static std::string_view localName(pugi::xml_node node);
    static bool isElement(pugi::xml_node node, std::string_view localName);
    // The first child element with that local name, wherever it stands.
    static pugi::xml_node firstChildElement(pugi::xml_node parent, std::string_view localName);

private:
    std::size_t lineAt(std::size_t offset) const;

    std::string name_;
    std::string utf8_;
    std::vector<std::size_t> lineStarts_;
    pugi::xml_document doc_;
};

}  // namespace crvu
