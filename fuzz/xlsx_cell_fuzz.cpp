// libFuzzer target for the workbook's text rule: arbitrary bytes as a cell
// text and as a sheet name. The cell XML and the workbook's sheet element must
// stay well-formed, the text read back by libxml2 must equal cellText(), and
// no cell text may pass 32,767 UTF-16 units. Any crash, sanitizer report or
// abort is a finding.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unicode/unistr.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "exhibit-engine/bundle/XLSXWriter.h"

namespace {

// The text content of the document's first element with the given name.
bool textOf(const std::string& xml, const char* element, std::string& text) {
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "fuzz.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
    if (!doc) return false;
    bool found = false;
    for (xmlNodePtr n = xmlDocGetRootElement(doc); n && !found;) {
        if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(element)) == 0) {
            xmlChar* content = xmlNodeGetContent(n);
            text = content ? reinterpret_cast<const char*>(content) : "";
            xmlFree(content);
            found = true;
            break;
        }
        if (n->children) n = n->children;
        else {
            while (n && !n->next) n = n->parent;
            if (n) n = n->next;
        }
    }
    xmlFreeDoc(doc);
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    courtleaf::XLSXWriter writer;

    const std::string expected = courtleaf::XLSXWriter::cellText(input);
    if (icu::UnicodeString::fromUTF8(expected).length() > 32767) abort();
    std::string cell;
    writer.appendCell(courtleaf::XLSXCell::text(input), "A2", true, cell);
    if (expected.empty() != cell.empty()) abort();
    if (!cell.empty()) {
        std::string xml = "<row>" + cell + "</row>";
        std::string read;
        if (!textOf(xml, "t", read)) abort();
        if (read != expected) abort();
    }

    std::unordered_set<std::string> used{"sheet1"};
    const std::string name = courtleaf::XLSXWriter::sheetName(input, 1, used);
    if (name.empty()) abort();
    std::string sheet = "<sheet name=\"";
    courtleaf::XLSXWriter::escapeXML(name, sheet);
    sheet += "\"/>";
    xmlDocPtr doc = xmlReadMemory(sheet.data(), static_cast<int>(sheet.size()), "sheet.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) abort();
    xmlChar* attribute = xmlGetProp(xmlDocGetRootElement(doc), reinterpret_cast<const xmlChar*>("name"));
    if (!attribute || name != reinterpret_cast<const char*>(attribute)) abort();
    xmlFree(attribute);
    xmlFreeDoc(doc);
    return 0;
}
