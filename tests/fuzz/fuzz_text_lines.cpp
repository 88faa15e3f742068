// Any bytes as a text file: TextLines gives the lines that a plain reading of the rules
// gives (LF or CR LF ends, no empty line for a final end, a final lone CR is a line end),
// and its text is those lines each followed by CR LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hex/TextLines.h"

namespace {

std::vector<std::string> PlainLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = text.find('\n', start);
        std::string_view line = text.substr(start, lf == std::string_view::npos ? text.size() - start : lf - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    crvu::TextLines lines{"before"};
    const std::size_t added = lines.appendText(text);
    std::vector<std::string> expected{"before"};
    for (std::string& line : PlainLines(text)) expected.push_back(std::move(line));
    if (added + 1 != expected.size() || lines.toVector() != expected) std::abort();

    std::string joined;
    for (const std::string& line : expected) joined += line + "\r\n";
    if (lines.text() != joined) std::abort();

    // Lines taken off the end and put back give the same text.
    crvu::TextLines copy = lines;
    std::vector<std::string> taken;
    while (copy.size() > 1) {
        taken.emplace_back(copy.back());
        copy.pop_back();
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) copy.push_back(*it);
    if (!(copy == lines)) std::abort();
    return 0;
}
