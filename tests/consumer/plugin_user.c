/* plugin_user ARCHIVE: prints the entry count that the plug-in (plugin.c,
 * a shared object with the static library inside) finds in ARCHIVE. */
#include <stdio.h>

long plugin_entry_count(const char *path);

int main(int argc, char **argv) {
    long count;
    if (argc != 2) {
        return 2;
    }
    count = plugin_entry_count(argv[1]);
    printf("%ld entries\n", count);
    return count >= 0 ? 0 : 1;
}
