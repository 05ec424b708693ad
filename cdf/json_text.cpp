#include "json_text.h"

#include <charconv>

#include "cdf_format.h"

namespace cdfcli {

namespace {

void AppendUnicodeEscape(std::string &out, char32_t c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char text[6] = {'\\', 'u', kDigits[(c >> 12) & 0xF], kDigits[(c >> 8) & 0xF],
                    kDigits[(c >> 4) & 0xF], kDigits[c & 0xF]};
    out.append(text, sizeof text);
}

// The character of the UTF-8 sequence at `p`, with `left` bytes from there;
// `length` is set to the sequence's length in bytes. A byte that begins no
// whole sequence stands for itself.
char32_t DecodeAt(const unsigned char *p, std::size_t left, std::size_t &length) {
    unsigned char c = p[0];
    length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (length > left) {
        length = 1;
        return c;
    }
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t code = c & kLeadBits[length];
    for (std::size_t k = 1; k < length; ++k) {
        code = code << 6 | (p[k] & 0x3Fu);
    }
    return code;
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
        if (p[i] > 0x20 && p[i] < 0x7F && p[i] != '"' && p[i] != '\\') {
            ++i; // printable ASCII, the bulk of names: no control of any kind
            continue;
        }
        std::size_t length = 1;
        char32_t code = p[i] >= 0x7F ? DecodeAt(p + i, n - i, length) : p[i];
        if (code == '"' || code == '\\' || CdfIsControl(code) || CdfIsLayoutControl(code)) {
            out.append(text.data() + plain, i - plain);
            const char *shorthand = Shorthand(p[i]);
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
