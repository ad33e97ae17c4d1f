// uploadAllFiles and uploadFile: local files to S3, keyed by their path below
// the base folder.
#include "common.hpp"

namespace qmk::s3 {

namespace {

// The steps both uploads begin with. Returns the local path, or nothing when the
// upload ends here (no client, or no bucket after the alert).
std::optional<py::str> start_upload(const interop::Args &a, const py::object &log) {
    if (a["s3_client"].equal(py::none()))
        return std::nullopt;
    py::str absolute_path = join_text({a["backupdir"], py::str("/"), a["relative_path"]});
    log.attr("info")(join_text({py::str("- Upload "), absolute_path, py::str(" to S3")}));
    if (a["s3_bucket"].equal(py::none())) {
        log.attr("info")("  **Alert** failed to read S3 bucket name for upload");
        return std::nullopt;
    }
    return absolute_path;
}

// Logs the file's detail line and, unless in a dry run, uploads it under its key.
void upload_one(const interop::Args &a, const py::object &log, const py::str &key_prefix,
                const py::object &path) {
    py::object key = global("comm").attr("remove_prefix")(path, key_prefix);
    py::object bucket = a["s3_bucket"];
    log.attr("info")(join_text({py::str("  "), path, py::str(" to "), bucket, py::str("/"), key}));
    if (dry_run_skips_transfers())
        return;
    a["s3_client"].attr("upload_file")(path, bucket, key);
}

py::str key_prefix_of(const interop::Args &a) {
    return join_text({a["backupdir"], py::str("/")});
}

} // namespace

py::object upload_file(const interop::Args &a) {
    py::object log = global.logger();
    std::optional<py::str> path = start_upload(a, log);
    if (path)
        upload_one(a, log, key_prefix_of(a), *path);
    return py::none();
}

py::object upload_all_files(const interop::Args &a) {
    py::object log = global.logger();
    std::optional<py::str> folder = start_upload(a, log);
    if (!folder)
        return py::none();
    const py::str key_prefix = key_prefix_of(a);
    const py::str slash("/");
    for (py::handle entry : global("walk")(*folder, py::arg("topdown") = true)) {
        py::tuple walked = py::reinterpret_borrow<py::tuple>(entry);
        py::object root = walked[0];
        py::object names = walked[2];
        for (py::handle name : names)
            upload_one(a, log, key_prefix, join_text({root, slash, name}));
    }
    return py::none();
}

} // namespace qmk::s3
