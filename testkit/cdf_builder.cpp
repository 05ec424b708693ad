#include "cdf_builder.h"

#include <cstring>
#include <memory>

#include "cdf_format.h"

#include "files.h"

namespace cdftest {

namespace {

// `field` cut or padded with zero bytes to `width` bytes, into `out`.
void PutPadded(const std::string &field, std::size_t width, void *out) {
    std::string padded = field.substr(0, width);
    padded.resize(width, '\0');
    std::memcpy(out, padded.data(), width);
}

} // namespace

std::string EncodeRecord(const Record &record) {
    CdfEntry entry{};
    PutPadded(record.name, kCdfNameSize, entry.name);
    entry.offset = record.offset;
    entry.size = record.size;
    PutPadded(record.tail, kCdfTailSize, entry.tail);
    unsigned char bytes[kCdfRecordSize];
    CdfEncodeRecord(entry, bytes);
    return std::string(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

std::string BuildArchive(const std::vector<Record> &records,
                         const std::string &rest) {
    std::string out = "CDFARCH\x1A";
    for (const Record &record : records) {
        out += EncodeRecord(record);
    }
    return out + rest;
}

std::string PackFiles(const std::vector<File> &files) {
    std::vector<Record> records;
    std::string data;
    std::size_t at = kCdfDirectoryOffset + kCdfRecordSize * files.size();
    for (const File &file : files) {
        records.push_back({file.name, static_cast<std::uint32_t>(at),
                           static_cast<std::uint32_t>(file.data.size()), ""});
        data += file.data;
        at += file.data.size();
    }
    return BuildArchive(records, data);
}

bool WriteBytes(const std::string &path, const std::string &bytes) {
    Stream file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        return false;
    }
    bool written =
        std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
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
    return !std::ferror(file.get());
}

} // namespace cdftest
