// libFuzzer target: names as text, as cdf writes them in JSON (list --json,
// check --json, the change summaries) and on a terminal. The input is a
// stored name (its bytes up to the first zero, at most 13) and a text.
//
// Checked: CdfNameAsText gives valid UTF-8, the bytes themselves when they
// are UTF-8 and else one character per byte, which reads back to the bytes
// through Windows-1252; AppendJsonString of it (and PutJsonString, alike)
// is one JSON string that a JSON parser reads back to that text, with no
// raw control (C0, DEL, C1) and no raw layout control in it; AppendNameAsHex
// reads back to the stored bytes; and the text as shown on a terminal
// (textout::Shown) holds no control byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "cdf_format.h"
#include "cli/common.h"
#include "report/json_text.h"
#include "text_out.h"

namespace {

void Check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

// The code points of valid UTF-8 `text`.
std::u32string CodePoints(const std::string &text) {
    std::u32string points;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t point = length == 1   ? c
                         : length == 2 ? c & 0x1F
                         : length == 3 ? c & 0x0F
                                       : c & 0x07;
        for (int k = 1; k < length; ++k) {
            point = point << 6 |
                    (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3Fu);
        }
        points.push_back(point);
        i += static_cast<std::size_t>(length);
    }
    return points;
}

int HexDigit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

void CheckJson(const std::string &text) {
    std::string json;
    cdfcli::AppendJsonString(json, text);
    std::string put(6 * text.size() + 2, '\0');
    char *end = cdfcli::PutJsonString(put.data(), text);
    put.resize(static_cast<std::size_t>(end - put.data()));
    Check(put == json, "PutJsonString writes what AppendJsonString appends");
    Check(CdfIsValidUtf8(json.data(), json.size()), "the JSON is UTF-8");
    for (char32_t c : CodePoints(json)) {
        Check(!CdfIsControl(c) && !CdfIsLayoutControl(c), "no raw control in the JSON");
    }
    nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    Check(!parsed.is_discarded() && parsed.is_string(), "one JSON string");
    Check(parsed.get<std::string>() == text, "the JSON reads back to the text");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string name;
    std::size_t i = 0;
    for (; i < size && data[i] != 0 && name.size() < kCdfNameSize; ++i) {
        name += static_cast<char>(data[i]);
    }
    std::string rest(reinterpret_cast<const char *>(data) + std::min(size, i + 1),
                     size - std::min(size, i + 1));

    // The name as text.
    std::string text = CdfNameAsText(name.c_str());
    Check(CdfIsValidUtf8(text.data(), text.size()), "the name as text is UTF-8");
    if (CdfIsValidUtf8(name.data(), name.size())) {
        Check(text == name, "a UTF-8 name is its own text");
    } else {
        std::u32string points = CodePoints(text);
        Check(points.size() == name.size(), "one character per byte");
        for (std::size_t k = 0; k < name.size(); ++k) {
            Check(points[k] == CdfWindows1252Char(static_cast<unsigned char>(name[k])),
                  "each byte as Windows-1252");
        }
    }
    CheckJson(text);

    // The stored bytes in hexadecimal.
    char field[kCdfNameSize + 1] = {};
    std::memcpy(field, name.data(), name.size());
    std::string hex;
    cdfcli::AppendNameAsHex(hex, field);
    Check(hex.size() == 2 * name.size(), "two digits a byte");
    for (std::size_t k = 0; k < name.size(); ++k) {
        int high = HexDigit(hex[2 * k]);
        int low = HexDigit(hex[2 * k + 1]);
        Check(high >= 0 && low >= 0 && (high << 4 | low) == static_cast<unsigned char>(name[k]),
              "the hexadecimal reads back to the bytes");
    }

    // Any text that is UTF-8 (a path, a message) as a JSON string.
    if (CdfIsValidUtf8(rest.data(), rest.size())) {
        CheckJson(rest);
    }
    CheckJson(CdfNameAsText(rest.c_str()));

    // On a terminal no byte drives it.
    textout::TextOut terminal{stdout, true};
    for (char c : textout::Shown(terminal, rest)) {
        Check(!CdfIsControl(static_cast<unsigned char>(c)), "no control byte shown on a terminal");
    }
    return 0;
}
