#include "report/json_text.h"

#include <charconv>
#include <cstring>

#include "cdf_format.h"

namespace cdfcli {

namespace {

// Where escaped text goes: a string that grows, or a buffer with room.
struct StringSink {
    std::string &out;
    void Append(const char *text, std::size_t n) { out.append(text, n); }
};

struct PointerSink {
    char *at;
    void Append(const char *text, std::size_t n) {
        std::memcpy(at, text, n);
        at += n;
    }
};

template <typename Sink>
void AppendUnicodeEscape(Sink &out, char32_t c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char text[6] = {'\\', 'u', kDigits[(c >> 12) & 0xF], kDigits[(c >> 8) & 0xF],
                    kDigits[(c >> 4) & 0xF], kDigits[c & 0xF]};
    out.Append(text, sizeof text);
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


// The one escaping rule, for both kinds of output.
template <typename Sink>
void Escape(Sink &out, std::string_view text) {
    out.Append("\"", 1);
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    std::size_t n = text.size();
    std::size_t plain = 0; // start of the bytes not yet appended
    for (std::size_t i = 0; i < n;) {
        if (p[i] > 0x20 && p[i] < 0x7F && p[i] != '"' && p[i] != '\\') {
            ++i; // printable ASCII, the bulk of names: no control of any kind
            continue;
        }
        std::size_t length = 1;
        char32_t code = p[i] >= 0x7F ? CdfDecodeUtf8(p + i, n - i, length) : p[i];
        if (code == '"' || code == '\\' || CdfIsControl(code) || CdfIsLayoutControl(code)) {
            out.Append(text.data() + plain, i - plain);
            const char *shorthand = Shorthand(p[i]);
            if (shorthand != nullptr) {
                out.Append(shorthand, 2);
            } else {
                AppendUnicodeEscape(out, code);
            }
            plain = i + length;
        }
        i += length;
    }
    out.Append(text.data() + plain, n - plain);
    out.Append("\"", 1);
}

} // namespace

void AppendJsonString(std::string &out, std::string_view text) {
    StringSink sink{out};
    Escape(sink, text);
}

char *PutJsonString(char *out, std::string_view text) {
    PointerSink sink{out};
    Escape(sink, text);
    return sink.at;
}

void AppendJsonNumber(std::string &out, std::uint64_t value) {
    char text[24];
    auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

} // namespace cdfcli
