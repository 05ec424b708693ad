#include "json_text.h"

#include <charconv>

namespace cdfcli {

namespace {

void AppendUnicodeEscape(std::string &out, char32_t c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char text[6] = {'\\', 'u', kDigits[(c >> 12) & 0xF], kDigits[(c >> 8) & 0xF],
                    kDigits[(c >> 4) & 0xF], kDigits[c & 0xF]};
    out.append(text, sizeof text);
}

// The character of the UTF-8 sequence at `p` (with `left` bytes from there)
// when it is one of the controls escaped beyond what JSON requires, else 0;
// `length` is set to the sequence's length in bytes.
char32_t EscapedControlAt(const unsigned char *p, std::size_t left,
                          std::size_t &length) {
    length = 1;
    if (p[0] == 0x7F) {
        return 0x7F;
    }
    if (p[0] == 0xC2 && left >= 2 && p[1] >= 0x80 && p[1] <= 0x9F) {
        length = 2;
        return p[1]; // U+0080-U+009F
    }
    if (p[0] == 0xE2 && left >= 3) {
        char32_t c = 0x2000 | (char32_t{p[1]} & 0x3F) << 6 | (p[2] & 0x3F);
        if ((p[1] == 0x80 || p[1] == 0x81) &&
            ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))) {
            length = 3;
            return c;
        }
    }
    return 0;
}

// The JSON short form of the ASCII byte `c`, or null where it has none.
const char *Shorthand(unsigned char c) {
    switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: return nullptr;
    }
}

} // namespace

void AppendJsonString(std::string &out, std::string_view text) {
    out += '"';
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    std::size_t n = text.size();
    std::size_t plain = 0; // start of the bytes not yet appended
    for (std::size_t i = 0; i < n;) {
        unsigned char c = p[i];
        std::size_t length = 1;
        char32_t code = c;
        bool escape = c < 0x20 || c == '"' || c == '\\';
        if (c >= 0x7F) {
            code = EscapedControlAt(p + i, n - i, length);
            escape = code != 0;
        }
        if (escape) {
            out.append(text.data() + plain, i - plain);
            const char *shorthand = Shorthand(c);
            if (shorthand != nullptr) {
                out += shorthand;
            } else {
                AppendUnicodeEscape(out, code);
            }
            plain = i + length;
        }
        i += length;
    }
    out.append(text.data() + plain, n - plain);
    out += '"';
}

void AppendJsonNumber(std::string &out, std::uint64_t value) {
    char text[24];
    auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

} // namespace cdfcli
