/* consumer ARCHIVE NAME: prints every entry of ARCHIVE with its data offset
 * and size, then extracts the entry NAME into the working directory, all
 * through cdfarchive.h, as a user's C program would. */
#include <cdfarchive.h>

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    cdf_archive *archive = NULL;
    cdf_entry_t entry;
    cdf_status_t status;
    uint32_t i;
    if (argc != 3) {
        return 2;
    }
    /* The header and the library linked are of one version. */
    if (strcmp(cdf_version(), CDF_VERSION_STRING) != 0 ||
        cdf_version_number() != CDF_VERSION_NUMBER) {
        fprintf(stderr, "header %s, library %s\n", CDF_VERSION_STRING, cdf_version());
        return 1;
    }
    status = cdf_archive_open(argv[1], &archive);
    if (status != CDF_OK) {
        fprintf(stderr, "%s: %s\n", argv[1], cdf_strerror(status));
        return 1;
    }
    for (i = 0; i < cdf_archive_count(archive); ++i) {
        if (cdf_archive_entry(archive, i, &entry) != CDF_OK) {
            return 1;
        }
        printf("%s %" PRIX32 " %" PRIX32 "\n", entry.name, entry.offset, entry.size);
    }
    status = cdf_archive_find(archive, argv[2], &entry);
    if (status == CDF_OK) {
        status = cdf_archive_extract(archive, &entry, NULL, 0, NULL, NULL);
    }
    printf("%s %s\n", status == CDF_OK ? "extracted" : "failed",
           status == CDF_OK ? entry.name : cdf_strerror(status));
    cdf_archive_close(archive);
    return status == CDF_OK ? 0 : 1;
}
