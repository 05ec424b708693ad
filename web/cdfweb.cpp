// The calls that the page's worker (worker.js) makes of the WebAssembly
// module: a thin layer over the library's C interface (cdfarchive.h) that
// hands results over in bulk, as flat tables in the module's memory, so
// that listing 100,000 entries costs one call instead of 100,000. The
// filter runs `cdf list`'s own selection (cdf/selection.cpp) and the check
// runs `cdf check` itself (cdf/check.cpp), so the page answers in the same
// words as cdf.
//
// Archives, listings and writers are named by small positive numbers (ids);
// a call that fails returns the negated cdf_status_t.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <unistd.h>

#include <emscripten/emscripten.h>

#include <CLI/CLI.hpp>

#include "cdf_format.h"
#include "cdfarchive.h"
#include "commands.h"
#include "cli/selection.h"

namespace {

// Flags of an entry in the listing's table.
constexpr std::uint32_t kNotUtf8 = 1;      // the name is read as Windows-1252
constexpr std::uint32_t kMasked = 2;       // the name holds controls, shown masked
constexpr std::uint32_t kUnterminated = 4; // the name fills its 13-byte field

// Words per entry in the listing's table: offset, size, refusal, flags.
constexpr std::size_t kTableWords = 4;

// Entries read per call of cdf_archive_entries while listing.
constexpr std::uint32_t kListBlock = 4096;

using StoredName = std::array<char, CDF_NAME_FIELD_SIZE + 1>;

struct Archive {
    cdf_archive *archive = nullptr;
    std::vector<StoredName> names; // each listed entry's stored name
    std::vector<std::uint32_t> text_at; // where its text begins in `texts`
    std::vector<std::uint32_t> table;
    std::string texts; // each entry's name as text, then a zero byte
    std::string shown; // each masked entry's name as shown, then a zero byte
    std::vector<std::uint8_t> chosen;
};

std::vector<std::unique_ptr<Archive>> g_archives; // by id - 1

Archive *Find(int id) {
    if (id <= 0 || static_cast<std::size_t>(id) > g_archives.size()) {
        return nullptr;
    }
    return g_archives[static_cast<std::size_t>(id) - 1].get();
}

// `text` as the page shows it: each character that would drive the display
// instead of showing (a control, CdfIsControl) or reorder the text around
// it (CdfIsLayoutControl) as '?', the mask that a terminal shows. False
// when nothing needed a mask.
bool MaskedText(const char *text, std::string &out) {
    out.clear();
    bool masked = false;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    std::size_t n = std::strlen(text);
    std::size_t length = 1;
    for (std::size_t i = 0; i < n; i += length) {
        char32_t c = CdfDecodeUtf8(p + i, n - i, length);
        if (CdfIsControl(c) || CdfIsLayoutControl(c)) {
            out += kCdfMaskByte;
            masked = true;
        } else {
            out.append(text + i, length);
        }
    }
    return masked;
}

// Bytes the module's writer hands to the page at once.
constexpr std::size_t kOutputChunk = 8 * 1024 * 1024;

struct Output {
    std::vector<unsigned char> buffer;
};

} // namespace

// Hands `size` bytes at `data` of an archive being written to the page.
EM_JS(void, cdfweb_emit, (const void *data, size_t size), {
    Module.onOutput(HEAPU8.slice(data, data + size));
});

namespace {

void Emit(Output &out) {
    if (!out.buffer.empty()) {
        cdfweb_emit(out.buffer.data(), out.buffer.size());
        out.buffer.clear();
    }
}

int TakeOutput(void *context, const void *data, size_t size) {
    auto &out = *static_cast<Output *>(context);
    const auto *bytes = static_cast<const unsigned char *>(data);
    out.buffer.insert(out.buffer.end(), bytes, bytes + size);
    if (out.buffer.size() >= kOutputChunk) {
        Emit(out);
    }
    return 0;
}

std::vector<cdf_writer *> g_writers; // by id - 1; null once freed

cdf_writer *FindWriter(int id) {
    if (id <= 0 || static_cast<std::size_t>(id) > g_writers.size()) {
        return nullptr;
    }
    return g_writers[static_cast<std::size_t>(id) - 1];
}

// What `cdf check` printed last, on standard output and standard error.
std::string g_check_output;
std::string g_check_errors;

// Standard output and standard error go into files of the module's own, so
// that the words of a command can be handed to the page whole.
constexpr const char *kStdoutFile = "/tmp/cdf-stdout";
constexpr const char *kStderrFile = "/tmp/cdf-stderr";

bool g_streams_redirected = false;

void RedirectStreams() {
    if (!g_streams_redirected) {
        std::freopen(kStdoutFile, "w+", stdout);
        std::freopen(kStderrFile, "w+", stderr);
        g_streams_redirected = true;
    }
}

// Empties `stream` (a file of ours), so that the next command's words
// start it.
void Empty(std::FILE *stream) {
    std::fflush(stream);
    std::rewind(stream);
    [[maybe_unused]] int ignored = ftruncate(fileno(stream), 0);
}

std::string Contents(std::FILE *stream) {
    std::fflush(stream);
    std::string text;
    std::rewind(stream);
    char block[65536];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, stream)) > 0) {
        text.append(block, got);
    }
    return text;
}

} // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE const char *cdfweb_strerror(int status) {
    return cdf_strerror(static_cast<cdf_status_t>(status));
}

EMSCRIPTEN_KEEPALIVE const char *cdfweb_version() { return cdf_version(); }

// Opens the archive at `path` (a file of the module's file system): its id,
// or the negated status.
EMSCRIPTEN_KEEPALIVE int cdfweb_open(const char *path) {
    cdf_archive *archive = nullptr;
    cdf_status_t status = cdf_archive_open(path, &archive);
    if (status != CDF_OK) {
        return -static_cast<int>(status);
    }
    auto made = std::make_unique<Archive>();
    made->archive = archive;
    g_archives.push_back(std::move(made));
    return static_cast<int>(g_archives.size());
}

EMSCRIPTEN_KEEPALIVE void cdfweb_close(int id) {
    Archive *archive = Find(id);
    if (archive != nullptr) {
        cdf_archive_close(archive->archive);
        g_archives[static_cast<std::size_t>(id) - 1].reset();
    }
}

EMSCRIPTEN_KEEPALIVE std::uint32_t cdfweb_count(int id) {
    Archive *archive = Find(id);
    return archive != nullptr ? cdf_archive_count(archive->archive) : 0;
}

EMSCRIPTEN_KEEPALIVE double cdfweb_size(int id) {
    Archive *archive = Find(id);
    return archive != nullptr ? static_cast<double>(cdf_archive_size(archive->archive)) : 0;
}

// Reads every entry into the listing: the table (cdfweb_table), the names
// as text (cdfweb_texts) and the masked ones as shown (cdfweb_shown). The
// status (0 for CDF_OK).
EMSCRIPTEN_KEEPALIVE int cdfweb_list(int id) {
    Archive *archive = Find(id);
    if (archive == nullptr) {
        return CDF_ERR_ARGUMENT;
    }
    std::uint32_t count = cdf_archive_count(archive->archive);
    archive->names.clear();
    archive->table.clear();
    archive->texts.clear();
    archive->shown.clear();
    archive->names.reserve(count);
    archive->text_at.clear();
    archive->text_at.reserve(count);
    archive->table.reserve(std::size_t{count} * kTableWords);
    archive->texts.reserve(std::size_t{count} * 13);
    archive->shown.reserve(count);
    std::vector<cdf_entry_t> block(std::min(count, kListBlock));
    std::string masked;
    cdf_status_t status = CDF_OK;
    for (std::uint32_t first = 0; first < count && status == CDF_OK;) {
        std::uint32_t filled = 0;
        status = cdf_archive_entries(archive->archive, first,
                                     std::min(count - first, kListBlock), block.data(), &filled);
        for (std::uint32_t i = 0; i < filled; ++i) {
            const cdf_entry_t &entry = block[i];
            std::uint32_t flags = 0;
            // A name that is valid UTF-8 is its own text; any other is read
            // byte by byte as Windows-1252, which changes it.
            if (std::strcmp(entry.name, entry.text) != 0) {
                flags |= kNotUtf8;
            }
            if (entry.name_size == CDF_NAME_FIELD_SIZE) {
                flags |= kUnterminated;
            }
            if (MaskedText(entry.text, masked)) {
                flags |= kMasked;
                archive->shown += masked;
            }
            archive->shown += '\0';
            archive->text_at.push_back(static_cast<std::uint32_t>(archive->texts.size()));
            archive->texts += entry.text;
            archive->texts += '\0';
            StoredName name;
            std::memcpy(name.data(), entry.name, name.size());
            archive->names.push_back(name);
            archive->table.insert(archive->table.end(),
                                  {entry.offset, entry.size,
                                   static_cast<std::uint32_t>(entry.refusal), flags});
        }
        first += filled;
        if (filled == 0) {
            break;
        }
    }
    archive->chosen.assign(archive->names.size(), 0);
    return static_cast<int>(status);
}

EMSCRIPTEN_KEEPALIVE std::uint32_t cdfweb_listed(int id) {
    Archive *archive = Find(id);
    return archive != nullptr ? static_cast<std::uint32_t>(archive->names.size()) : 0;
}

EMSCRIPTEN_KEEPALIVE const std::uint32_t *cdfweb_table(int id) {
    Archive *archive = Find(id);
    return archive != nullptr ? archive->table.data() : nullptr;
}

EMSCRIPTEN_KEEPALIVE const char *cdfweb_texts(int id) {
    Archive *archive = Find(id);
    return archive != nullptr ? archive->texts.data() : nullptr;
}

EMSCRIPTEN_KEEPALIVE std::uint32_t cdfweb_texts_size(int id) {
    Archive *archive = Find(id);
    return archive != nullptr ? static_cast<std::uint32_t>(archive->texts.size()) : 0;
}

EMSCRIPTEN_KEEPALIVE const char *cdfweb_shown(int id) {
    Archive *archive = Find(id);
    return archive != nullptr ? archive->shown.data() : nullptr;
}

EMSCRIPTEN_KEEPALIVE std::uint32_t cdfweb_shown_size(int id) {
    Archive *archive = Find(id);
    return archive != nullptr ? static_cast<std::uint32_t>(archive->shown.size()) : 0;
}

// Marks in cdfweb_chosen (one byte per listed entry) the entries that
// `argument`, a name or a pattern, chooses as `cdf list ARCHIVE ARGUMENT`
// would; the number chosen.
EMSCRIPTEN_KEEPALIVE std::uint32_t cdfweb_filter(int id, const char *argument) {
    Archive *archive = Find(id);
    if (archive == nullptr) {
        return 0;
    }
    cdfcli::Selection selection({std::string(argument)}, {});
    std::uint32_t chosen = 0;
    CdfEntry record{};
    for (std::size_t i = 0; i < archive->names.size(); ++i) {
        std::memcpy(record.name, archive->names[i].data(), sizeof record.name);
        record.offset = archive->table[i * kTableWords];
        record.size = archive->table[i * kTableWords + 1];
        bool taken = selection.Offer(record) != cdfcli::Selection::kNotChosen;
        archive->chosen[i] = taken ? 1 : 0;
        chosen += taken ? 1 : 0;
    }
    return chosen;
}

// For each of the `n` entries whose indices are at `indices` (in the order
// they are to be saved), puts at `verdicts` CDF_OK when it may be saved as
// a file of a zip or a folder under its name as text, or why not: its
// refusal (a name that is no plain file name, data outside the archive),
// or CDF_ERR_NAME_EQUAL for an entry whose name as text equals, ignoring
// case, that of one met before it, which a folder would hold only once
// (names equal ignoring case have such texts, and so do two names whose
// bytes differ but read as the same text). The number that may
// be saved.
EMSCRIPTEN_KEEPALIVE std::uint32_t cdfweb_plan(int id, const std::uint32_t *indices,
                                               std::uint32_t n, std::int32_t *verdicts) {
    Archive *archive = Find(id);
    if (archive == nullptr) {
        return 0;
    }
    std::unordered_set<std::string> met;
    std::uint32_t taken = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
        std::uint32_t i = indices[k];
        if (i >= archive->names.size()) {
            verdicts[k] = CDF_ERR_INDEX;
            continue;
        }
        auto refusal = static_cast<std::int32_t>(archive->table[std::size_t{i} * kTableWords + 2]);
        if (refusal == CDF_OK && !met.insert(CdfFoldedName(archive->texts.data() + archive->text_at[i])).second) {
            refusal = CDF_ERR_NAME_EQUAL;
        }
        verdicts[k] = refusal;
        taken += refusal == CDF_OK ? 1 : 0;
    }
    return taken;
}

EMSCRIPTEN_KEEPALIVE const std::uint8_t *cdfweb_chosen(int id) {
    Archive *archive = Find(id);
    return archive != nullptr ? archive->chosen.data() : nullptr;
}

// Runs `cdf check [--json] PATH`: its exit status; its standard output and
// standard error are then cdfweb_check_output and cdfweb_check_errors.
EMSCRIPTEN_KEEPALIVE int cdfweb_check(const char *path, int json) {
    RedirectStreams();
    Empty(stdout);
    Empty(stderr);
    CLI::App app;
    cdfcli::AddCheckCommand(app);
    std::vector<const char *> argv = {"cdf", "check"};
    if (json != 0) {
        argv.push_back("--json");
    }
    argv.push_back(path);
    int status = 0;
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError &e) {
        status = e.get_exit_code();
    }
    g_check_output = Contents(stdout);
    g_check_errors = Contents(stderr);
    return status;
}

EMSCRIPTEN_KEEPALIVE const char *cdfweb_check_output() { return g_check_output.c_str(); }
EMSCRIPTEN_KEEPALIVE const char *cdfweb_check_errors() { return g_check_errors.c_str(); }

// ---- zips ------------------------------------------------------------------

namespace {

// The CRC-32 of zip files (the reflected polynomial 0xEDB88320), eight
// tables for eight bytes a step.
struct CrcTables {
    std::uint32_t t[8][256];
    CrcTables() {
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[0][n] = c;
        }
        for (std::uint32_t n = 0; n < 256; ++n) {
            for (int k = 1; k < 8; ++k) {
                t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
            }
        }
    }
};

const CrcTables g_crc;

} // namespace

extern "C" {

// The CRC-32 of the `n` bytes at `data`, going on from `crc` (0 to start).
EMSCRIPTEN_KEEPALIVE std::uint32_t cdfweb_crc32(std::uint32_t crc, const unsigned char *data,
                                                std::uint32_t n) {
    std::uint32_t c = ~crc;
    const auto &t = g_crc.t;
    for (; n >= 8; n -= 8, data += 8) {
        std::uint32_t low = c ^ (std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                                 std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24);
        c = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^
            t[4][low >> 24] ^ t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    }
    for (; n > 0; --n, ++data) {
        c = t[0][(c ^ *data) & 0xFF] ^ (c >> 8);
    }
    return ~c;
}

} // extern "C"

// ---- a new archive ----------------------------------------------------------

// A new, empty writer: its id, or the negated status.
EMSCRIPTEN_KEEPALIVE int cdfweb_writer_new() {
    cdf_writer *writer = nullptr;
    cdf_status_t status = cdf_writer_new(&writer);
    if (status != CDF_OK) {
        return -static_cast<int>(status);
    }
    g_writers.push_back(writer);
    return static_cast<int>(g_writers.size());
}

EMSCRIPTEN_KEEPALIVE void cdfweb_writer_free(int id) {
    cdf_writer *writer = FindWriter(id);
    if (writer != nullptr) {
        cdf_writer_free(writer);
        g_writers[static_cast<std::size_t>(id) - 1] = nullptr;
    }
}

// Adds the file at `path` of the module's file system as the entry `name`:
// CDF_OK, or the refusal of create's rules.
EMSCRIPTEN_KEEPALIVE int cdfweb_writer_add(int id, const char *name, const char *path) {
    cdf_writer *writer = FindWriter(id);
    if (writer == nullptr) {
        return CDF_ERR_ARGUMENT;
    }
    return static_cast<int>(cdf_writer_add_path(writer, name, path));
}

EMSCRIPTEN_KEEPALIVE double cdfweb_writer_size(int id) {
    cdf_writer *writer = FindWriter(id);
    return writer != nullptr ? static_cast<double>(cdf_writer_size(writer)) : 0;
}

// Writes the archive, handing its bytes to Module.onOutput in order: the
// status.
EMSCRIPTEN_KEEPALIVE int cdfweb_writer_write(int id) {
    cdf_writer *writer = FindWriter(id);
    if (writer == nullptr) {
        return CDF_ERR_ARGUMENT;
    }
    Output out;
    out.buffer.reserve(kOutputChunk + 1024 * 1024);
    cdf_status_t status = cdf_writer_write_to(writer, TakeOutput, &out);
    if (status == CDF_OK) {
        Emit(out);
    }
    return static_cast<int>(status);
}

} // extern "C"
