// SSHCmd probes: ping, sweep_ping, nping, nping_customized, ping_private_ip_of_instance.
#include "probes.hpp"
#include "commands.hpp"
#include "tessaline.hpp"

#include <cstdlib>

namespace qmk::tessaline {

namespace {

// The command goes straight to the paramiko client's exec_command and not through send_command;
// exec_command returns (stdin, stdout, stderr), so index 1 is stdout, and readlines waits until
// the command closes it. Error output is not read.
py::list exec_lines(const py::object &self, const std::string &cmd) {
    py::tuple streams = self.attr("ssh_client").attr("exec_command")(cmd);
    return streams[1].attr("readlines")();
}

// n is the number of the attempt as the callers count it, starting at 1, so the first run logs
// "for 1 time".
void debug_attempt(const py::object &logger, const char *what, long long n,
                   const std::string &cmd) {
    logger.attr("debug")("exec " + std::string(what) + " cmd for " + std::to_string(n) +
                         " time: " + cmd);
}

} // namespace

std::optional<std::string> checked_ping_command(const py::object &logger, const Args &a,
                                                const char *target_param) {
    // All four values are checked before any test, so every bad value gets its own ERROR line and
    // not only the first.
    PingSettings s;
    auto target = interop::checked_address(logger, target_param, a[target_param]);
    auto size = checked_number(logger, "size", a["size"]);
    auto count = checked_number(logger, "count", a["count"]);
    auto interval = checked_number(logger, "interval", a["interval"]);
    // wait is checked only when it is truthy, so a wait of 0 or None leaves s.wait unset and the
    // command gets no -W.
    py::object wait = a["wait"];
    if (!target || !size || !count || !interval)
        return std::nullopt;
    if (truth(wait)) {
        auto wait_text = checked_number(logger, "wait", wait);
        if (!wait_text)
            return std::nullopt;
        // Keeps the text before the first '.', so a wait of 2.5 becomes "2"; with no '.' find
        // gives npos and substr keeps the whole text, so "3" stays "3".
        s.wait = wait_text->substr(0, wait_text->find('.'));
    }
    s.target = *target;
    s.size = *size;
    s.count = *count;
    s.interval = *interval;
    // The interval text has already passed checked_number, so strtod reads it as a number: "0.1"
    // gives 0.1, below 0.2, so fast is set; "0.2" is not below and leaves it unset.
    s.fast = std::strtod(interval->c_str(), nullptr) < 0.2;
    // equal uses Python ==, so a DF of 0 or False selects dont_fragment, while 1, True or any
    // other value leaves it off.
    s.dont_fragment = a["DF"].equal(py::int_(0));
    return ping_command(s);
}

std::optional<std::string> checked_nping_command(const py::object &logger, const Args &a) {
    // As with ping, all four values are checked before the test so each refused value is logged.
    auto count = checked_number(logger, "count", a["count"]);
    auto mode = checked_nping_mode(logger, a["protocol"]);
    auto port = checked_number(logger, "port", a["port"]);
    auto target = interop::checked_address(logger, "target_ip", a["target_ip"]);
    if (!count || !mode || !port || !target)
        return std::nullopt;
    return nping_command(*count, *mode, *port, *target);
}

MethodDef probe_ping() {
    return {"ping",
            params_of(params_of({"self", "ip"}, ping_setting_params()),
                      {{"retry", 3}, {"loss_rate", 0}}),
            "Pings ip from the host (size bytes, count packets, interval seconds apart; "
            "interval below 0.2 runs as root; wait: -W seconds; DF=0: -M dont), up to retry "
            "runs. Returns True as soon as a run's loss figure is below loss_rate or 0, else "
            "False. A refused value gives False after an ERROR line.",
            [](const Args &a) {
                py::object self = a["self"];
                py::object logger = self.attr("logger");
                // Here the target parameter is "ip"; a refused value gives False before any retry
                // loop starts.
                auto cmd = checked_ping_command(logger, a, "ip");
                if (!cmd)
                    return py::bool_(false);
                // A retry of 0 or below runs nothing and the probe returns False.
                const long long retry = count_of(a["retry"]);
                for (long long n = 1; n <= retry; ++n) {
                    debug_attempt(logger, "ping", n, *cmd);
                    // A newline is added to the command text before it is sent through
                    // exec_command.
                    py::list lines = exec_lines(self, *cmd + "\n");
                    logger.attr("debug")(concat(py::str("ping output is:\n"), joined(lines)));
                    // The first line that carries a loss figure decides the run: a passing figure
                    // returns True at once, a failing one breaks off to the next retry, and lines
                    // without a figure are skipped. A run whose lines hold no figure at all also
                    // counts as a failure.
                    for (auto line : lines) {
                        py::object figure = loss_figure(kPingLossPattern, line);
                        if (figure.is_none())
                            continue;
                        if (loss_passes(figure, a["loss_rate"]))
                            return py::bool_(true);
                        break;
                    }
                }
                return py::bool_(false);
            }};
}

MethodDef probe_sweep_ping() {
    return {"sweep_ping",
            {"self",
             "ip",
             {"min", 36},
             {"max", 18024},
             {"step", 100},
             {"count", 10},
             {"retry", 2},
             {"DF", 0},
             {"cont_when_fail", false}},
            "Pings ip with every size of range(min, max, step), count packets 0.01 s apart, DF "
            "as given, each size up to retry times. Returns the list of sizes that failed (each "
            "logged at ERROR); stops at the first failure unless cont_when_fail.",
            [](const Args &a) -> py::object {
                py::object self = a["self"];
                py::object logger = self.attr("logger");
                py::list failed;
                // builtins.range has Python's end rule: with min 36, max 18024 and step 100 the
                // sizes are 36, 136, … up to 17936, which is 180 sizes, and 18024 itself is never
                // tried.
                py::object sizes =
                    py::module_::import("builtins").attr("range")(a["min"], a["max"], a["step"]);
                const long long retry = count_of(a["retry"]);
                for (auto size : sizes) {
                    bool passed = false;
                    // Each size is tried through self.ping with no retry argument, so ping's own
                    // default of 3 runs applies on top: with retry 2 a size can take up to 6 ping
                    // runs. Going through the attribute also uses any override of ping on the
                    // object.
                    for (long long n = 0; n < retry && !passed; ++n)
                        passed = truth(
                            self.attr("ping")(a["ip"], size, a["count"], py::arg("interval") = 0.01,
                                              py::arg("DF") = a["DF"], py::arg("wait") = 2));
                    if (passed)
                        continue;
                    // The size is put into the text with Python's % operator through __mod__.
                    logger.attr("error")(py::str("ping failed for size %d").attr("__mod__")(size));
                    failed.append(size);
                    // Without cont_when_fail the returned list holds only the first failed size,
                    // and the summary ERROR line after the loop is never logged.
                    if (!truth(a["cont_when_fail"]))
                        return failed;
                }
                // The summary is logged only when there were failures and the loop ran to its end,
                // which needs cont_when_fail.
                if (!failed.empty())
                    logger.attr("error")(py::str("ping failed sizes: %s")
                                             .attr("__mod__")(py::make_tuple(py::str(failed))));
                return failed;
            }};
}

MethodDef probe_nping() {
    return {"nping",
            {"self", "target_ip", "protocol", "port", {"count", 5}, {"retry", 3}, {"loss_rate", 0}},
            "Probes port of target_ip with sudo nping --PROTOCOL (count probes), up to retry "
            "runs. Returns True as soon as the lost share is below loss_rate or 0, else False. "
            "A refused value gives False after an ERROR line.",
            [](const Args &a) {
                py::object self = a["self"];
                py::object logger = self.attr("logger");
                auto checked = checked_nping_command(logger, a);
                if (!checked)
                    return py::bool_(false);
                const std::string &cmd = *checked;
                const long long retry = count_of(a["retry"]);
                for (long long n = 1; n <= retry; ++n) {
                    debug_attempt(logger, "nping", n, cmd);
                    // Unlike ping, the nping run goes through send_command, and its answer is
                    // turned into a list of lines before it is judged.
                    py::list lines = lines_of(self.attr("send_command")(cmd));
                    logger.attr("info")(concat(py::str(" output of the nping:\n"), joined(lines)));
                    // A run with fewer than two lines cannot be judged and counts as a failed
                    // attempt; the loop moves on to the next retry.
                    if (lines.size() < 2)
                        continue;
                    // Only the second-last line is searched for the lost share; a line that does
                    // not match gives None and the run fails.
                    py::object figure = loss_figure(kNpingLossPattern, lines[lines.size() - 2]);
                    if (!figure.is_none() && loss_passes(figure, a["loss_rate"]))
                        return py::bool_(true);
                }
                return py::bool_(false);
            }};
}

MethodDef probe_nping_customized() {
    return {"nping_customized",
            {"self",
             "src_vpc",
             "protocol",
             "target_ip",
             "port_number",
             "port",
             {"count", 5},
             {"loss_rate", 0},
             {"high_rate", 100},
             {"retry", 3}},
            "Runs sudo nping --PROTOCOL target_ip -g port_number -p port -c count on the machine "
            "src_vpc (through its send_command), up to retry runs. Returns True as soon as the "
            "lost share lies between loss_rate and high_rate, else False. A refused value gives "
            "False after an ERROR line.",
            [](const Args &a) {
                py::object self = a["self"];
                py::object logger = self.attr("logger");
                // All five values are checked before the test, so each one that is refused logs
                // its own ERROR line.
                auto mode = checked_nping_mode(logger, a["protocol"]);
                auto target = interop::checked_address(logger, "target_ip", a["target_ip"]);
                auto source_port = checked_number(logger, "port_number", a["port_number"]);
                auto port = checked_number(logger, "port", a["port"]);
                auto count = checked_number(logger, "count", a["count"]);
                if (!mode || !target || !source_port || !port || !count)
                    return py::bool_(false);
                const std::string cmd =
                    nping_customized_command(*mode, *target, *source_port, *port, *count);
                const long long retry = count_of(a["retry"]);
                for (long long n = 1; n <= retry; ++n) {
                    debug_attempt(logger, "nping", n, cmd);
                    // The command is sent through src_vpc's own send_command, so it runs on that
                    // machine; self only supplies the logger for these lines.
                    py::object text = a["src_vpc"].attr("send_command")(cmd);
                    logger.attr("info")(concat(py::str(" output of the nping:\n"), joined(text)));
                    // The pattern is applied to the whole answer and not to a single line; a run
                    // with no figure simply moves on to the next retry.
                    py::object figure = loss_figure(kNpingLossPattern, text);
                    if (figure.is_none())
                        continue;
                    // Both ends of the range are included and compared with Python's <=: with
                    // loss_rate 0 and high_rate 100, any figure from 0 to 100 passes.
                    if (a["loss_rate"] <= figure && figure <= a["high_rate"])
                        return py::bool_(true);
                }
                return py::bool_(false);
            }};
}

MethodDef probe_ping_private_ip_of_instance() {
    return {"ping_private_ip_of_instance",
            {"self", "private_ip", {"retry", 10}},
            "Pings private_ip ten times from the host, up to retry rounds 5 s apart, until a "
            "round loses less than 20 %. Returns True or False and logs the verdict (a failure "
            "at ERROR).",
            [](const Args &a) {
                py::object self = a["self"];
                py::object logger = self.attr("logger");
                auto target = interop::checked_address(logger, "private_ip", a["private_ip"]);
                if (!target)
                    return py::bool_(false);
                // The command is built once, and the same text is sent in every round.
                const std::string cmd = simple_ping_command(*target);
                bool passed = false;
                const long long retry = count_of(a["retry"]);
                // The loop stops once a round has passed, but the 5 s pause comes after every
                // round, the passing one included: with retry 10 and no pass, the probe runs ten
                // rounds and sleeps 50 s in all.
                for (long long n = 0; n < retry && !passed; ++n) {
                    // Every line of a round is logged and searched, and the search goes on even
                    // after a passing figure has been found.
                    for (auto line : exec_lines(self, cmd)) {
                        logger.attr("debug")(line);
                        py::object figure = loss_figure(kPingLossPattern, line);
                        // The comparison is strict, so a round that loses exactly 20 % does not
                        // pass.
                        if (!figure.is_none() && figure < py::int_(20))
                            passed = true;
                    }
                    interop::sleep(5);
                }
                py::object text = py::str("Pings to instance {} {}")
                                      .format(a["private_ip"], passed ? "passed" : "failed");
                // The logger method is chosen by name: info for a pass, error for a failure.
                logger.attr(passed ? "info" : "error")(text);
                return py::bool_(passed);
            }};
}

} // namespace qmk::tessaline
