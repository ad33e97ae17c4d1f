// S3BackupCmd: the four values the transfers share, kept once, and the three
// transfers as methods without arguments.
#include "common.hpp"

#include <array>

namespace qmk::s3 {

namespace {

using interop::Args;

py::object init(const Args &a) {
    py::object self = a["self"];
    for (const char *name : {"s3_client", "backupdir", "s3_bucket", "relative_path"})
        py::setattr(self, name, a[name]);
    return py::none();
}

// A method that calls the module's function `function` with the named attributes,
// in that order, and returns None.
interop::Body delegate(const char *function, std::array<const char *, 4> attributes) {
    return [function, attributes](const Args &a) {
        py::object self = a["self"];
        py::tuple arguments(attributes.size());
        for (size_t i = 0; i < attributes.size(); ++i)
            arguments[i] = self.attr(attributes[i]);
        global(function)(*arguments);
        return py::none();
    };
}

} // namespace

void add_backup_command(py::module_ &module) {
    interop::ClassBuilder(module, "S3BackupCmd")
        .doc("A backup of one local folder in one bucket: upload, download or upload one file.")
        .method("__init__",
                {"self", "s3_client", "backupdir", "s3_bucket", {"relative_path", py::none()}},
                init, "Keeps the client, the local folder, the bucket and the relative path.")
        .method(
            "upload", {"self"},
            delegate("uploadAllFiles", {"s3_client", "backupdir", "relative_path", "s3_bucket"}),
            "uploadAllFiles of the folder tree backupdir/relative_path. Returns None.")
        .method(
            "download", {"self"},
            delegate("downloadAllFiles", {"s3_client", "s3_bucket", "relative_path", "backupdir"}),
            "downloadAllFiles of the backup named relative_path into backupdir. Returns None.")
        .method("uploadAFile", {"self"},
                delegate("uploadFile", {"s3_client", "backupdir", "relative_path", "s3_bucket"}),
                "uploadFile of the one file backupdir/relative_path. Returns None.")
        .build();
}

} // namespace qmk::s3
