#include "cdf_builder.h"

#include <memory>

#include "files.h"

namespace cdftest {

namespace {

constexpr std::size_t kPreamble = 8;
constexpr std::size_t kRecordSize = 34;
constexpr std::size_t kNameField = 13;
constexpr std::size_t kTailField = 13;

void PutLe32(std::string &out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

std::string Padded(const std::string &field, std::size_t width) {
    std::string out = field.substr(0, width);
    out.resize(width, '\0');
    return out;
}

} // namespace

std::string EncodeRecord(const Record &record) {
    std::string out = Padded(record.name, kNameField);
    PutLe32(out, record.offset);
    PutLe32(out, record.size);
    out += Padded(record.tail, kTailField);
    return out;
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
    std::size_t at = kPreamble + kRecordSize * files.size();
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
