// Pure work on object keys and the local paths made from them.
#pragma once

#include <string_view>

namespace qmk::s3 {

// Backup objects that a restore leaves in the bucket: log files and Terraform state.
bool is_skipped_backup_key(std::string_view key);

// True when a path taken from a key could be written outside the folder it is
// put below: it is absolute, or it holds a ".." part.
bool may_leave_folder(std::string_view relative_path);

// True when the rest of a key names a folder rather than a file: it is empty or
// ends in "/" (the zero-byte objects that stand for folders in a bucket).
bool names_a_folder(std::string_view relative_path);

} // namespace qmk::s3
