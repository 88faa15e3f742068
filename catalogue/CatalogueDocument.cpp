/*
 * Turns the catalogue's raw bytes into UTF-8 and parses them with pugixml, keeping the decoded
 * text, its line starts and the document name so that every error can be placed as "name line N".
 * The encoding comes from a wide-form mark or zero-byte pattern, then a UTF-8 byte-order mark,
 * then the XML declaration, and otherwise UTF-8 is assumed. After parsing, the constructor demands
 * exactly one document element and no text beside it. Callers then look elements up by local name,
 * ignoring any prefix, and read their text back as Windows-1252.
 */
#include "catalogue/CatalogueDocument.h"

#include <algorithm>
#include <cstdio>

#include "catalogue/Catalogue.h"
#include "catalogue/TextCodec.h"

namespace crvu {
namespace {

// Example: "a\r\nb\rc" gives {0, 3, 5}. The CR LF pair ends one line, and the lone CR ends
// another.
std::vector<std::size_t> LineStarts(std::string_view text) {
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < text.size(); ++i) {
        // LF, CR LF and a lone CR each end a line.
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
            starts.push_back(i + 1);
        }
    }
    return starts;
}

// Counts the starts at or before offset, which is the one-based line: offset 4 in the example
// above gives 2.
std::size_t LineOf(const std::vector<std::size_t>& starts, std::size_t offset) {
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin());
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The encoding named by an XML declaration at the very start, lower case; "" when
// there is none.
std::string DeclaredEncoding(std::string_view bytes) {
    // Looked for only when the declaration opens the bytes. Without a "?>" the whole text is
    // searched.
    if (!StartsWith(bytes, "<?xml")) return {};
    std::string_view decl = bytes.substr(0, bytes.find("?>"));
    std::size_t at = decl.find("encoding");
    if (at == std::string_view::npos) return {};
    // Skips the eight letters of "encoding". Example: <?xml version="1.0" encoding =
    // 'Windows-1252'?> yields "windows-1252".
    std::size_t i = at + 8;
    auto skipBlanks = [&] {
        while (i < decl.size() && (decl[i] == ' ' || decl[i] == '\t' || decl[i] == '\r' || decl[i] == '\n')) ++i;
    };
    skipBlanks();
    if (i >= decl.size() || decl[i] != '=') return {};
    ++i;
    skipBlanks();
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return {};
    char quote = decl[i++];
    std::size_t end = decl.find(quote, i);
    if (end == std::string_view::npos) return {};
    return Lower(decl.substr(i, end - i));
}

struct WideForm {
    std::string_view mark;  // the bytes that identify it (a BOM, or "<?" encoded)
    std::size_t bomLength;  // bytes of mark to drop
    const char* charset;
};

// Longer marks first: FF FE 00 00 is UTF-32LE, FF FE alone UTF-16LE.
const WideForm kWideForms[] = {
    {std::string_view("\x00\x00\xFE\xFF", 4), 4, "UTF-32BE"}, {std::string_view("\xFF\xFE\x00\x00", 4), 4, "UTF-32LE"},
    {std::string_view("\xFE\xFF", 2), 2, "UTF-16BE"},         {std::string_view("\xFF\xFE", 2), 2, "UTF-16LE"},
    {std::string_view("\x00\x00\x00\x3C", 4), 0, "UTF-32BE"}, {std::string_view("\x3C\x00\x00\x00", 4), 0, "UTF-32LE"},
    {std::string_view("\x00\x3C\x00\x3F", 4), 0, "UTF-16BE"}, {std::string_view("\x3C\x00\x3F\x00", 4), 0, "UTF-16LE"},
};

// Example: byte 7 becomes "0x07".
std::string Hex2(unsigned char c) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "0x%02X", c);
    return buffer;
}

// Every decoding error is rethrown as CatalogueError naming the document.
std::string DecodeDocument(std::string_view bytes, const std::string& name) {
    for (const WideForm& form : kWideForms) {
        if (!StartsWith(bytes, form.mark)) continue;
        try {
            return ConvertToUtf8(bytes.substr(form.bomLength), form.charset);
        } catch (const TextDecodeError& e) {
            // The offset counts from the start of the file, so the dropped mark is added back.
            throw CatalogueError(name + ": byte " + std::to_string(e.offset + form.bomLength) + " is not valid " +
                                 form.charset);
        }
    }
    // The line table is built from the raw bytes only when a message needs it.
    auto lineOf = [&](std::size_t offset) { return std::to_string(LineOf(LineStarts(bytes), offset)); };
    // No 8-bit XML document holds a zero byte. Zero bytes beside the first characters
    // are a wide encoding that neither a byte-order mark nor a declaration announces.
    if (std::size_t zero = bytes.find('\0'); zero != std::string_view::npos) {
        // Exactly one of the first two bytes is zero. A leading zero suggests big-endian, a zero
        // second byte little-endian.
        if (zero < 2 && bytes.size() >= 2 && (bytes[0] == '\0') != (bytes[1] == '\0')) {
            throw CatalogueError(name + ": the document looks like " + (zero == 0 ? "UTF-16BE" : "UTF-16LE") +
                                 " (a zero byte beside each ASCII character) but has no byte-order mark or "
                                 "XML declaration to say so; save it as UTF-8, or with a byte-order mark");
        }
        throw CatalogueError(name + " line " + lineOf(zero) + ": byte 0x00, which no XML document holds");
    }
    constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
    // A UTF-8 byte-order mark overrides whatever the declaration names.
    const std::string encoding = StartsWith(bytes, kUtf8Bom) ? "utf-8" : DeclaredEncoding(bytes);
    if (encoding == "windows-1252" || encoding == "cp1252" || encoding == "x-cp1252") {
        return Cp1252ToUtf8(std::string(bytes));
    }
    const bool utf8 = encoding.empty() || encoding == "utf-8" || encoding == "utf8" || encoding == "us-ascii" ||
                      encoding == "ascii" || StartsWith(encoding, "utf-16") || StartsWith(encoding, "utf-32") ||
                      StartsWith(encoding, "ucs-");  // a wide encoding declared over 8-bit bytes: read as UTF-8
    if (utf8) {
        std::size_t bad = FindInvalidUtf8(bytes);
        if (bad != std::string_view::npos) {
            throw CatalogueError(name + " line " + lineOf(bad) + ": byte " +
                                 Hex2(static_cast<unsigned char>(bytes[bad])) +
                                 " is not valid UTF-8 (a catalogue written in Windows-1252 must declare "
                                 "encoding=\"windows-1252\")");
        }
        // Returned unchanged, with any byte-order mark still in place.
        return std::string(bytes);
    }
    try {
        return ConvertToUtf8(bytes, encoding);
    } catch (const std::invalid_argument&) {
        throw CatalogueError(name + ": encoding \"" + encoding + "\" is not supported");
    } catch (const TextDecodeError& e) {
        throw CatalogueError(name + " line " + lineOf(e.offset) + ": byte " +
                             Hex2(static_cast<unsigned char>(bytes[e.offset])) + " is not valid " + encoding);
    }
}

}  // namespace

CatalogueDocument::CatalogueDocument(std::string_view bytes, std::string documentName)
    : name_(std::move(documentName)), utf8_(DecodeDocument(bytes, name_)), lineStarts_(LineStarts(utf8_)) {
    // Comments, CDATA sections and processing instructions stay nodes: a run of
    // "file" elements ends at any of them. Whitespace between elements is no node.
    const unsigned options = pugi::parse_default | pugi::parse_comments | pugi::parse_pi;
    pugi::xml_parse_result result = doc_.load_buffer(utf8_.data(), utf8_.size(), options, pugi::encoding_utf8);
    if (!result) {
        throw CatalogueError(where(result.offset) + ": not well-formed XML: " + result.description());
    }
    pugi::xml_node element;
    // Only the top-level nodes are checked: text or CDATA there fails, as does a second element,
    // while comments and processing instructions are allowed.
    for (pugi::xml_node node : doc_.children()) {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            throw CatalogueError(where(node) + ": not well-formed XML: text outside the document element");
        }
        if (node.type() != pugi::node_element) continue;
        if (element) {
            throw CatalogueError(where(node) + ": not well-formed XML: a second document element <" +
                                 std::string(node.name()) + ">");
        }
        element = node;
    }
    if (!element) throw CatalogueError(name_ + ": not well-formed XML: no document element");
}

// An empty element gives "". A CDATA section, a comment or mixed content inside it throws. The
// text is converted back to Windows-1252, the form the checksum and device names use.
std::string CatalogueDocument::text(pugi::xml_node element) const {
    pugi::xml_node first = element.first_child();
    if (!first) return {};
    if (first.next_sibling() || first.type() != pugi::node_pcdata) {
        throw CatalogueError(where(element) + ": Element does not contain a single text node (<" +
                             std::string(element.name()) + ">)");
    }
    return Utf8ToCp1252(first.value());
}

std::size_t CatalogueDocument::lineAt(std::size_t offset) const { return LineOf(lineStarts_, offset); }

// A negative offset, which pugixml gives when a node has no known position, yields the bare name.
std::string CatalogueDocument::where(std::ptrdiff_t offset) const {
    if (offset < 0) return name_;
    return name_ + " line " + std::to_string(lineAt(static_cast<std::size_t>(offset)));
}

std::string CatalogueDocument::where(pugi::xml_node node) const { return where(node.offset_debug()); }

// Example: "v:device" gives "device", and a name without a colon is returned whole.
std::string_view CatalogueDocument::localName(pugi::xml_node node) {
    std::string_view name = node.name();
    std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool CatalogueDocument::isElement(pugi::xml_node node, std::string_view localName) {
    return node.type() == pugi::node_element && CatalogueDocument::localName(node) == localName;
}

// Searches direct children only and returns the first match, so later duplicates are ignored. An
// empty node is returned when none match.
pugi::xml_node CatalogueDocument::firstChildElement(pugi::xml_node parent, std::string_view localName) {
    for (pugi::xml_node child : parent.children()) {
        if (isElement(child, localName)) return child;
    }
    return {};
}

}  // namespace crvu
