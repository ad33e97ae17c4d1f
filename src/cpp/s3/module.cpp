// Module s3: folder-tree and file uploads, paged listing, backup download and
// deletion under a prefix, and the command object S3BackupCmd. The module body
// binds its names in this order.
#include "common.hpp"

namespace py = pybind11;
using qmk::interop::make_function;
using qmk::s3::kModule;

// The bodies look up these attributes when they run. os is used by make_missing_folder, walk by
// upload_all_files, comm by upload_one and Globals by the dry-run checks. downloadAllFiles also
// calls listAllFiles and downloadBucketObj by name.
QMK_MODULE(s3, m) {
    m.doc() = "S3 transfers of a test run: folder trees and single files up to a bucket, paged "
              "listings, backups down to a local folder, and deletion under a prefix.\n\n"
              "Globals.dry_run skips every transfer (and, when true, the making of local "
              "folders); each step is logged at INFO on this module's logger.";
    py::object os = py::module_::import("os");
    m.attr("os") = os;
    m.attr("logging") = py::module_::import("logging");
    // upload_all_files walks the folder top down with this os.walk.
    m.attr("walk") = os.attr("walk");
    // upload_one takes each file's key from comm.remove_prefix of the path and backupdir plus "/".
    m.attr("comm") = py::module_::import("quenmark_testlibs.bin.lib.keelstone").attr("Common");
    m.attr("Globals") = py::module_::import("quenmark_testlibs.bin.core.Globals").attr("Globals");

    // folder_key is a plain key prefix, so "logs/a" also matches "logs/ab/x".
    m.attr("deleteFolder") = make_function(
        kModule, "deleteFolder", {"s3_client", "s3_bucket", "folder_key"}, qmk::s3::delete_folder,
        {}, "Deletes every object whose key starts with folder_key from s3_bucket. Returns None.");
    m.attr("uploadAllFiles") = make_function(
        kModule, "uploadAllFiles", {"s3_client", "backupdir", "relative_path", "s3_bucket"},
        qmk::s3::upload_all_files, {},
        "Uploads every file below backupdir/relative_path to s3_bucket, each under its path "
        "below backupdir as key. Logs each file; skipped in a dry run. Returns None.");
    m.attr("uploadFile") = make_function(kModule, "uploadFile",
                                         {"s3_client", "backupdir", "relative_path", "s3_bucket"},
                                         qmk::s3::upload_file, {},
                                         "Uploads the file backupdir/relative_path to s3_bucket "
                                         "under the key relative_path. Skipped in a dry run. "
                                         "Returns None.");
    // The iterator class is built on m and then its name is removed, so only listAllFiles is left
    // on the module.
    m.attr("listAllFiles") = qmk::s3::make_list_all_files(m);
    // With prefix "backups/vpc-1/" (14 characters) and key "backups/vpc-1/etc/a.conf", filename is
    // "etc/a.conf". The last slash is at index 17, which is greater than 14, so the subfolder is
    // "etc". The function makes dest/etc and downloads to dest/etc/a.conf.
    m.attr("downloadBucketObj") = make_function(kModule, "downloadBucketObj",
                                                {"s3_client", "bucket", "dest", "prefix", "key"},
                                                qmk::s3::download_bucket_obj, {},
                                                "Downloads object key of bucket into dest, at its "
                                                "path below prefix; a key ending in '/' becomes a "
                                                "folder. A key whose path would leave dest is "
                                                "skipped with a WARNING. Returns None.");
    // Keys ending in .log, .tfstate or .backup are skipped. Each remaining key goes to
    // downloadBucketObj with prefix backups/<vpc_id>/.
    m.attr("downloadAllFiles") = make_function(
        kModule, "downloadAllFiles", {"s3_client", "s3_bucket", "vpc_id", "target_location"},
        qmk::s3::download_all_files, {},
        "Restores the backup backups/<vpc_id>/ of s3_bucket into target_location/<vpc_id>, "
        "leaving out log files and Terraform state. Returns None.");
    // The S3BackupCmd methods call uploadAllFiles, downloadAllFiles and uploadFile through the
    // module when they run.
    qmk::s3::add_backup_command(m);
}
