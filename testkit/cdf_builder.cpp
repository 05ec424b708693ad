/*
 * Builds archives as byte strings in memory and moves such strings to and from disk. Records
 * become fixed-width entries, the format's encoder turns these into the directory, and the data is
 * appended behind it. BuildArchive keeps the offsets and sizes it is given, even if they do not
 * match the data.
 */
#include "cdf_builder.h"

#include <cstring>
#include <memory>

#include "cdf_format.h"

#include "files.h"

namespace cdftest {

namespace {

// `field` cut or padded with zero bytes to `width` bytes, into `out`.
void PutPadded(const std::string &field, std::size_t width, void *out) {
    // A field that fills the width gets no closing zero: at width 4, "abcde" becomes "abcd".
    std::string padded = field.substr(0, width);
    padded.resize(width, '\0');
    std::memcpy(out, padded.data(), width);
}

CdfEntry EntryOf(const Record &record) {
    CdfEntry entry{};
    PutPadded(record.name, kCdfNameSize, entry.name);
    entry.offset = record.offset;
    entry.size = record.size;
    PutPadded(record.tail, kCdfTailSize, entry.tail);
    return entry;
}

// The preamble and records of `entries`, by the format's own encoder.
std::string Directory(const std::vector<CdfEntry> &entries) {
    std::string bytes(CdfRecordPosition(entries.size()), '\0');
    CdfEncodeDirectory(entries.data(), entries.size(),
                       reinterpret_cast<unsigned char *>(bytes.data()));
    return bytes;
}

} // namespace

std::string EncodeRecord(const Record &record) {
    // The encoder writes the preamble too; the cut leaves the record alone.
    return Directory({EntryOf(record)}).substr(kCdfDirectoryOffset);
}

std::string BuildArchive(const std::vector<Record> &records,
                         const std::string &rest) {
    std::vector<CdfEntry> entries;
    for (const Record &record : records) {
        entries.push_back(EntryOf(record));
    }
    return Directory(entries) + rest;
}

std::string PackFiles(const std::vector<File> &files) {
    std::vector<CdfEntry> entries;
    std::string data;
    for (const File &file : files) {
        entries.push_back(EntryOf({file.name, 0, static_cast<std::uint32_t>(file.data.size()), ""}));
        data += file.data;
    }
    // The entries carry offset 0 until here, so this must come before they are encoded.
    CdfPlaceData(entries.data(), entries.size());
    return Directory(entries) + data;
}

bool WriteBytes(const std::string &path, const std::string &bytes) {
    Stream file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        return false;
    }
    bool written =
        std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    // Closing can still fail on buffered bytes, so its result counts; it stands first to run even
    // after a short write.
    return std::fclose(file.release()) == 0 && written;
}

bool ReadBytes(const std::string &path, std::string &bytes) {
    Stream file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return false;
    }
    bytes.clear();
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        bytes.append(buffer, got);
    }
    // A read of 0 bytes means the end or an error; on an error `bytes` keeps what was read before
    // it.
    return !std::ferror(file.get());
}

} // namespace cdftest
