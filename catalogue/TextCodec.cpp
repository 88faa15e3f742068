#include "catalogue/TextCodec.h"

#include <cerrno>
#include <iconv.h>

namespace crvu {
namespace {

// The five byte values that Windows-1252 leaves undefined. Windows maps each to the
// C1 control of the same value and back, so catalogues that contain them keep
// their bytes (and their checksum) through a round trip; glibc's table lacks them.
bool IsCp1252Hole(unsigned value) {
    return value == 0x81 || value == 0x8D || value == 0x8F || value == 0x90 || value == 0x9D;
}

class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(::iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1)) {
            throw std::invalid_argument(std::string("no conversion from ") + from + " to " + to);
        }
    }
    ~Iconv() { ::iconv_close(cd_); }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    // Converts as much of in as it can and appends it to out. Returns 0 when all of
    // the input was taken, otherwise errno (EILSEQ, EINVAL) with in/left at the
    // sequence that could not be converted.
    int convert(const char*& in, std::size_t& left, std::string& out) {
        char buffer[4096];
        while (left > 0) {
            char* inPtr = const_cast<char*>(in);  // iconv's signature; it does not write the input
            char* outPtr = buffer;
            std::size_t outLeft = sizeof buffer;
            std::size_t r = ::iconv(cd_, &inPtr, &left, &outPtr, &outLeft);
            int err = r == static_cast<std::size_t>(-1) ? errno : 0;
            out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
            in = inPtr;
            if (err == 0) break;
            if (err != E2BIG) return err;
        }
        return 0;
    }

private:
    iconv_t cd_;
};

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::size_t DecodeUtf8(std::string_view text, char32_t& codePoint) {
    if (text.empty()) return 0;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    std::size_t length;
    char32_t cp;
    char32_t min;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    codePoint = cp;
    return length;
}

std::size_t FindInvalidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        std::size_t n = DecodeUtf8(text.substr(i), cp);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

std::string Utf8ToCp1252(const std::string& utf8) {
    Iconv cd("CP1252", "UTF-8");
    std::string out;
    out.reserve(utf8.size());
    const char* in = utf8.data();
    std::size_t left = utf8.size();
    while (cd.convert(in, left, out) != 0) {
        // Not representable or not UTF-8 at all: one '?' for the character, or for
        // the single bad byte.
        char32_t cp = 0;
        std::size_t n = DecodeUtf8(std::string_view(in, left), cp);
        out += (n != 0 && IsCp1252Hole(cp)) ? static_cast<char>(cp) : '?';
        if (n == 0) n = 1;
        in += n;
        left -= n;
    }
    return out;
}

std::string Cp1252ToUtf8(const std::string& cp1252) {
    Iconv cd("UTF-8", "CP1252");
    std::string out;
    out.reserve(cp1252.size() + cp1252.size() / 2);
    const char* in = cp1252.data();
    std::size_t left = cp1252.size();
    while (cd.convert(in, left, out) != 0) {
        // Only the undefined bytes stop the conversion.
        AppendUtf8(out, static_cast<unsigned char>(*in));
        ++in;
        --left;
    }
    return out;
}

std::string ConvertToUtf8(std::string_view text, const std::string& charset) {
    Iconv cd("UTF-8", charset.c_str());
    std::string out;
    const char* in = text.data();
    std::size_t left = text.size();
    if (cd.convert(in, left, out) != 0) {
        auto offset = static_cast<std::size_t>(in - text.data());
        throw TextDecodeError(offset, "a byte sequence that is not valid " + charset);
    }
    return out;
}

}  // namespace crvu
