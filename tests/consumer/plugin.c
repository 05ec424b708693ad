/* A shared object of a user's that links the static library: what a plug-in
 * or a language's extension module does. It exports one call of its own. */
#include <cdfarchive.h>

#include <stdint.h>

#if defined(__GNUC__)
__attribute__((visibility("default")))
#endif
long plugin_entry_count(const char *path);

long plugin_entry_count(const char *path) {
    cdf_archive *archive = NULL;
    long count;
    if (cdf_archive_open(path, &archive) != CDF_OK) {
        return -1;
    }
    count = (long)cdf_archive_count(archive);
    cdf_archive_close(archive);
    return count;
}
