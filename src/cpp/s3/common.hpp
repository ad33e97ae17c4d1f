// What the operations of module s3 share: its module-level names, read when an
// operation runs, the run-wide dry-run switch, and text joins.
#pragma once

#include "interop/interop.hpp"

#include <initializer_list>
#include <string>

namespace qmk::s3 {

namespace py = pybind11;

inline constexpr const char *kModule = "quenmark_testlibs.bin.lib.s3";

// The module-level names of module s3, looked up when an operation runs;
// global.logger() is logging.getLogger of the module's own name.
inline constexpr interop::ModuleGlobals global{kModule};

// Globals.dry_run read now as a truth test: a true value skips a transfer.
bool dry_run_skips_transfers();

// Globals.dry_run read now and compared with False: only then are folders made.
bool dry_run_allows_folders();

// The text form of each part, joined without separator (a None part gives "None").
py::str join_text(std::initializer_list<py::handle> parts);

// os.path.exists(path), and when it is false and the dry-run switch allows it,
// os.makedirs(path).
void make_missing_folder(const py::handle &path);

// A text as the bytes the file system sees it (os.fsencode), for the pure checks.
std::string fs_bytes(const py::handle &text);

// Bodies of the module-level operations.
py::object upload_all_files(const interop::Args &a);
py::object upload_file(const interop::Args &a);
py::object download_bucket_obj(const interop::Args &a);
py::object download_all_files(const interop::Args &a);
py::object delete_folder(const interop::Args &a);

// listAllFiles, with the iterator class it hands out.
py::object make_list_all_files(py::module_ &module);

// Class S3BackupCmd, bound on the module.
void add_backup_command(py::module_ &module);

} // namespace qmk::s3
