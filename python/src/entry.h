// The Entry type of the cdfarchive module: one directory record of an open
// archive, as cdf_entry_t holds it, in a small object of its own. Listing a
// large archive makes one of these per record, so it is a plain CPython type
// (no per-object bookkeeping of pybind11); its name as text is made by the
// library only when it is asked for.
#ifndef CDFARCHIVE_PYTHON_ENTRY_H
#define CDFARCHIVE_PYTHON_ENTRY_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "cdfarchive.h"

namespace cdfpy {

struct EntryObject {
    PyObject_HEAD
    std::uint64_t archive_id; // the Archive it was read from
    std::uint32_t index;
    std::uint32_t offset;
    std::uint32_t size;
    std::int32_t refusal; // a cdf_status_t
    std::uint8_t name_size;
    char name[CDF_NAME_FIELD_SIZE + 1];
    unsigned char tail[13];
};

// Makes the type (once, at module start) and returns it, a new reference;
// `status_enum` is the Status enumeration that `refusal` gives members of.
PyObject *MakeEntryType(PyObject *status_enum);

// A new Entry of the archive `archive_id` holding `entry`, or NULL with a
// Python error set.
PyObject *NewEntry(const cdf_entry_t &entry, std::uint64_t archive_id);

// The Entry `object` is (NULL where it is no Entry).
const EntryObject *AsEntry(PyObject *object);

// `entry` as the library's struct, its text made afresh.
void ToRecord(const EntryObject &entry, cdf_entry_t &record);

} // namespace cdfpy

#endif
