/*
 * Shared helpers for the launchery command: a Log bound to the package logger, conversions and
 * comparisons over the parsed options, and the tag specification lists for created resources. The
 * file helpers close what they open, including when a read or write fails. write_owner_only
 * creates key files with mode 0600. It refuses a symbolic link twice: by an islink check before
 * opening and through O_NOFOLLOW at open time. In either case it ends the process with status 1
 * after logging an ERROR line.
 */
#include "common.hpp"

namespace qmk::launchery {

// The logger is looked up once, when the Log is constructed, and reused for every line.
Log::Log() : logger_(interop::logger(support::kPackageLogger)) {}

void Log::info(const std::string &line) const {
    logger_.attr("info")(line);
}

void Log::info(const py::handle &value) const {
    logger_.attr("info")(value);
}

void Log::error(const std::string &line) const {
    logger_.attr("error")(line);
}

std::string join(std::initializer_list<py::handle> parts) {
    std::string joined;
    for (const py::handle &part : parts)
        joined += text_of(part);
    return joined;
}

bool equals(const py::object &a, const py::object &b) {
    // Uses Python ==, so True equals 1 and mixed numeric types compare by value.
    return a.equal(b);
}

bool dry_run_equals_true(const py::handle &args) {
    return equals(args.attr("dry_run"), py::bool_(true));
}

bool given(const py::handle &args, const char *name) {
    // argparse leaves an omitted option as None, so an empty string still counts as given.
    return !args.attr(name).is_none();
}

py::list tag_specifications(const char *resource_type, const std::string &name,
                            const py::handle &args, bool add_user_tags) {
    py::dict name_tag;
    // The Name tag is always the first tag of the list.
    name_tag["Key"] = "Name";
    name_tag["Value"] = name;
    py::list tags;
    tags.append(name_tag);
    if (add_user_tags)
        call("populateTags", tags, args.attr("tag_resource"));
    py::dict tag_specification;
    tag_specification["ResourceType"] = resource_type;
    tag_specification["Tags"] = tags;
    py::list specifications;
    specifications.append(tag_specification);
    return specifications;
}

py::list tags_of(const py::list &specifications) {
    // Returns the Tags list inside the first specification, so changes made through the result
    // show up in the specifications.
    return specifications[0]["Tags"];
}

py::list text_list(std::initializer_list<std::string> texts) {
    py::list list;
    for (const auto &t : texts)
        list.append(t);
    return list;
}

namespace {

void write_and_close(const py::object &file, std::initializer_list<py::handle> parts) {
    try {
        for (const py::handle &part : parts)
            file.attr("write")(part);
    } catch (py::error_already_set &) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

py::object open_file(const py::handle &path, const char *mode) {
    return py::module_::import("builtins").attr("open")(path, mode);
}

} // namespace

py::object read_text_file(const py::handle &path) {
    py::object file = open_file(path, "r");
    try {
        // A failed read reaches the catch below, which closes the file before re-raising.
        py::object content = file.attr("read")();
        file.attr("close")();
        return content;
    } catch (py::error_already_set &) {
        file.attr("close")();
        throw;
    }
}

namespace {

[[noreturn]] void refuse_key_file(const py::handle &path) {
    Log().error(
        join({py::str(kError + "refused key file "), path, py::str(": it is a symbolic link")}));
    interop::exit(1);
}

} // namespace

void refuse_linked_key_file(const py::handle &path) {
    // islink does not follow the link, so a link pointing to a missing target is refused too.
    if (interop::truth(global("os").attr("path").attr("islink")(path)))
        refuse_key_file(path);
}

void write_owner_only(const py::handle &path, std::initializer_list<py::handle> parts) {
    py::object os = py::module_::import("os");
    // Octal 0600: read and write for the owner only.
    const int owner_only = 0600;
    refuse_linked_key_file(path);
    py::object fd;
    try {
        // O_TRUNC empties an existing key file. O_NOFOLLOW makes the open fail with ELOOP when the
        // final path component is a link.
        fd = os.attr("open")(path,
                             os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_TRUNC") |
                                 os.attr("O_NOFOLLOW"),
                             owner_only);
    } catch (py::error_already_set &e) {
        // A link made after the check above.
        if (e.matches(PyExc_OSError) &&
            equals(e.value().attr("errno"), py::module_::import("errno").attr("ELOOP")))
            refuse_key_file(path);
        throw;
    }
    try {
        // The mode given to open only applies when the file is created, and then after the umask,
        // so an existing file gets its permissions set here.
        os.attr("fchmod")(fd, owner_only);
    } catch (py::error_already_set &) {
        // No file object owns the descriptor yet, so it is closed explicitly before re-raising.
        os.attr("close")(fd);
        throw;
    }
    // fdopen wraps the descriptor, and write_and_close closes it through that file object.
    write_and_close(os.attr("fdopen")(fd, "w"), parts);
}

} // namespace qmk::launchery
