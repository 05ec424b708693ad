// Builds CDF archives in memory or on disk, for the tests, the benchmarks and
// the script that makes the bundled sample.
#ifndef CDF_BUILDER_H
#define CDF_BUILDER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cdftest {

// One directory record as raw fields. `name` is stored in the 13-byte field
// and padded with zero bytes; a name of exactly 13 bytes has no terminator.
struct Record {
    std::string name;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::string tail; // up to 13 bytes, zero padded
};

// An entry to pack: its name and its data.
struct File {
    std::string name;
    std::string data;
};

// The 34 bytes of a record.
std::string EncodeRecord(const Record &record);

// The 8-byte preamble (zeros, as `cdf create` writes it), then the records
// back to back, then `rest`: any directory, a broken one included.
std::string BuildArchive(const std::vector<Record> &records,
                         const std::string &rest = "");

// A well-formed archive, laid out as `cdf create` lays it out (the format's
// CdfPlaceData and CdfEncodeDirectory): the directory of `files`, then their
// data in the same order, each record's offset pointing at its data.
std::string PackFiles(const std::vector<File> &files);

// Writes `bytes` to `path`, replacing it; false on any failure.
bool WriteBytes(const std::string &path, const std::string &bytes);

// The whole content of `path`, or false when it cannot be read.
bool ReadBytes(const std::string &path, std::string &bytes);

} // namespace cdftest

#endif
