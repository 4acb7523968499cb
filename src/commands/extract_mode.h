// The permission bits that an extracted file or directory is given.
#pragma once

#include <sys/types.h>

namespace kiv {

// From a member's mode.  The set-user-id and set-group-id bits are never restored: they would
// hand the extracting user's rights (or, where root restores the owners, any owner's) to a file
// of the archive's choosing.  A user other than root gets no more than the umask allows, as for
// any file of their own making.
constexpr mode_t extracted_mode(unsigned unix_mode, uid_t uid, mode_t umask_bits) {
    const mode_t mode = static_cast<mode_t>(unix_mode) & 07777 & ~static_cast<mode_t>(06000);
    return uid == 0 ? mode : mode & ~umask_bits;
}

// For a member that carries no mode: what creating the file would have given.
constexpr mode_t created_mode(mode_t umask_bits) { return 0666 & ~umask_bits; }

}  // namespace kiv
