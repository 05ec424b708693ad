/* memory_only ARCHIVE: what a build without output files (CDF_FILE_OUTPUT
 * off, as a browser's) does with the archive's bytes held in memory: lists
 * it, copies each entry to a callback, refuses extraction into a folder,
 * and writes the same entries again into memory, which must give the same
 * bytes (the archive is laid out as the library lays one out). Prints one
 * line per entry and "same archive" at the end. */
#include <cdfarchive.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct Buffer {
    unsigned char *data;
    size_t size;
};

static int Append(void *context, const void *data, size_t size) {
    struct Buffer *buffer = context;
    unsigned char *grown = realloc(buffer->data, buffer->size + size + 1);
    if (grown == NULL) {
        return 1;
    }
    memcpy(grown + buffer->size, data, size);
    buffer->data = grown;
    buffer->size += size;
    return 0;
}

int main(int argc, char **argv) {
    struct Buffer file = {NULL, 0}, copy = {NULL, 0}, written = {NULL, 0};
    cdf_archive *archive = NULL;
    cdf_writer *writer = NULL;
    cdf_entry_t entry;
    uint32_t i;
    FILE *in;
    char chunk[4096];
    size_t got;
    if (argc != 2 || (in = fopen(argv[1], "rb")) == NULL) {
        return 2;
    }
    while ((got = fread(chunk, 1, sizeof chunk, in)) > 0) {
        Append(&file, chunk, got);
    }
    fclose(in);
    if (cdf_archive_open_memory(file.data, file.size, &archive) != CDF_OK ||
        cdf_writer_new(&writer) != CDF_OK) {
        return 1;
    }
    for (i = 0; i < cdf_archive_count(archive); ++i) {
        cdf_status_t extracted;
        if (cdf_archive_entry(archive, i, &entry) != CDF_OK) {
            return 1;
        }
        copy.size = 0;
        if (cdf_archive_copy(archive, &entry, Append, &copy) != CDF_OK ||
            copy.size != entry.size) {
            return 1;
        }
        extracted = cdf_archive_extract(archive, &entry, NULL, 0, NULL, NULL);
        printf("%s %lu %s\n", entry.text, (unsigned long)copy.size, cdf_status_name(extracted));
        if (cdf_writer_add_entry(writer, NULL, archive, &entry) != CDF_OK) {
            return 1;
        }
    }
    if (cdf_writer_write(writer, "out.cdf", 0) != CDF_ERR_UNSUPPORTED ||
        cdf_writer_write_to(writer, Append, &written) != CDF_OK) {
        return 1;
    }
    printf("%s\n", written.size == file.size && memcmp(written.data, file.data, file.size) == 0
                       ? "same archive"
                       : "another archive");
    cdf_writer_free(writer);
    cdf_archive_close(archive);
    free(file.data);
    free(copy.data);
    free(written.data);
    return 0;
}
