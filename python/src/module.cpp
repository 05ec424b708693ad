// cdfarchive._cdfarchive: the C interface of libcdfarchive (cdfarchive.h) for
// Python. Every rule (names, lookups, extraction, writing) is the library's;
// this file only turns Python values into the library's and its results
// into Python values and exceptions. The GIL is let go around every call
// that reads or writes files, so that threads sharing an archive overlap.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "cdfarchive.h"
#include "entry.h"

namespace py = pybind11;

namespace cdfpy {

namespace {

// Records read per call of cdf_archive_entries while listing.
constexpr std::uint32_t kListBlock = 8192;
// The first piece that Archive.read reads; the bytes object doubles from there.
constexpr std::uint64_t kFirstPiece = 16u << 20;
// Fewer entries than this are extracted on the calling thread alone.
constexpr std::size_t kPoolMinimum = 64;

// Set by the package (__init__.py): makes the exception of a failure. Kept
// for the life of the process (never released, as Python may be gone when
// static objects are destroyed).
PyObject *error_factory = nullptr;
// Each successful open takes the next number, so ids differ even between two openings of one file,
// and entries of one are refused by the other. Counting starts at 1 because Archive::Id gives 0
// for a closed archive.
std::atomic<std::uint64_t> next_archive_id{1};

// ---- Failures -------------------------------------------------------------

struct Problem {
    cdf_status_t problem;
    std::uint32_t index;
    std::uint32_t other;
};

// Raises the exception of `status` (errno `error`) that the package's factory
// makes, naming `filename` and `entry` (each None when not known).
[[noreturn]] void Raise(cdf_status_t status, int error, py::object filename = py::none(),
                        py::object entry = py::none(), py::object problems = py::none()) {
    if (error_factory == nullptr) { // the module imported without its package
        PyErr_SetString(PyExc_RuntimeError, cdf_strerror(status));
        throw py::error_already_set();
    }
    // The factory returns a finished exception instance; its own type is passed along with it, so
    // Python raises that object unchanged. A failure inside the factory throws from this call
    // already, and the caller sees that exception instead.
    py::object exception = py::reinterpret_borrow<py::object>(error_factory)(
        static_cast<int>(status), error, filename, entry, problems);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

// The errno that the library left after `status`: it holds the system's
// reason for the codes that carry one, and is 0 after every other failure.
int ErrorAfter(cdf_status_t status) { return status == CDF_OK ? 0 : errno; }

// ---- Paths and names ----------------------------------------------------

// A path as the system's bytes (str, bytes or os.PathLike), as os.fsencode
// makes it; a path holding a zero byte is refused as os.open refuses it.
std::string PathBytes(const py::object &path) {
    PyObject *converted = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &converted)) {
        throw py::error_already_set();
    }
    py::bytes bytes = py::reinterpret_steal<py::bytes>(converted);
    return std::string(bytes);
}

// A name as stored bytes: bytes as they are, str as UTF-8 (lone surrogates
// from os.fsdecode back to their bytes). A zero byte would cut the name short
// in the library, so it is refused.
std::string NameBytes(const py::handle &name) {
    std::string bytes;
    if (PyBytes_Check(name.ptr())) {
        bytes.assign(PyBytes_AS_STRING(name.ptr()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(name.ptr())));
    } else if (PyUnicode_Check(name.ptr())) {
        PyObject *encoded = PyUnicode_AsEncodedString(name.ptr(), "utf-8", "surrogateescape");
        if (encoded == nullptr) {
            throw py::error_already_set();
        }
        bytes.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
        Py_DECREF(encoded);
    } else {
        throw py::type_error("a name is str or bytes, not " +
                             std::string(Py_TYPE(name.ptr())->tp_name));
    }
    if (bytes.find('\0') != std::string::npos) {
        throw py::value_error("embedded null byte in a name");
    }
    return bytes;
}

// os.path.join(folder, the entry's name as the system's path of it).
py::object JoinName(const py::object &folder, const char *name) {
    py::module_ os = py::module_::import("os");
    // fspath keeps the folder's type, str or bytes, and os.path.join refuses a mix of the two, so
    // the name is given the same type: a bytes folder makes a bytes path, a str folder a str path.
    py::object fspath = os.attr("fspath")(folder);
    py::bytes raw(name);
    py::object part = PyBytes_Check(fspath.ptr()) ? py::object(raw) : os.attr("fsdecode")(raw);
    return os.attr("path").attr("join")(fspath, part);
}

// ---- The GIL ------------------------------------------------------------

// Lets the GIL go for the scope, as py::gil_scoped_release does.
using Unlocked = py::gil_scoped_release;

// ---- Archive ------------------------------------------------------------

// An open archive, shared by the Archive object and every call running on
// it, so that close() during a call on another thread waits for nothing and
// frees nothing in use.
struct Handle {
    cdf_archive *archive = nullptr;
    std::uint64_t id = 0;
    std::vector<unsigned char> memory; // the bytes of an archive in memory
    // Runs when the last shared_ptr goes, which may be in a call that outlived close(). A
    // destructor's body runs before the members are destroyed, so the library lets go of the
    // archive while memory still holds its bytes.
    ~Handle() { cdf_archive_close(archive); }
};

// The duplicate-name rule of extraction into files: an entry whose name an
// earlier entry has, ignoring case as lookups do, is skipped, as a lookup by
// name never finds it. Names are grouped by a key made with the library's
// comparison (each byte mapped to the first byte it equals); within a group,
// cdf_names_equal decides.
class NameGroups {
public:
    // Builds the map with at most 32385 comparisons of one-byte names. c starts at 1 because a
    // zero would make an empty name, and stays below b, so a byte that equals no smaller one maps
    // to itself. With ASCII case ignored, 'a' (97) is tried against 1, 2 and so on until it meets
    // 'A' (65), and key_[97] becomes 65.
    NameGroups() {
        for (int b = 0; b < 256; ++b) {
            key_[b] = static_cast<char>(b);
            for (int c = 1; c < b; ++c) {
                const char one[2] = {static_cast<char>(b), 0};
                const char two[2] = {static_cast<char>(c), 0};
                if (cdf_names_equal(one, two)) {
                    key_[b] = static_cast<char>(c);
                    break;
                }
            }
        }
    }
    // Names that differ only in bytes mapped to one value get one key: a.Txt and A.TXT both give
    // A.TXT. The unsigned cast matters, as a negative char would index before the array.
    std::string Key(const char *name) const {
        std::string key(name);
        for (char &c : key) {
            c = key_[static_cast<unsigned char>(c)];
        }
        return key;
    }

private:
    char key_[256];
};

const NameGroups &Groups() {
    static const NameGroups groups;
    return groups;
}

// Marks each entry whose name an earlier one has.
std::vector<char> Duplicates(const std::vector<cdf_entry_t> &entries) {
    std::vector<char> duplicate(entries.size(), 0);
    // Only the first entry of each name enters the map, with its index, so later ones are compared
    // with that one. For A.TXT, B.TXT, a.txt the keys are A.TXT, B.TXT, A.TXT and the marks come
    // out as 0, 0, 1.
    std::unordered_multimap<std::string, std::size_t> first;
    first.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string key = Groups().Key(entries[i].name);
        auto range = first.equal_range(key);
        for (auto it = range.first; it != range.second; ++it) {
            // A shared key only narrows the search. Several entries may sit under it when the
            // library tells their names apart, which is why this is a multimap and the library's
            // answer decides.
            if (cdf_names_equal(entries[it->second].name, entries[i].name)) {
                duplicate[i] = 1;
                break;
            }
        }
        if (!duplicate[i]) {
            first.emplace(std::move(key), i);
        }
    }
    return duplicate;
}

// hardware_concurrency gives 0 when it cannot tell, and the clamp covers that: 0 becomes 4, 6
// stays 6 and 64 becomes 8.
unsigned DefaultThreads() { return std::clamp(std::thread::hardware_concurrency(), 4u, 8u); }

// The archive as Python sees it: a shared Handle plus the path that error messages name; a null
// handle_ means closed. Methods that use the library first take their own reference through Hold
// and turn Python arguments into C++ values. They raise only after a scope without the GIL has
// ended, because Raise makes Python objects.
class Archive {
public:
    explicit Archive(const py::object &source) {
        auto handle = std::make_shared<Handle>();
        cdf_status_t status;
        int error;
        if (PyLong_Check(source.ptr())) {
            int fd = source.cast<int>();
            Unlocked unlocked;
            status = cdf_archive_open_fd(fd, &handle->archive);
            error = ErrorAfter(status);
            path_ = py::none();
        } else {
            py::object fspath = py::module_::import("os").attr("fspath")(source);
            std::string path = PathBytes(fspath);
            path_ = fspath;
            Unlocked unlocked;
            status = cdf_archive_open(path.c_str(), &handle->archive);
            error = ErrorAfter(status);
        }
        if (status != CDF_OK) {
            Raise(status, error, path_);
        }
        handle->id = next_archive_id++;
        handle_ = std::move(handle);
    }

    static Archive FromBuffer(const py::buffer &data) {
        py::buffer_info info = data.request();
        auto handle = std::make_shared<Handle>();
        const auto *begin = static_cast<const unsigned char *>(info.ptr);
        std::size_t size = static_cast<std::size_t>(info.size * info.itemsize);
        // The bytes are copied, so the caller may change or free its buffer afterwards. The
        // library is given the address of the copy, so the vector must not be changed again while
        // the handle lives.
        handle->memory.assign(begin, begin + size);
        cdf_status_t status =
            cdf_archive_open_memory(handle->memory.data(), handle->memory.size(), &handle->archive);
        if (status != CDF_OK) {
            Raise(status, ErrorAfter(status));
        }
        handle->id = next_archive_id++;
        return Archive(std::move(handle));
    }

    // Drops only this object's reference. A call in progress has its own from Hold, so the
    // library's close then runs when that call lets go; with no call running it happens here.
    void Close() { handle_.reset(); }
    bool Closed() const { return !handle_; }
    py::object Path() const { return path_; }

    std::uint32_t Count() const { return cdf_archive_count(Hold()->archive); }
    std::uint64_t Size() const { return cdf_archive_size(Hold()->archive); }

    // Entries first .. first + count (fewer at the end), as Entry objects.
    py::list Block(std::uint32_t first, std::uint32_t count) const {
        auto handle = Hold();
        std::vector<cdf_entry_t> entries;
        ReadEntries(*handle, first, count, entries);
        py::list list(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            PyObject *entry = NewEntry(entries[i], handle->id);
            if (entry == nullptr) {
                throw py::error_already_set();
            }
            // PyList_SET_ITEM takes over the reference to entry and overwrites the slot without
            // releasing what was there, which fits only a new list with empty slots.
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), entry);
        }
        return list;
    }

    py::list Entries() const {
        auto handle = Hold();
        std::uint32_t count = cdf_archive_count(handle->archive);
        py::list list(count);
        std::vector<cdf_entry_t> entries;
        // Reading in blocks bounds the buffer of C records, which is reused: 20000 entries are
        // read as 8192, 8192 and 3616. ReadEntries either fills the block asked for or throws, so
        // no list slot is left empty on return.
        for (std::uint32_t first = 0; first < count; first += kListBlock) {
            ReadEntries(*handle, first, std::min(kListBlock, count - first), entries);
            for (std::size_t i = 0; i < entries.size(); ++i) {
                PyObject *entry = NewEntry(entries[i], handle->id);
                if (entry == nullptr) {
                    throw py::error_already_set();
                }
                PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(first + i), entry);
            }
        }
        return list;
    }

    py::list Names() const {
        auto handle = Hold();
        std::uint32_t count = cdf_archive_count(handle->archive);
        py::list list(count);
        std::vector<cdf_entry_t> entries;
        for (std::uint32_t first = 0; first < count; first += kListBlock) {
            ReadEntries(*handle, first, std::min(kListBlock, count - first), entries);
            for (std::size_t i = 0; i < entries.size(); ++i) {
                PyObject *name = PyUnicode_DecodeUTF8(entries[i].text,
                                                      static_cast<Py_ssize_t>(std::strlen(entries[i].text)),
                                                      "strict");
                if (name == nullptr) {
                    throw py::error_already_set();
                }
                PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(first + i), name);
            }
        }
        return list;
    }

    py::object Find(const py::object &name) const {
        auto handle = Hold();
        std::string bytes = NameBytes(name);
        cdf_entry_t entry;
        cdf_status_t status;
        int error;
        {
            // The search runs without the GIL, so only plain C++ values are used inside this
            // scope. errno is read at once, before anything else can overwrite it.
            Unlocked unlocked;
            status = cdf_archive_find(handle->archive, bytes.c_str(), &entry);
            error = ErrorAfter(status);
        }
        if (status == CDF_ERR_NOT_FOUND) {
            return py::none();
        }
        if (status != CDF_OK) {
            Raise(status, error, path_, name);
        }
        return py::reinterpret_steal<py::object>(Check(NewEntry(entry, handle->id)));
    }

    bool Contains(const py::object &name) const {
        // A value that is neither str nor bytes cannot be a name, so asking for 5 in the archive
        // gives False where Find would raise TypeError. A name with a zero byte still raises
        // ValueError through NameBytes.
        if (!PyUnicode_Check(name.ptr()) && !PyBytes_Check(name.ptr())) {
            return false;
        }
        return !Find(name).is_none();
    }

    py::object GetItem(const py::object &key) const {
        auto handle = Hold();
        if (PySlice_Check(key.ptr())) {
            Py_ssize_t start, stop, step, length;
            // Clips start and stop to the entry count as Python lists do, so the positions used
            // below are in range: with 10 entries, [8:20] gives start 8 and length 2.
            if (PySlice_GetIndicesEx(key.ptr(), cdf_archive_count(handle->archive), &start, &stop,
                                     &step, &length) < 0) {
                throw py::error_already_set();
            }
            py::list list;
            // A run of neighbours is read through one Block call. Another step reads each record
            // on its own, so [5:2:-1] takes entries 5, 4 and 3. An empty slice falls through to
            // the loop, which then does nothing.
            if (length > 0 && step == 1) {
                return Block(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(length));
            }
            for (Py_ssize_t i = 0, at = start; i < length; ++i, at += step) {
                list.append(EntryAt(*handle, at));
            }
            return list;
        }
        if (PyIndex_Check(key.ptr())) {
            Py_ssize_t index = PyNumber_AsSsize_t(key.ptr(), PyExc_IndexError);
            // -1 is also a legitimate index, so only a pending exception tells a failed conversion
            // apart.
            if (index == -1 && PyErr_Occurred()) {
                throw py::error_already_set();
            }
            // Counts from the end once: with 10 entries, -3 becomes 7, while -11 becomes -1, which
            // EntryAt refuses.
            if (index < 0) {
                index += cdf_archive_count(handle->archive);
            }
            return EntryAt(*handle, index);
        }
        py::object found = Find(key);
        if (found.is_none()) {
            Raise(CDF_ERR_NOT_FOUND, 0, path_, key);
        }
        return found;
    }

    // The entry that `what` stands for: an Entry of this archive, an index,
    // or a name (looked up).
    cdf_entry_t Resolve(const Handle &handle, const py::object &what) const {
        cdf_entry_t entry;
        if (const EntryObject *given = AsEntry(what.ptr())) {
            // The offset and size of an Entry only mean something in the archive they were read
            // from, so a foreign one is refused before the library sees it. The id also tells two
            // openings of the same file apart.
            if (given->archive_id != handle.id) {
                throw py::value_error("the entry is not of this archive");
            }
            ToRecord(*given, entry);
            return entry;
        }
        // GetItem deals with negative and out-of-range indexes and returns an Entry for an int, so
        // AsEntry cannot give null here.
        if (PyLong_Check(what.ptr())) {
            py::object found = GetItem(what);
            ToRecord(*AsEntry(found.ptr()), entry);
            return entry;
        }
        std::string bytes = NameBytes(what);
        cdf_status_t status;
        int error;
        {
            Unlocked unlocked;
            status = cdf_archive_find(handle.archive, bytes.c_str(), &entry);
            error = ErrorAfter(status);
        }
        if (status != CDF_OK) {
            Raise(status, error, path_, what);
        }
        return entry;
    }

    py::bytes Read(const py::object &what, long long offset, std::optional<long long> size) const {
        auto handle = Hold();
        cdf_entry_t entry = Resolve(*handle, what);
        if (offset < 0) {
            throw py::value_error("negative offset");
        }
        if (size && *size < 0) {
            throw py::value_error("negative size");
        }
        std::uint64_t from = static_cast<std::uint64_t>(offset);
        // What lies after the offset, without letting the subtraction wrap. With 100 bytes of
        // data, offset 30 leaves 70 and a size of 50 makes want 50, while offset 120 leaves 0.
        std::uint64_t left = from < entry.size ? entry.size - from : 0;
        std::uint64_t want = size ? std::min<std::uint64_t>(left, static_cast<std::uint64_t>(*size)) : left;
        // The bytes object grows as data arrives, so that a record claiming
        // gigabytes that the archive does not hold allocates nothing of the
        // sort: the library refuses the first piece past the archive's end.
        std::uint64_t capacity = std::min<std::uint64_t>(want, kFirstPiece);
        PyObject *bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
        if (bytes == nullptr) {
            throw py::error_already_set();
        }
        std::uint64_t done = 0;
        cdf_status_t status = CDF_OK;
        int error = 0;
        // The first round runs even when want is 0, so the library gets to judge the offset and
        // its failure is raised instead of empty bytes being returned.
        for (bool first = true; first || done < want; first = false) {
            // Grows only when full, so short reads go on filling the same space. For 40 MiB the
            // capacity goes 16, 32 and then 40 MiB, where want cuts the doubling. When resizing
            // fails, _PyBytes_Resize frees the object and nulls the pointer, so there is nothing
            // to release.
            if (done == capacity) {
                capacity = std::min<std::uint64_t>(want, capacity * 2);
                if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(capacity)) < 0) {
                    throw py::error_already_set();
                }
            }
            std::size_t got = 0;
            {
                Unlocked unlocked;
                status = cdf_archive_read(handle->archive, &entry, from + done,
                                          PyBytes_AS_STRING(bytes) + done,
                                          static_cast<std::size_t>(capacity - done), &got);
                error = ErrorAfter(status);
            }
            done += got;
            // A round that brings nothing ends the loop too, as it could otherwise go on for ever;
            // what was read so far is then returned.
            if (status != CDF_OK || got == 0) {
                break;
            }
        }
        // Owns the object while Raise may throw, so that it is freed on the way out. Ownership is
        // given up again before the resize, which may move the object and would leave owner with a
        // stale pointer.
        py::object owner = py::reinterpret_steal<py::object>(bytes);
        if (status != CDF_OK) {
            Raise(status, error, path_, EntryObjectOf(*handle, entry));
        }
        owner.release();
        if (done != capacity && _PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(done)) < 0) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::bytes>(bytes);
    }

    // Reads into `buffer` from byte `from` of the entry; the count read.
    std::size_t ReadInto(const py::object &what, unsigned long long from,
                         const py::object &buffer) const {
        auto handle = Hold();
        cdf_entry_t entry = Resolve(*handle, what);
        Py_buffer view;
        // A read-only or scattered buffer cannot be filled in place. The error set by the buffer
        // protocol is cleared first, as a TypeError with its own text takes its place.
        if (PyObject_GetBuffer(buffer.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) {
            PyErr_Clear();
            throw py::type_error("readinto() argument must be a read-write bytes-like object");
        }
        std::size_t got = 0;
        cdf_status_t status = CDF_OK;
        int error = 0;
        // At or past the end the library is not asked and 0 is returned, which readinto callers
        // take as end of file; Read differs and lets the library judge such an offset. Only one
        // call is made, so the count can be smaller than the buffer.
        if (from < entry.size && view.len > 0) {
            Unlocked unlocked;
            status = cdf_archive_read(handle->archive, &entry, from, view.buf,
                                      static_cast<std::size_t>(view.len), &got);
            error = ErrorAfter(status);
        }
        // Released before Raise can throw, since a view left open would keep its owner locked; a
        // bytearray, for example, could not be resized.
        PyBuffer_Release(&view);
        if (status != CDF_OK) {
            Raise(status, error, path_, EntryObjectOf(*handle, entry));
        }
        return got;
    }

    py::object Extract(const py::object &what, const py::object &folder, bool replace) const {
        auto handle = Hold();
        cdf_entry_t entry = Resolve(*handle, what);
        std::string folder_bytes = PathBytes(folder);
        unsigned flags = replace ? 0u : CDF_EXTRACT_KEEP_EXISTING;
        cdf_status_t status;
        int error;
        {
            Unlocked unlocked;
            status = cdf_archive_extract(handle->archive, &entry, folder_bytes.c_str(), flags,
                                         nullptr, nullptr);
            error = ErrorAfter(status);
        }
        py::object path = JoinName(folder, entry.name);
        if (status != CDF_OK) {
            Raise(status, error, path, EntryObjectOf(*handle, entry));
        }
        return path;
    }

    // Every entry into files of `folder`: a list of (entry, status, errno,
    // skipped) in directory order, where skipped marks a name an earlier
    // entry has. Stops early, raising, when a signal's handler raises.
    py::list ExtractAll(const py::object &folder, bool replace, std::optional<unsigned> threads) const {
        auto handle = Hold();
        std::string folder_bytes = PathBytes(folder);
        std::vector<cdf_entry_t> entries;
        ReadEntries(*handle, 0, cdf_archive_count(handle->archive), entries);
        std::vector<char> skipped = Duplicates(entries);
        int fd;
        {
            Unlocked unlocked;
            // The workers extract through this descriptor, so they keep to the same folder even if
            // its path is renamed meanwhile. O_DIRECTORY makes open fail on anything but a folder,
            // and O_CLOEXEC keeps the descriptor from programs the process executes.
            fd = ::open(folder_bytes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd < 0) {
            py::object fspath = py::module_::import("os").attr("fspath")(folder);
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, fspath.ptr());
            throw py::error_already_set();
        }
        // One slot per entry lets workers write without a lock, as no two draw the same index.
        // Skipped entries keep CDF_OK and 0, so only the skipped flag in the result tells them
        // from extracted ones.
        std::vector<std::pair<cdf_status_t, int>> results(entries.size(), {CDF_OK, 0});
        unsigned flags = replace ? 0u : CDF_EXTRACT_KEEP_EXISTING;
        // An explicit 0 is raised to 1, and a count above the number of entries is cut: 100
        // entries with threads=200 get 100 workers. Below kPoolMinimum there is one worker, still
        // in a thread of its own, which leaves this thread free to watch for signals.
        unsigned workers = threads ? std::max(1u, *threads) : DefaultThreads();
        if (entries.size() < kPoolMinimum) {
            workers = 1;
        }
        workers = static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(entries.size(), 1)));
        std::atomic<std::size_t> next{0};
        std::atomic<bool> stop{false};
        std::atomic<unsigned> running{workers};
        std::mutex mutex;
        std::condition_variable done;
        // Each worker draws the next index until the entries run out. stop is tested before an
        // index is drawn, so an extraction already begun is finished after an interrupt. Nothing
        // in here touches a Python object, so workers need no GIL.
        auto work = [&] {
            for (std::size_t i; !stop && (i = next++) < entries.size();) {
                if (skipped[i]) {
                    continue;
                }
                cdf_status_t status = cdf_archive_extract_at(handle->archive, &entries[i], fd,
                                                             flags, nullptr, nullptr);
                results[i] = {status, ErrorAfter(status)};
            }
            // The count drops under the mutex so that the last worker cannot slip in between the
            // waiter's test and its sleep; a missed wakeup would cost up to 100 ms.
            std::lock_guard<std::mutex> lock(mutex);
            if (--running == 0) {
                done.notify_all();
            }
        };
        bool interrupted = false;
        PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
        {
            Unlocked unlocked;
            std::vector<std::thread> pool;
            for (unsigned i = 0; i < workers; ++i) {
                pool.emplace_back(work);
            }
            // Signals are handled by Python on this thread: look at them a
            // few times a second while the pool works.
            for (;;) {
                std::unique_lock<std::mutex> lock(mutex);
                if (done.wait_for(lock, std::chrono::milliseconds(100), [&] { return running == 0; })) {
                    break;
                }
                // The mutex is given up before the GIL is asked for, so a finishing worker does
                // not have to wait while another thread runs Python code.
                lock.unlock();
                // After an interrupt the loop only waits for the workers to finish; another signal
                // check could fetch a second exception over the one already kept.
                if (interrupted) {
                    continue;
                }
                py::gil_scoped_acquire acquired;
                // Runs pending signal handlers, such as the one behind Ctrl+C. When a handler
                // raises, the exception is fetched out of the interpreter, because the GIL goes
                // again at the end of this round.
                if (PyErr_CheckSignals() < 0) {
                    interrupted = true;
                    stop = true;
                    // Kept until it is raised below, with the GIL.
                    PyErr_Fetch(&type, &value, &trace);
                }
            }
            // running is 0 by now, but the threads must still be joined: destroying a joinable
            // std::thread ends the program, and the workers use locals of this function by
            // reference.
            for (std::thread &thread : pool) {
                thread.join();
            }
            ::close(fd);
        }
        if (interrupted) {
            PyErr_Restore(type, value, trace);
            throw py::error_already_set();
        }
        py::list list(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            py::tuple row = py::make_tuple(EntryObjectOf(*handle, entries[i]),
                                           static_cast<int>(results[i].first), results[i].second,
                                           skipped[i] != 0);
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), row.release().ptr());
        }
        return list;
    }

    // The identity of the open archive (0 when closed), as its entries hold it.
    std::uint64_t Id() const { return handle_ ? handle_->id : 0; }

private:
    explicit Archive(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

    std::shared_ptr<Handle> Hold() const {
        // Runs with the GIL held, as Close does, so the copy is taken before or after a close and
        // not during one. A caller must keep the result alive for as long as it uses the raw
        // archive pointer.
        std::shared_ptr<Handle> handle = handle_;
        if (!handle) {
            throw py::value_error("I/O operation on closed archive");
        }
        return handle;
    }

    static PyObject *Check(PyObject *object) {
        if (object == nullptr) {
            throw py::error_already_set();
        }
        return object;
    }

    py::object EntryObjectOf(const Handle &handle, const cdf_entry_t &entry) const {
        return py::reinterpret_steal<py::object>(Check(NewEntry(entry, handle.id)));
    }

    py::object EntryAt(const Handle &handle, Py_ssize_t index) const {
        // Tested in the signed type before the cast below. With a 64-bit Py_ssize_t, an index of
        // 4294967296 would otherwise be cut to 0 and give the first entry.
        if (index < 0 || index >= static_cast<Py_ssize_t>(cdf_archive_count(handle.archive))) {
            Raise(CDF_ERR_INDEX, 0, path_, py::int_(index));
        }
        cdf_entry_t entry;
        cdf_status_t status;
        int error;
        {
            Unlocked unlocked;
            status = cdf_archive_entry(handle.archive, static_cast<std::uint32_t>(index), &entry);
            error = ErrorAfter(status);
        }
        if (status != CDF_OK) {
            Raise(status, error, path_, py::int_(index));
        }
        return EntryObjectOf(handle, entry);
    }

    // Fills entries with the records from first on, and either returns with all of them or throws;
    // callers rely on entries.size() being the real number. Asking beyond the end is cut, not
    // refused: of 100 entries, first 90 with count 20 gives 10, and first 100 gives none. Testing
    // first before subtracting keeps total - first from wrapping.
    void ReadEntries(const Handle &handle, std::uint32_t first, std::uint32_t count,
                     std::vector<cdf_entry_t> &entries) const {
        std::uint32_t total = cdf_archive_count(handle.archive);
        count = first < total ? std::min(count, total - first) : 0;
        entries.resize(count);
        std::uint32_t filled = 0;
        cdf_status_t status = CDF_OK;
        int error = 0;
        {
            Unlocked unlocked;
            while (filled < count && status == CDF_OK) {
                std::uint32_t got = 0;
                status = cdf_archive_entries(handle.archive, first + filled, count - filled,
                                             entries.data() + filled, &got);
                error = ErrorAfter(status);
                filled += got;
                // Success without a single record would repeat for ever, so it is turned into an
                // error; there is no errno behind it, hence 0.
                if (got == 0 && status == CDF_OK) {
                    status = CDF_ERR_SHRUNK;
                    error = 0;
                }
            }
        }
        if (status != CDF_OK) {
            Raise(status, error, path_);
        }
    }

    std::shared_ptr<Handle> handle_;
    py::object path_ = py::none();
};

// ---- Making an archive --------------------------------------------------

// Sources of a new archive or of a change, as the package hands them over:
// (name bytes, kind, value) with kind "path" (bytes), "fd" (int) or
// "memory" (bytes, held by the caller until the archive is written).
struct Source {
    std::string name;
    std::string kind;
    py::object value;
};

Source ToSource(const py::handle &item) {
    py::tuple tuple = py::reinterpret_borrow<py::tuple>(item);
    return {NameBytes(tuple[0]), tuple[1].cast<std::string>(), tuple[2]};
}

// The filename an add call's failure names: the source's path for the
// failures of the source, else none.
py::object SourceFilename(cdf_status_t status, const Source &source) {
    bool of_source = status == CDF_ERR_INPUT_READ || status == CDF_ERR_INPUT_IS_FOLDER ||
                     status == CDF_ERR_INPUT_NOT_REGULAR || status == CDF_ERR_INPUT_TOO_LARGE ||
                     status == CDF_ERR_INPUT_IS_ARCHIVE || status == CDF_ERR_INPUT_CHANGED;
    if (of_source && source.kind == "path") {
        return py::module_::import("os").attr("fsdecode")(source.value);
    }
    return py::none();
}

void Create(const py::object &given, const py::list &sources, bool replace) {
    py::object path = py::module_::import("os").attr("fspath")(given);
    std::string target = PathBytes(path);
    cdf_writer *made = nullptr;
    cdf_status_t status = cdf_writer_new(&made);
    if (status != CDF_OK) {
        Raise(status, ErrorAfter(status), path);
    }
    std::unique_ptr<cdf_writer, void (*)(cdf_writer *)> writer(made, cdf_writer_free);
    for (const py::handle &item : sources) {
        Source source = ToSource(item);
        if (source.kind == "path") {
            std::string file = source.value.cast<std::string>();
            status = cdf_writer_add_path(writer.get(), source.name.c_str(), file.c_str());
        } else if (source.kind == "fd") {
            status = cdf_writer_add_fd(writer.get(), source.name.c_str(), source.value.cast<int>());
        } else {
            // Reached for every kind other than path and fd. The PyBytes macros do not check the
            // type, so value must be a bytes object here.
            status = cdf_writer_add_memory(writer.get(), source.name.c_str(),
                                           PyBytes_AS_STRING(source.value.ptr()),
                                           static_cast<std::size_t>(PyBytes_GET_SIZE(source.value.ptr())));
        }
        if (status != CDF_OK) {
            // Saved before SourceFilename runs, because the Python calls in it may change errno.
            int error = ErrorAfter(status);
            Raise(status, error, SourceFilename(status, source), py::bytes(source.name));
        }
    }
    int error;
    {
        Unlocked unlocked;
        status = cdf_writer_write(writer.get(), target.c_str(), replace ? CDF_WRITE_REPLACE : 0u);
        error = ErrorAfter(status);
    }
    if (status != CDF_OK) {
        Raise(status, error, path);
    }
}

// ---- Changing an archive ------------------------------------------------

void CollectProblem(void *context, cdf_status_t problem, std::uint32_t index, std::uint32_t other) {
    // Called while cdf_change_open runs without the GIL, so it may touch only C++ data; the
    // constructor of Change builds the Python tuples later. context is the vector given to that
    // call.
    static_cast<std::vector<Problem> *>(context)->push_back({problem, index, other});
}

// Owns one cdf_change from the constructor until Close or the destructor. Methods fetch the
// pointer through Open, so using a closed change raises ValueError. Bytes objects whose memory the
// library borrows are kept in kept_ until after the close.
class Change {
public:
    explicit Change(const py::object &path) : path_(py::module_::import("os").attr("fspath")(path)) {
        std::string bytes = PathBytes(path_);
        std::vector<Problem> problems;
        cdf_status_t status;
        int error;
        {
            Unlocked unlocked;
            status = cdf_change_open(bytes.c_str(), CDF_CHANGE_OPEN_NO_WAIT, CollectProblem, &problems,
                                     &change_);
            error = ErrorAfter(status);
        }
        if (status != CDF_OK) {
            // Turns the collected findings into (code, index, other) tuples for the factory, with
            // None for other where the library gave UINT32_MAX.
            py::list list;
            for (const Problem &p : problems) {
                list.append(py::make_tuple(static_cast<int>(p.problem), p.index,
                                           p.other == UINT32_MAX ? py::object(py::none())
                                                                 : py::object(py::int_(p.other))));
            }
            Raise(status, error, path_, py::none(), list);
        }
    }
    // The body runs before kept_ is destroyed, so borrowed memory outlives the library's use of
    // it.
    ~Change() { cdf_change_close(change_); }
    Change(const Change &) = delete;
    Change &operator=(const Change &) = delete;

    void Add(const py::handle &item, bool replace) {
        Source source = ToSource(item);
        unsigned flags = replace ? CDF_CHANGE_REPLACE : 0u;
        cdf_status_t status;
        cdf_change *change = Open();
        if (source.kind == "path") {
            std::string file = source.value.cast<std::string>();
            status = cdf_change_add_path(change, source.name.c_str(), file.c_str(), flags);
        } else if (source.kind == "fd") {
            status = cdf_change_add_fd(change, source.name.c_str(), source.value.cast<int>(), flags);
        } else {
            status = cdf_change_add_memory(change, source.name.c_str(),
                                           PyBytes_AS_STRING(source.value.ptr()),
                                           static_cast<std::size_t>(PyBytes_GET_SIZE(source.value.ptr())),
                                           flags);
            if (status == CDF_OK) {
                kept_.append(source.value); // borrowed by the change until it is closed
            }
        }
        if (status != CDF_OK) {
            int error = ErrorAfter(status);
            Raise(status, error, SourceFilename(status, source), py::bytes(source.name));
        }
    }

    void Remove(const py::object &name) {
        std::string bytes = NameBytes(name);
        cdf_status_t status = cdf_change_remove(Open(), bytes.c_str());
        if (status != CDF_OK) {
            Raise(status, ErrorAfter(status), path_, name);
        }
    }

    void Rename(const py::object &from, const py::object &to) {
        std::string old_name = NameBytes(from);
        std::string new_name = NameBytes(to);
        cdf_status_t status = cdf_change_rename(Open(), old_name.c_str(), new_name.c_str());
        if (status != CDF_OK) {
            // The refusals of the new name name it; a missing entry, the old.
            Raise(status, ErrorAfter(status), path_, status == CDF_ERR_NOT_FOUND ? from : to);
        }
    }

    void Commit() {
        cdf_change *change = Open();
        cdf_status_t status;
        int error;
        {
            Unlocked unlocked;
            status = cdf_change_commit(change);
            error = ErrorAfter(status);
        }
        if (status != CDF_OK) {
            Raise(status, error, path_);
        }
    }

    void Close() {
        // The order matters: the change borrows the bytes until it is closed, so kept_ is emptied
        // last. Clearing the pointer makes Closed true and Open refuse.
        cdf_change_close(change_);
        change_ = nullptr;
        kept_ = py::list();
    }

    bool Closed() const { return change_ == nullptr; }

private:
    cdf_change *Open() const {
        if (change_ == nullptr) {
            throw py::value_error("the change is closed");
        }
        return change_;
    }

    py::object path_;
    cdf_change *change_ = nullptr;
    py::list kept_;
};

// The Status enumeration: every code the library names, under its name
// without the CDF_ERR_ (or CDF_) prefix.
py::object MakeStatus() {
    py::list members;
    // Asks for the name of each number from 0 to 999 and keeps those that have one, so a code new
    // to the library gets its member without a change here, as long as it is below 1000.
    for (int code = 0; code < 1000; ++code) {
        const char *name = cdf_status_name(static_cast<cdf_status_t>(code));
        if (name == nullptr) {
            continue;
        }
        std::string member(name);
        // The longer prefix goes first, as CDF_ also begins CDF_ERR_NOT_FOUND and would leave
        // ERR_NOT_FOUND. CDF_OK matches only the second and becomes OK.
        for (const char *prefix : {"CDF_ERR_", "CDF_"}) {
            if (member.rfind(prefix, 0) == 0) {
                member.erase(0, std::strlen(prefix));
                break;
            }
        }
        members.append(py::make_tuple(member, code));
    }
    // The functional form of IntEnum takes (name, value) pairs. Its members compare equal to plain
    // integers, such as the codes that check_name and _extract_all return.
    py::object status = py::module_::import("enum").attr("IntEnum")("Status", members);
    status.attr("__module__") = "cdfarchive";
    status.attr("__doc__") =
        "The library's result codes (cdf_status_t), by their names in cdfarchive.h\n"
        "without the CDF_ERR_ prefix.";
    return status;
}

} // namespace

} // namespace cdfpy

PYBIND11_MODULE(_cdfarchive, m) {
    using namespace cdfpy;
    m.doc() = "The C interface of libcdfarchive; use the cdfarchive package.";

    // The order counts: MakeEntryType needs the enumeration, and NewEntry needs the type, which is
    // set before the bindings below exist to be called.
    py::object status = MakeStatus();
    m.attr("Status") = status;
    PyObject *entry_type = MakeEntryType(status.ptr());
    if (entry_type == nullptr) {
        throw py::error_already_set();
    }
    m.attr("Entry") = py::reinterpret_steal<py::object>(entry_type);

    m.def("_set_error_factory", [](py::object factory) {
        // The old factory's reference is dropped and the new one's is kept in the global, from
        // which Raise only borrows. Until the first call, Raise falls back to RuntimeError.
        Py_XDECREF(error_factory);
        error_factory = factory.release().ptr();
    });
    m.def("library_version", [] { return std::string(cdf_version()); },
          "The version of libcdfarchive that is loaded.");
    m.def("strerror", [](int code) { return std::string(cdf_strerror(static_cast<cdf_status_t>(code))); },
          py::arg("status"), "The library's text of a Status.");
    m.def("name_to_text", [](const py::bytes &raw) {
              std::string bytes = raw;
              // Checked here because the library gets a zero-terminated string without a length: a
              // zero byte would silently cut the name, and a longer one could not come from a name
              // field.
              if (bytes.find('\0') != std::string::npos || bytes.size() > CDF_NAME_FIELD_SIZE) {
                  throw py::value_error("a stored name is at most 13 bytes, none of them zero");
              }
              char text[CDF_NAME_TEXT_SIZE];
              std::size_t length = cdf_name_to_text(bytes.c_str(), text);
              return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "strict"));
          },
          py::arg("raw_name"), "A stored name (bytes) as text, by the library's one rule.");
    m.def("names_equal", [](const py::object &a, const py::object &b) {
              return cdf_names_equal(NameBytes(a).c_str(), NameBytes(b).c_str()) != 0;
          },
          py::arg("a"), py::arg("b"),
          "True when two names are equal ignoring ASCII case, as lookups compare them.");
    m.def("check_name", [](const py::object &name) {
              return static_cast<int>(cdf_name_check_new(NameBytes(name).c_str()));
          },
          py::arg("name"), "The Status of a name as the name of a new entry (0: OK).");

    // No binding carries a call guard: methods are entered with the GIL, which converting
    // arguments and results needs, and let it go themselves around the library calls they choose.
    py::class_<Archive>(m, "Archive")
        .def(py::init<const py::object &>(), py::arg("path"))
        .def_static("_from_buffer", &Archive::FromBuffer, py::arg("data"))
        .def("close", &Archive::Close,
             "Closes the archive at once; calls already running on other threads finish as\n"
             "if it were open. Closing twice does nothing.")
        .def_property_readonly("closed", &Archive::Closed, "True once the archive is closed.")
        .def_property_readonly("path", &Archive::Path,
                               "The path the archive was opened from, as given (None for a file\n"
                               "descriptor or bytes in memory).")
        .def_property_readonly("size", &Archive::Size, "The archive's length in bytes when it was opened.")
        .def_property_readonly("_id", &Archive::Id)
        .def("__len__", &Archive::Count, "The number of entries the directory scan found.")
        .def("_block", &Archive::Block, py::arg("first"), py::arg("count"))
        .def("entries", &Archive::Entries, "Every entry, in directory order, as a list of Entry.")
        .def("names", &Archive::Names, "Every entry's name as text, in directory order.")
        .def("find", &Archive::Find, py::arg("name"),
             "The first entry in directory order whose name equals `name` ignoring ASCII\n"
             "case (str, as UTF-8, or the stored bytes), or None.")
        .def("__contains__", &Archive::Contains, py::arg("name"))
        .def("__getitem__", &Archive::GetItem, py::arg("key"),
             "archive[i] is entry i (negative counts from the end), archive[i:j] a list,\n"
             "archive[name] the entry find() finds (KeyError, as NotFound, when none).")
        .def("read", &Archive::Read, py::arg("entry"), py::arg("offset") = 0,
             py::arg("size") = py::none(),
             "The data of `entry` (an Entry of this archive, an index or a name) from byte\n"
             "`offset` on: `size` bytes, or fewer where the entry ends sooner (all of it\n"
             "when size is None). An offset past the entry's end raises OutOfRange.")
        .def("_readinto", &Archive::ReadInto, py::arg("entry"), py::arg("offset"), py::arg("buffer"))
        .def("extract", &Archive::Extract, py::arg("entry"), py::arg("folder") = ".",
             py::arg("replace") = true,
             "Extracts `entry` into a file of `folder` named as the entry is, and returns\n"
             "its path. The file takes the name only once it holds the whole entry, in\n"
             "one step; what was under the name stays as it was on any failure. With\n"
             "replace=False an existing file is kept (Exists). Refusals: BadName,\n"
             "DataOutside, Refused; system failures raise OSError. The working\n"
             "directory is never changed.")
        .def("_extract_all", &Archive::ExtractAll, py::arg("folder"), py::arg("replace"),
             py::arg("threads") = py::none());

    py::class_<Change>(m, "_Change")
        .def(py::init<const py::object &>(), py::arg("path"))
        .def("add", &Change::Add, py::arg("source"), py::arg("replace"))
        .def("remove", &Change::Remove, py::arg("name"))
        .def("rename", &Change::Rename, py::arg("old"), py::arg("new"))
        .def("commit", &Change::Commit)
        .def("close", &Change::Close)
        .def_property_readonly("closed", &Change::Closed);

    m.def("_create", &Create, py::arg("path"), py::arg("sources"), py::arg("replace"));
}
