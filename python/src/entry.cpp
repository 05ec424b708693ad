/*
 * Implements a Python value type that holds its own copy of one directory record and computes its
 * properties on request. MakeEntryType has to run first: it stores the enumeration and the type in
 * two file-level pointers that the getters, NewEntry and AsEntry rely on. NewEntry then copies a
 * library record into an object, AsEntry checks and unwraps an object, and ToRecord turns it back
 * into a library record. Equality and hashing include the archive's id, so the same record read
 * through two openings gives unequal entries.
 */
#include "entry.h"

#include <cstring>

namespace cdfpy {

namespace {

PyTypeObject *entry_type = nullptr;
PyObject *status_type = nullptr;

EntryObject *Self(PyObject *object) { return reinterpret_cast<EntryObject *>(object); }

PyObject *GetIndex(PyObject *self, void *) { return PyLong_FromUnsignedLong(Self(self)->index); }
PyObject *GetOffset(PyObject *self, void *) { return PyLong_FromUnsignedLong(Self(self)->offset); }
PyObject *GetSize(PyObject *self, void *) { return PyLong_FromUnsignedLong(Self(self)->size); }

PyObject *GetName(PyObject *self, void *) {
    char text[CDF_NAME_TEXT_SIZE];
    std::size_t length = cdf_name_to_text(Self(self)->name, text);
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "strict");
}

PyObject *GetRawName(PyObject *self, void *) {
    return PyBytes_FromStringAndSize(Self(self)->name, Self(self)->name_size);
}

PyObject *GetTail(PyObject *self, void *) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(Self(self)->tail),
                                     sizeof Self(self)->tail);
}

PyObject *GetExtractable(PyObject *self, void *) {
    return PyBool_FromLong(Self(self)->refusal == CDF_OK);
}

PyObject *GetRefusal(PyObject *self, void *) {
    if (Self(self)->refusal == CDF_OK) {
        Py_RETURN_NONE;
    }
    // Calling the enumeration with a number looks its member up; a number without a member makes
    // the call fail with ValueError.
    return PyObject_CallFunction(status_type, "i", static_cast<int>(Self(self)->refusal));
}

PyObject *GetReason(PyObject *self, void *) {
    if (Self(self)->refusal == CDF_OK) {
        Py_RETURN_NONE;
    }
    return PyUnicode_FromString(cdf_strerror(static_cast<cdf_status_t>(Self(self)->refusal)));
}

PyGetSetDef kGetSet[] = {
    {"index", GetIndex, nullptr, "The record's index in the directory, from 0.", nullptr},
    {"name", GetName, nullptr,
     "The name as text: its bytes where they are UTF-8, else each byte read as\n"
     "Windows-1252 (the library's one rule).",
     nullptr},
    {"raw_name", GetRawName, nullptr,
     "The name as stored: the name field's bytes before its first zero byte.", nullptr},
    {"offset", GetOffset, nullptr, "Where the entry's data begins in the archive.", nullptr},
    {"size", GetSize, nullptr, "How many bytes the entry's data has.", nullptr},
    {"tail", GetTail, nullptr, "The record's last 13 bytes, which nothing interprets.", nullptr},
    {"extractable", GetExtractable, nullptr,
     "True when the entry may be extracted, as far as the archive tells (what\n"
     "stands under its name in a folder is only known there).",
     nullptr},
    {"refusal", GetRefusal, nullptr,
     "None, or the Status that says why the entry may not be extracted:\n"
     "DATA_OUTSIDE or a NAME_ code.",
     nullptr},
    {"reason", GetReason, nullptr,
     "None, or the library's text of why the entry may not be extracted.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The fields are plain data with no references to drop, so returning the memory is enough.
void Dealloc(PyObject *self) { Py_TYPE(self)->tp_free(self); }

PyObject *Repr(PyObject *self) {
    PyObject *name = GetName(self, nullptr);
    if (name == nullptr) {
        return nullptr;
    }
    PyObject *repr = PyUnicode_FromFormat("<cdfarchive.Entry %lu %R offset=%lu size=%lu>",
                                          static_cast<unsigned long>(Self(self)->index), name,
                                          static_cast<unsigned long>(Self(self)->offset),
                                          static_cast<unsigned long>(Self(self)->size));
    Py_DECREF(name);
    return repr;
}

bool SameEntry(const EntryObject &a, const EntryObject &b) {
    // Both arrays are compared at full width, so bytes after the name's end count too. Comparing
    // the whole struct at once would also read its header and padding.
    return a.archive_id == b.archive_id && a.index == b.index && a.offset == b.offset &&
           a.size == b.size && a.refusal == b.refusal && a.name_size == b.name_size &&
           std::memcmp(a.name, b.name, sizeof a.name) == 0 &&
           std::memcmp(a.tail, b.tail, sizeof a.tail) == 0;
}

PyObject *RichCompare(PyObject *a, PyObject *b, int op) {
    // NotImplemented lets Python try the other operand and then fall back: == with another type
    // gives False, and < raises TypeError.
    if ((op != Py_EQ && op != Py_NE) || AsEntry(b) == nullptr) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    bool equal = SameEntry(*Self(a), *Self(b));
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

Py_hash_t Hash(PyObject *self) {
    const EntryObject &e = *Self(self);
    // Mixes in a subset of what SameEntry compares, so equal entries hash equally. The index takes
    // the upper 32 bits and the offset the lower: index 1 and offset 5 give 0x100000005.
    std::uint64_t h = e.archive_id * 0x9E3779B97F4A7C15u;
    h ^= (std::uint64_t{e.index} << 32) ^ e.offset;
    h = h * 0xBF58476D1CE4E5B9u ^ e.size;
    // The shift clears the top bit, so a 64-bit hash is not negative. CPython reads -1 as a failed
    // hash, hence -2 in its place.
    Py_hash_t hash = static_cast<Py_hash_t>(h >> 1);
    return hash == -1 ? -2 : hash;
}

const char kDoc[] =
    "One directory record of an open archive.\n\n"
    "Entries come from Archive.entries(), iteration, Archive.find() and\n"
    "archive[index_or_name]; they are values that stay valid after the\n"
    "archive is closed, and may be handed back to the archive they came from\n"
    "(read, open_entry, extract).";

} // namespace

PyObject *MakeEntryType(PyObject *status_enum) {
    status_type = status_enum;
    Py_INCREF(status_type);
    // A static type, made ready once and kept for the life of the process.
    static PyTypeObject type; // zero, as static storage is
    type.ob_base.ob_base.ob_refcnt = 1;
    type.tp_name = "cdfarchive.Entry";
    type.tp_basicsize = sizeof(EntryObject);
    // Python code cannot call the type; instances come from NewEntry.
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    type.tp_doc = kDoc;
    type.tp_dealloc = Dealloc;
    type.tp_repr = Repr;
    type.tp_richcompare = RichCompare;
    type.tp_hash = Hash;
    type.tp_getset = kGetSet;
    // Fills empty slots from the base type, among them the tp_free that Dealloc calls. entry_type
    // is set only after this succeeds.
    if (PyType_Ready(&type) < 0) {
        return nullptr;
    }
    entry_type = &type;
    Py_INCREF(&type);
    return reinterpret_cast<PyObject *>(&type);
}

PyObject *NewEntry(const cdf_entry_t &entry, std::uint64_t archive_id) {
    // PyObject_New leaves the fields after the header uninitialised, so each must be assigned
    // below. A field added to EntryObject needs a line here, in SameEntry and in ToRecord.
    EntryObject *made = PyObject_New(EntryObject, entry_type);
    if (made == nullptr) {
        return nullptr;
    }
    made->archive_id = archive_id;
    made->index = entry.index;
    made->offset = entry.offset;
    made->size = entry.size;
    made->refusal = static_cast<std::int32_t>(entry.refusal);
    made->name_size = static_cast<std::uint8_t>(entry.name_size);
    std::memcpy(made->name, entry.name, sizeof made->name);
    std::memcpy(made->tail, entry.tail, sizeof made->tail);
    return reinterpret_cast<PyObject *>(made);
}

const EntryObject *AsEntry(PyObject *object) {
    if (entry_type == nullptr || !PyObject_TypeCheck(object, entry_type)) {
        return nullptr;
    }
    return Self(object);
}

void ToRecord(const EntryObject &entry, cdf_entry_t &record) {
    std::memset(&record, 0, sizeof record);
    record.index = entry.index;
    record.offset = entry.offset;
    record.size = entry.size;
    record.name_size = entry.name_size;
    record.refusal = static_cast<cdf_status_t>(entry.refusal);
    std::memcpy(record.name, entry.name, sizeof record.name);
    cdf_name_to_text(record.name, record.text);
    std::memcpy(record.tail, entry.tail, sizeof record.tail);
}

} // namespace cdfpy
