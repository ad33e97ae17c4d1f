// Module s3: folder-tree and file uploads, paged listing, backup download and
// deletion under a prefix, and the command object S3BackupCmd. The module body
// binds its names in this order.
#include "common.hpp"

namespace py = pybind11;
using qmk::interop::make_function;
using qmk::s3::kModule;

QMK_MODULE(s3, m) {
    py::object os = py::module_::import("os");
    m.attr("os") = os;
    m.attr("logging") = py::module_::import("logging");
    m.attr("walk") = os.attr("walk");
    m.attr("comm") = py::module_::import("quenmark_testlibs.bin.lib.keelstone").attr("Common");
    m.attr("Globals") = py::module_::import("quenmark_testlibs.bin.core.Globals").attr("Globals");

    m.attr("deleteFolder") = make_function(
        kModule, "deleteFolder", {"s3_client", "s3_bucket", "folder_key"}, qmk::s3::delete_folder);
    m.attr("uploadAllFiles") = make_function(
        kModule, "uploadAllFiles", {"s3_client", "backupdir", "relative_path", "s3_bucket"},
        qmk::s3::upload_all_files);
    m.attr("uploadFile") = make_function(kModule, "uploadFile",
                                         {"s3_client", "backupdir", "relative_path", "s3_bucket"},
                                         qmk::s3::upload_file);
    m.attr("listAllFiles") = qmk::s3::make_list_all_files(m);
    m.attr("downloadBucketObj") = make_function(kModule, "downloadBucketObj",
                                                {"s3_client", "bucket", "dest", "prefix", "key"},
                                                qmk::s3::download_bucket_obj);
    m.attr("downloadAllFiles") = make_function(
        kModule, "downloadAllFiles", {"s3_client", "s3_bucket", "vpc_id", "target_location"},
        qmk::s3::download_all_files);
    qmk::s3::add_backup_command(m);
}
