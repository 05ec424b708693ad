// rcgen RESOURCE_SCRIPT IDS_HEADER OUTPUT
//
// Turns the DIALOG templates of a resource script into a C++ source that
// defines g_dialogResources (dialog_resource.h), so that the same script
// serves the resource compiler on Windows and DialogBox here. Symbolic ids
// come from the "#define NAME NUMBER" lines of IDS_HEADER; style names from
// the table below. Understood: NAME DIALOG x, y, cx, cy with STYLE, CAPTION,
// FONT and a BEGIN/END (or { }) block of CONTROL statements. Anything else is
// an error with its line number, so a template is never half read.
#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct NamedValue {
    const char *name;
    DWORD value;
};

// The style names a template may use, with the values of windows.h.
const NamedValue kStyleNames[] = {
    {"WS_POPUP", WS_POPUP},
    {"WS_CHILD", WS_CHILD},
    {"WS_VISIBLE", WS_VISIBLE},
    {"WS_DISABLED", WS_DISABLED},
    {"WS_CAPTION", WS_CAPTION},
    {"WS_BORDER", WS_BORDER},
    {"WS_DLGFRAME", WS_DLGFRAME},
    {"WS_VSCROLL", WS_VSCROLL},
    {"WS_HSCROLL", WS_HSCROLL},
    {"WS_SYSMENU", WS_SYSMENU},
    {"WS_GROUP", WS_GROUP},
    {"WS_TABSTOP", WS_TABSTOP},
    {"WS_MINIMIZEBOX", WS_MINIMIZEBOX},
    {"WS_MAXIMIZEBOX", WS_MAXIMIZEBOX},
    {"DS_MODALFRAME", DS_MODALFRAME},
    {"DS_SETFONT", DS_SETFONT},
    {"DS_CENTER", DS_CENTER},
    {"BS_PUSHBUTTON", BS_PUSHBUTTON},
    {"BS_DEFPUSHBUTTON", BS_DEFPUSHBUTTON},
    {"LBS_NOTIFY", LBS_NOTIFY},
    {"LBS_SORT", LBS_SORT},
    {"IDOK", IDOK},
    {"IDCANCEL", IDCANCEL},
};

enum class Kind { Name, Number, String, Punct, End };

struct Token {
    Kind kind = Kind::End;
    std::string text; // a name, a string's bytes or a punctuation character
    std::int64_t number = 0;
    int line = 0;
};

[[noreturn]] void Fail(const std::string &file, int line,
                       const std::string &what) {
    std::cerr << file << ":" << line << ": " << what << "\n";
    std::exit(1);
}

bool ReadFile(const std::string &path, std::string &text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    text = bytes.str();
    return true;
}

bool IsNameStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool IsNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Splits a resource script into tokens. Comments and preprocessor lines
// (#include of the platform's header) are skipped.
std::vector<Token> Tokenize(const std::string &file, const std::string &text) {
    std::vector<Token> tokens;
    int line = 1;
    bool lineStart = true;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\n') {
            ++line;
            lineStart = true;
            ++i;
        } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            ++i;
        } else if (lineStart && c == '#') {
            while (i < text.size() && text[i] != '\n') {
                ++i;
            }
        } else if (text.compare(i, 2, "//") == 0) {
            while (i < text.size() && text[i] != '\n') {
                ++i;
            }
        } else if (text.compare(i, 2, "/*") == 0) {
            std::size_t end = text.find("*/", i + 2);
            if (end == std::string::npos) {
                Fail(file, line, "unterminated comment");
            }
            for (; i < end + 2; ++i) {
                line += text[i] == '\n';
            }
        } else if (c == '"') {
            // A doubled quote stands for one quote; \n, \t, \\ and \" are
            // the usual escapes.
            Token token{Kind::String, "", 0, line};
            ++i;
            for (;;) {
                if (i >= text.size() || text[i] == '\n') {
                    Fail(file, line, "unterminated string");
                }
                char s = text[i++];
                if (s == '"') {
                    if (i < text.size() && text[i] == '"') {
                        token.text += '"';
                        ++i;
                        continue;
                    }
                    break;
                }
                if (s == '\\' && i < text.size()) {
                    char e = text[i++];
                    switch (e) {
                    case 'n': token.text += '\n'; break;
                    case 't': token.text += '\t'; break;
                    case '\\': token.text += '\\'; break;
                    case '"': token.text += '"'; break;
                    default: Fail(file, line, std::string("unknown escape \\") + e);
                    }
                    continue;
                }
                token.text += s;
            }
            tokens.push_back(token);
            lineStart = false;
        } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
            std::size_t used = 0;
            std::int64_t value = std::stoll(text.substr(i, 20), &used, 0);
            i += used;
            if (i < text.size() && (text[i] == 'L' || text[i] == 'l')) {
                ++i;
            }
            tokens.push_back({Kind::Number, "", value, line});
            lineStart = false;
        } else if (IsNameStart(c)) {
            std::size_t start = i;
            while (i < text.size() && IsNameChar(text[i])) {
                ++i;
            }
            tokens.push_back({Kind::Name, text.substr(start, i - start), 0, line});
            lineStart = false;
        } else if (c == ',' || c == '|' || c == '{' || c == '}' || c == '-') {
            tokens.push_back({Kind::Punct, std::string(1, c), 0, line});
            ++i;
            lineStart = false;
        } else {
            Fail(file, line, std::string("unexpected character '") + c + "'");
        }
    }
    tokens.push_back({Kind::End, "", 0, line});
    return tokens;
}

// "#define NAME NUMBER" lines of the ids header.
std::map<std::string, DWORD> ReadIds(const std::string &path) {
    std::string text;
    if (!ReadFile(path, text)) {
        Fail(path, 0, "cannot read");
    }
    std::map<std::string, DWORD> ids;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string directive, name, value;
        if (words >> directive >> name >> value && directive == "#define") {
            try {
                std::size_t used = 0;
                long long number = std::stoll(value, &used, 0);
                if (used == value.size()) {
                    ids[name] = static_cast<DWORD>(number);
                }
            } catch (const std::exception &) {
                // Not a number: not an id.
            }
        }
    }
    return ids;
}

struct Control {
    std::string className;
    std::string text;
    DWORD id = 0;
    std::int64_t x = 0, y = 0, cx = 0, cy = 0;
    DWORD style = 0;
};

struct Dialog {
    DWORD id = 0;
    std::int64_t x = 0, y = 0, cx = 0, cy = 0;
    DWORD style = 0;
    std::string caption;
    std::string fontName;
    std::int64_t pointSize = 0;
    bool hasFont = false;
    std::vector<Control> controls;
};

class Parser {
public:
    Parser(std::string file, std::vector<Token> tokens,
           std::map<std::string, DWORD> symbols)
        : file_(std::move(file)), tokens_(std::move(tokens)),
          symbols_(std::move(symbols)) {}

    std::vector<Dialog> Script() {
        std::vector<Dialog> dialogs;
        while (Peek().kind != Kind::End) {
            DWORD id = Value("resource id");
            const Token &type = Next();
            if (type.kind != Kind::Name || Upper(type.text) != "DIALOG") {
                Fail(file_, type.line, "only DIALOG resources are understood");
            }
            dialogs.push_back(DialogBody(id));
        }
        return dialogs;
    }

private:
    static std::string Upper(std::string s) {
        for (char &c : s) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return s;
    }

    const Token &Peek() const { return tokens_[at_]; }
    const Token &Next() {
        const Token &token = tokens_[at_];
        if (token.kind != Kind::End) {
            ++at_;
        }
        return token;
    }

    void Expect(const char *punct) {
        const Token &token = Next();
        if (token.kind != Kind::Punct || token.text != punct) {
            Fail(file_, token.line, std::string("expected '") + punct + "'");
        }
    }

    bool IsWord(const Token &token, const char *word) const {
        return token.kind == Kind::Name && Upper(token.text) == word;
    }

    std::string String(const char *what) {
        const Token &token = Next();
        if (token.kind != Kind::String) {
            Fail(file_, token.line, std::string("expected a string for ") + what);
        }
        return token.text;
    }

    // A number, an id or style name, or a negative number.
    std::int64_t Term(const char *what) {
        const Token &token = Next();
        if (token.kind == Kind::Punct && token.text == "-") {
            return -Term(what);
        }
        if (token.kind == Kind::Number) {
            return token.number;
        }
        if (token.kind == Kind::Name) {
            auto found = symbols_.find(token.text);
            if (found != symbols_.end()) {
                return found->second;
            }
            Fail(file_, token.line, "unknown name " + token.text);
        }
        Fail(file_, token.line, std::string("expected ") + what);
    }

    DWORD Value(const char *what) { return static_cast<DWORD>(Term(what)); }

    // Terms joined by '|' and added to `initial`; "NOT term" clears the
    // term's bits, those of `initial` included.
    DWORD Style(DWORD initial) {
        DWORD style = initial;
        for (;;) {
            if (IsWord(Peek(), "NOT")) {
                Next();
                style &= ~Value("a style");
            } else {
                style |= Value("a style");
            }
            if (Peek().kind == Kind::Punct && Peek().text == "|") {
                Next();
                continue;
            }
            return style;
        }
    }

    std::int64_t Coordinate() {
        Expect(",");
        return Term("a coordinate");
    }

    Dialog DialogBody(DWORD id) {
        Dialog dialog;
        dialog.id = id;
        // The resource compiler's style for a dialog without STYLE.
        dialog.style = WS_POPUP | WS_BORDER | WS_SYSMENU;
        // Memory options of 16-bit resources change nothing here.
        static const char *const kMemoryOptions[] = {
            "DISCARDABLE", "MOVEABLE", "FIXED", "PURE", "IMPURE", "PRELOAD",
            "LOADONCALL"};
        for (bool skipped = true; skipped;) {
            skipped = false;
            for (const char *option : kMemoryOptions) {
                if (IsWord(Peek(), option)) {
                    Next();
                    skipped = true;
                }
            }
        }
        dialog.x = Term("x");
        dialog.y = Coordinate();
        dialog.cx = Coordinate();
        dialog.cy = Coordinate();
        for (;;) {
            const Token &token = Next();
            if (IsWord(token, "STYLE")) {
                dialog.style = Style(0);
            } else if (IsWord(token, "CAPTION")) {
                dialog.caption = String("CAPTION");
            } else if (IsWord(token, "FONT")) {
                dialog.pointSize = Term("a point size");
                Expect(",");
                dialog.fontName = String("FONT");
                dialog.hasFont = true;
            } else if (IsWord(token, "BEGIN") ||
                       (token.kind == Kind::Punct && token.text == "{")) {
                break;
            } else {
                Fail(file_, token.line, "unknown dialog statement " + token.text);
            }
        }
        // As the resource compiler does: a FONT statement implies DS_SETFONT.
        if (dialog.hasFont) {
            dialog.style |= DS_SETFONT;
        }
        for (;;) {
            const Token &token = Next();
            if (IsWord(token, "END") ||
                (token.kind == Kind::Punct && token.text == "}")) {
                return dialog;
            }
            if (!IsWord(token, "CONTROL")) {
                Fail(file_, token.line,
                     "only CONTROL statements are understood, not " + token.text);
            }
            Control control;
            control.text = String("the control text");
            Expect(",");
            control.id = Value("a control id");
            Expect(",");
            control.className = Upper(String("the control class"));
            if (control.className != "BUTTON" && control.className != "LISTBOX") {
                Fail(file_, token.line, "unknown control class " + control.className);
            }
            Expect(",");
            // As the resource compiler does: controls are visible children
            // unless their style says NOT WS_VISIBLE.
            control.style = Style(WS_CHILD | WS_VISIBLE);
            control.x = Coordinate();
            control.y = Coordinate();
            control.cx = Coordinate();
            control.cy = Coordinate();
            dialog.controls.push_back(control);
        }
    }

    std::string file_;
    std::vector<Token> tokens_;
    std::map<std::string, DWORD> symbols_;
    std::size_t at_ = 0;
};

// A C++ string literal holding exactly `bytes`.
std::string Literal(const std::string &bytes) {
    std::string out = "\"";
    for (char byte : bytes) {
        auto c = static_cast<unsigned char>(byte);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        }
    }
    return out + "\"";
}

std::string Hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08XU", static_cast<unsigned>(value));
    return text;
}

std::string Generate(const std::string &source, const std::vector<Dialog> &dialogs) {
    std::ostringstream out;
    out << "// Generated by rcgen from " << source << ". Do not edit.\n"
        << "#include <dialog_resource.h>\n\n"
        << "namespace {\n";
    for (const Dialog &dialog : dialogs) {
        out << "const ControlResource kControls" << dialog.id << "[] = {\n";
        for (const Control &c : dialog.controls) {
            out << "    {" << Literal(c.className) << ", " << Literal(c.text)
                << ", " << c.id << ", " << c.x << ", " << c.y << ", " << c.cx
                << ", " << c.cy << ", " << Hex(c.style) << "},\n";
        }
        if (dialog.controls.empty()) {
            out << "    {nullptr, nullptr, 0, 0, 0, 0, 0, 0},\n";
        }
        out << "};\n";
    }
    out << "} // namespace\n\n"
        << "extern const DialogResource g_dialogResources[] = {\n";
    for (const Dialog &d : dialogs) {
        out << "    {" << d.id << ", " << Literal(d.caption) << ", "
            << (d.hasFont ? Literal(d.fontName) : "nullptr") << ", "
            << d.pointSize << ", " << d.x << ", " << d.y << ", " << d.cx << ", "
            << d.cy << ", " << Hex(d.style) << ", kControls" << d.id << ", "
            << d.controls.size() << "},\n";
    }
    if (dialogs.empty()) {
        out << "    {0, nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr, 0},\n";
    }
    out << "};\n"
        << "extern const std::size_t g_dialogResourceCount = " << dialogs.size()
        << ";\n";
    return out.str();
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::cerr << "usage: rcgen RESOURCE_SCRIPT IDS_HEADER OUTPUT\n";
        return 2;
    }
    std::string script;
    if (!ReadFile(argv[1], script)) {
        Fail(argv[1], 0, "cannot read");
    }
    std::map<std::string, DWORD> symbols = ReadIds(argv[2]);
    for (const NamedValue &style : kStyleNames) {
        symbols.emplace(style.name, style.value);
    }
    Parser parser(argv[1], Tokenize(argv[1], script), symbols);
    std::vector<Dialog> dialogs = parser.Script();
    std::string base = argv[1];
    base = base.substr(base.find_last_of('/') + 1);
    std::ofstream out(argv[3], std::ios::binary);
    out << Generate(base, dialogs);
    out.close();
    if (!out) {
        Fail(argv[3], 0, "cannot write");
    }
    return 0;
}
