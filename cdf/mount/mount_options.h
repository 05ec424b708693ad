// The mount options: which -o options a read-only mount of an archive takes,
// and the option string of the FUSE session.
#ifndef CDF_MOUNT_MOUNT_OPTIONS_H
#define CDF_MOUNT_MOUNT_OPTIONS_H

#include <string>
#include <vector>

namespace cdfcli::mount {

// Splits the -o arguments at commas and checks each option; appends the
// accepted ones to `mount_options`, each after a comma, and sets `max_read`
// where one is given. kStatusOk, or kStatusUsage after a message.
int AddUserOptions(const std::vector<std::string> &arguments,
                   std::string &mount_options, unsigned &max_read);

// The options of the session of an archive named `fsname` (its absolute
// path), ending in the accepted `user_options` (from AddUserOptions).
std::string SessionOptions(const std::string &fsname,
                           const std::string &user_options);

} // namespace cdfcli::mount

#endif
