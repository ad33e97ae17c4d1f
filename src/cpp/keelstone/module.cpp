// Common: the logging set-up shared by the command-line tools and the S3 module.
#include "command_echo.hpp"
#include "interop/interop.hpp"

namespace py = pybind11;
using qmk::interop::Args;
using qmk::interop::Param;

namespace {

// The name under which module attributes are read. It is also passed to make_function with each
// created function's name.
constexpr const char *kModule = "quenmark_testlibs.bin.lib.keelstone";

// Reads this module's attributes on each call, so the logging, os and scrivane entries set in
// QMK_MODULE can be replaced on the module.
constexpr qmk::interop::ModuleGlobals global{kModule};

// hasattr that takes any failed read for absence, but still refuses a name that is no text.
bool has_attribute(const py::handle &obj, const py::handle &name) {
    // Mirrors the builtin hasattr's TypeError for a non-str name. py::hasattr then reports false
    // for any failed attribute read.
    if (!py::isinstance<py::str>(name))
        throw py::type_error("hasattr(): attribute name must be string");
    return py::hasattr(obj, name);
}

[[noreturn]] void already_defined(const char *where, const py::handle &name) {
    // Substitutes the name into the message, for example "TRACE already defined in logging
    // module".
    py::object text = py::str("{} already defined in " + std::string(where)).attr("format")(name);
    throw py::attribute_error(text.cast<std::string>());
}

const char *kAddLoggingLevelDoc = R"(
        Comprehensively adds a new logging level to the `logging` module and the
        currently configured logging class.

        `levelName` becomes an attribute of the `logging` module with the value
        `levelNum`. `methodName` becomes a convenience method for both `logging`
        itself and the class returned by `logging.getLoggerClass()` (usually just
        `logging.Logger`). If `methodName` is not specified, `levelName.lower()` is
        used.

        To avoid accidental clobberings of existing attributes, this method will
        raise an `AttributeError` if the level name is already an attribute of the
        `logging` module or if the method name is already present

        Example
        -------
        >>> addLoggingLevel('TRACE', logging.DEBUG - 5)
        >>> logging.getLogger(__name__).setLevel("TRACE")
        >>> logging.getLogger(__name__).trace('that worked')
        >>> logging.trace('so did this')
        >>> logging.TRACE
        5

        )";

py::object add_logging_level(const Args &a) {
    py::object level_name = a["levelName"];
    py::object level_num = a["levelNum"];
    py::object method_name = a["methodName"];
    // Both None and an empty string fall back to the lower-cased level name, so "TRACE" gives
    // "trace".
    if (!py::bool_(method_name))
        method_name = level_name.attr("lower")();

    py::object logging = global("logging");
    // All three clashes are checked before any attribute is set, so a refusal leaves logging
    // unchanged.
    if (has_attribute(logging, level_name))
        already_defined("logging module", level_name);
    if (has_attribute(logging, method_name))
        already_defined("logging module", method_name);
    if (has_attribute(logging.attr("getLoggerClass")(), method_name))
        already_defined("logger class", method_name);

    // Prefix of the qualified names given to the two created functions.
    const std::string locals = "Common.addLoggingLevel.<locals>.";
    py::object log_for_level = qmk::interop::make_function(
        kModule, "logForLevel", {"self", "message", Param::varargs("args"), Param::varkw("kwargs")},
        [level_num](const Args &call) {
            py::object self = call["self"];
            // The level is tested first, so a message below the logger's effective level is never
            // formatted. _log takes args as a tuple, not unpacked.
            if (py::bool_(self.attr("isEnabledFor")(level_num)))
                self.attr("_log")(level_num, call["message"], call["args"], **call["kwargs"]);
            return py::none();
        },
        locals + "logForLevel");
    py::object log_to_root = qmk::interop::make_function(
        kModule, "logToRoot", {"message", Param::varargs("args"), Param::varkw("kwargs")},
        [level_num](const Args &call) {
            // Goes through logging.log, so it reaches the root logger with the arguments unpacked.
            global("logging").attr("log")(level_num, call["message"], *call["args"],
                                          **call["kwargs"]);
            return py::none();
        },
        locals + "logToRoot");

    // Registering the name lets formatters print "TRACE" instead of "Level 5".
    logging.attr("addLevelName")(level_num, level_name);
    py::setattr(logging, level_name, level_num);
    // Installed on whatever logger class is current, so loggers of that class gain the method.
    py::setattr(logging.attr("getLoggerClass")(), method_name, log_for_level);
    py::setattr(logging, method_name, log_to_root);
    return py::none();
}

py::object init_log_location(const Args &a) {
    py::object logging = global("logging");
    // With the standard INFO of 20, DETAIL is 15.
    const long detail = logging.attr("INFO").cast<long>() - 5;
    // Goes through cls, so the clash checks apply; a second call fails because DETAIL already
    // exists.
    a["cls"].attr("addLoggingLevel")("DETAIL", detail);

    // Kept as the interpreter's text, so that a folder name holding bytes that are not
    // UTF-8 (surrogate escapes) reaches the os module as given.
    py::object folder = qmk::interop::concat(
        py::module_::import("builtins").attr("format")(a["log_output_path"], ""), py::str("/log"));
    // The existence check means makedirs is only called for a missing folder.
    if (!py::bool_(global("path").attr("exists")(folder)))
        global("makedirs")(folder);
    // A log_output_path of "/backup" gives "/backup/log/quenmark_testlibs.log".
    py::object log_file = qmk::interop::concat(folder, py::str("/quenmark_testlibs.log"));

    // The handlers are changed inside this dict itself, so the new file name and levels stay in
    // scrivane's config after this call.
    py::object config = global("scrivane").attr("logging_config");
    py::object handlers = config["handlers"];
    handlers["logConsoleHandler"]["filename"] = log_file;
    handlers["logConsoleHandler"]["level"] = logging.attr("DETAIL");
    handlers["consoleHandler"]["level"] = logging.attr("DETAIL");
    // logging.config is available because QMK_MODULE imports it.
    logging.attr("config").attr("dictConfig")(config);
    return py::none();
}

py::object log_command_options(const Args &a) {
    py::object log = global.logger();
    // A non-str command is refused. Encoding with os.fsencode turns surrogate escapes back into
    // their bytes before masking, and the result is decoded again with backslash escapes.
    const py::str masked = qmk::interop::readable_text_of(qmk::keelstone::mask_password_options(
        qmk::interop::os_bytes_argument(a["command"], "command")));
    const py::str empty, rule(qmk::keelstone::kEchoRule);
    // Seven INFO records: blank, rule, blank, command, blank, rule, blank.
    for (const py::str &line : {empty, rule, empty, masked, empty, rule, empty})
        log.attr("info")(line);
    return py::none();
}

py::object remove_prefix(const Args &a) {
    py::object text = a["text"];
    py::object prefix = a["prefix"];
    if (py::bool_(text.attr("startswith")(prefix))) {
        py::object rest =
            py::module_::import("builtins").attr("slice")(py::len(prefix), py::none());
        return text[rest];
    }
    return text;
}

} // namespace

QMK_MODULE(keelstone, m) {
    m.doc() = "Common: the logging set-up shared by the command-line tools and the S3 module.";
    // These module attributes are what global() reads at call time.
    m.attr("logging") = py::module_::import("logging");
    // Imported so that the logging.config attribute used by initLogLocation exists.
    py::module_::import("logging.config");
    py::object os = py::module_::import("os");
    m.attr("makedirs") = os.attr("makedirs");
    m.attr("path") = os.attr("path");
    m.attr("scrivane") = py::module_::import("quenmark_testlibs.bin.core.scrivane");
    qmk::interop::ClassBuilder(m, "Common")
        .classmethod("addLoggingLevel",
                     {"cls", "levelName", "levelNum", {"methodName", py::none()}},
                     add_logging_level, std::string(kAddLoggingLevelDoc))
        .classmethod("initLogLocation", {"cls", "log_output_path"}, init_log_location,
                     "Adds the DETAIL level (INFO - 5) and applies scrivane.logging_config with "
                     "its log file at log_output_path/log/quenmark_testlibs.log (the folder is "
                     "made when missing). Works once per process; a second call raises "
                     "AttributeError. Returns None.")
        .classmethod("logCommandOptions", {"cls", "command"}, log_command_options,
                     "Logs the command line between two rules of '#' at INFO, with the value of "
                     "every password option replaced by ******** (the word after each one, a "
                     "repeated option word included). Bytes that are not UTF-8 (surrogate "
                     "escapes) are shown as \\xff escapes. Returns None.")
        .classmethod("remove_prefix", {"cls", "text", "prefix"}, remove_prefix,
                     "text without prefix when it starts with it, else text unchanged.")
        .build();
}
