// downloadBucketObj, downloadAllFiles and deleteFolder: the reading and deleting
// side, each built on listAllFiles.
#include "common.hpp"
#include "key_paths.hpp"

namespace qmk::s3 {

namespace {

// The characters of `key` from `start` to the end.
py::object tail(const py::handle &key, py::ssize_t start) {
    return key[py::slice(start, std::nullopt, std::nullopt)];
}

// True, after a warning, when the key's path below the prefix could lead out of
// `folder`; the key is then skipped. Keys come from the bucket: outside input.
bool refuse_unsafe_key(const py::handle &key, const py::handle &rest, const py::handle &folder) {
    if (!may_leave_folder(fs_bytes(rest)))
        return false;
    global.logger().attr("warning")(join_text(
        {py::str("  **Alert** skip "), key, py::str(": its path would not stay below "), folder}));
    return true;
}

} // namespace

py::object download_bucket_obj(const interop::Args &a) {
    py::object dest = a["dest"];
    py::object key = a["key"];
    const py::ssize_t cut = static_cast<py::ssize_t>(py::len(a["prefix"]));
    py::object filename = tail(key, cut);
    // Plain concatenation: a destination that is no text is refused here, before
    // anything is made on disk.
    py::object dfile = dest + py::str("/") + filename;
    if (refuse_unsafe_key(key, filename, dest))
        return py::none();

    const auto last_slash = key.attr("rfind")("/").cast<py::ssize_t>();
    py::object subfolder =
        last_slash > cut ? key[py::slice(cut, last_slash, std::nullopt)] : py::str("");
    make_missing_folder(join_text({dest, py::str("/"), subfolder}));
    // An object standing for a folder has become that folder; there is no file.
    if (names_a_folder(fs_bytes(filename)))
        return py::none();
    a["s3_client"].attr("download_file")(a["bucket"], key, dfile);
    return py::none();
}

py::object download_all_files(const interop::Args &a) {
    py::object log = global.logger();
    py::object bucket = a["s3_bucket"];
    if (bucket.equal(py::none())) {
        log.attr("warning")("  **Alert** failed to read S3 bucket name for download");
        return py::none();
    }
    py::object vpc_id = a["vpc_id"];
    py::str target_folder = join_text({a["target_location"], py::str("/"), vpc_id});
    log.attr("info")(join_text(
        {py::str("- Download S3 "), bucket, py::str("/"), vpc_id, py::str(" to "), target_folder}));
    py::str prefix = join_text({py::str("backups/"), vpc_id, py::str("/")});
    make_missing_folder(target_folder);

    py::object client = a["s3_client"];
    const py::ssize_t cut = static_cast<py::ssize_t>(py::len(prefix));
    for (py::handle item : global("listAllFiles")(client, bucket, prefix)) {
        py::object key = item[py::int_(0)];
        if (is_skipped_backup_key(fs_bytes(key)))
            continue;
        if (refuse_unsafe_key(key, tail(key, cut), target_folder))
            continue;
        log.attr("info")(join_text({py::str("  "), key}));
        if (dry_run_skips_transfers())
            continue;
        global("downloadBucketObj")(client, bucket, target_folder, prefix, key);
    }
    return py::none();
}

py::object delete_folder(const interop::Args &a) {
    py::object log = global.logger();
    py::object client = a["s3_client"];
    py::object bucket = a["s3_bucket"];
    for (py::handle item : global("listAllFiles")(client, bucket, a["folder_key"])) {
        py::object key = item[py::int_(0)];
        log.attr("info")(join_text({py::str("  "), key}));
        if (dry_run_skips_transfers())
            continue;
        client.attr("delete_object")(py::arg("Bucket") = bucket, py::arg("Key") = key);
    }
    return py::none();
}

} // namespace qmk::s3
