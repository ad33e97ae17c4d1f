/*
 * Helpers shared by the s3 operations. They read Globals.dry_run afresh on each call, join the
 * text forms of parts, create a missing local folder, and turn text into file-system bytes for the
 * pure key checks.
 */
#include "common.hpp"

namespace qmk::s3 {

namespace {

py::object dry_run() {
    return global("Globals").attr("dry_run");
}

} // namespace

bool dry_run_skips_transfers() {
    return py::bool_(dry_run());
}

// Only a value equal to False allows folders. With dry_run None, no folder is made, yet transfers
// still run because None is false.
bool dry_run_allows_folders() {
    return dry_run().equal(py::bool_(false));
}

py::str join_text(std::initializer_list<py::handle> parts) {
    py::list texts;
    for (const py::handle &part : parts)
        texts.append(py::str(part));
    return py::str("").attr("join")(texts);
}

void make_missing_folder(const py::handle &path) {
    py::object os = global("os");
    if (!py::bool_(os.attr("path").attr("exists")(path)) && dry_run_allows_folders())
        os.attr("makedirs")(path);
}

std::string fs_bytes(const py::handle &text) {
    return py::module_::import("os").attr("fsencode")(text).cast<std::string>();
}

} // namespace qmk::s3
