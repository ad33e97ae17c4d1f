// E2ETest: ping matrices between sets of test machines, with their result tables.
#include "e2e.hpp"

#include <string>
#include <vector>

namespace qmk::tessaline::e2e {

namespace {

// Copies the items into a vector of owned references, so a one-shot iterable such as a generator
// is walked once and can then be indexed and reused.
std::vector<py::object> items_of(const py::handle &iterable) {
    std::vector<py::object> items;
    for (auto item : iterable) {
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    return items;
}

// "src ec2: DESCR(PUBLIC, PRIVATE)" and its "dst ec2: " counterpart.
std::string machine_line(const char *role, const py::handle &machine) {
    return std::string(role) + text_of(machine.attr("descr")) + "(" +
           text_of(machine.attr("public_ip")) + ", " + text_of(machine.attr("private_ip")) + ")";
}

// Pings `target` from `source` and logs the verdict of the pair.
bool probe(const Log &log, const py::handle &source, const py::object &target,
           const py::kwargs &settings) {
    // The settings are passed as keyword arguments to the machine's ping.
    const bool passed = truth(source.attr("ping")(target, **settings));
    const std::string line = "ping from " + text_of(source.attr("private_ip")) + " to " +
                             text_of(target) + (passed ? " passed" : " failed");
    if (passed) {
        log.info(line);
    } else {
        log.error(line);
    }
    return passed;
}

// Builds a fresh kwargs object on each call, so callers may add keys, as full mesh adds interval,
// without affecting other matrices.
py::kwargs ping_settings(int retry) {
    py::kwargs settings;
    settings["count"] = 5;
    settings["retry"] = retry;
    settings["size"] = 512;
    settings["loss_rate"] = 41;
    return settings;
}

// Only the exact text "descr" turns on descriptive labels.
bool describes(const py::object &report_method) {
    return report_method.equal(py::str("descr"));
}

// The row label: the description when the table describes and there is one, else the
// private address.
std::string row_label(const py::handle &source, bool described) {
    py::object descr = source.attr("descr");
    // An empty or None description falls back to the private address even in a described table.
    if (described && truth(descr)) {
        return text_of(descr);
    }
    return text_of(source.attr("private_ip"));
}

std::vector<std::string> attribute_cells(const std::vector<py::object> &machines,
                                         const char *attribute) {
    std::vector<std::string> cells;
    for (const auto &machine : machines) {
        cells.push_back(text_of(machine.attr(attribute)));
    }
    return cells;
}

// The verdicts of a matrix, by (source, destination) as the interpreter compares them.
class Verdicts {
  public:
    void record(const py::handle &source, const py::handle &destination, bool passed) {
        table_[py::make_tuple(source, destination)] = py::str(std::string(verdict_text(passed)));
    }
    // Looks up a pair that must have been recorded; an unrecorded pair raises KeyError, which is
    // why the machine table never looks up a machine paired with itself.
    std::string of(const py::handle &source, const py::handle &destination) const {
        return text_of(table_[py::make_tuple(source, destination)]);
    }

  private:
    py::dict table_;
};

void log_lines(const Log &log, const std::vector<std::string> &lines) {
    for (const auto &line : lines) {
        log.info(line);
    }
}

// test_e2e_ping and full_mesh_e2e_ping: the table of machines against machines.
void log_machine_table(const Log &log, const TableLayout &layout,
                       const std::vector<py::object> &sources,
                       const std::vector<py::object> &destinations, const Verdicts &verdicts,
                       bool described) {
    // The column count is the number of destinations.
    ResultTable table{layout, destinations.size()};
    // The description row comes before the address row, and only in a described table.
    if (described) {
        table.header_lines.push_back(attribute_cells(destinations, "descr"));
    }
    table.header_lines.push_back(attribute_cells(destinations, "private_ip"));
    for (const auto &source : sources) {
        ResultTable::Row row{row_label(source, described), {}};
        for (const auto &destination : destinations) {
            // The test is Python identity, not equality. A machine object that appears in both
            // src_vpc and dst_vpc is shown as kSameMachine although it was pinged and recorded.
            row.cells.push_back(source.is(destination) ? std::string(kSameMachine)
                                                       : verdicts.of(source, destination));
        }
        table.rows.push_back(std::move(row));
    }
    log.info("E2E Ping Test Done!! Print final report:\n");
    log_lines(log, result_table_lines(table));
}

py::object finish_machine_matrix(const Log &log, bool all_passed) {
    log.info("");
    log.info("E2E Ping Test Done. Test results: %s", std::string(overall_text(all_passed)));
    return py::bool_(all_passed);
}

// A matrix of machines: every source pings the private address of every destination
// (not the one at its own position when `skip_same_position`); then the table and the
// verdict.
py::object machine_matrix(const Args &a, const std::vector<py::object> &sources,
                          const std::vector<py::object> &destinations, bool skip_same_position,
                          const py::kwargs &settings, const TableLayout &layout) {
    const Log log(a["self"]);
    Verdicts verdicts;
    bool all_passed = true;
    // Every pair is probed in turn, so the run takes sources × destinations pings.
    for (std::size_t i = 0; i < sources.size(); ++i) {
        for (std::size_t j = 0; j < destinations.size(); ++j) {
            if (skip_same_position && i == j)
                continue;
            log.info(machine_line("src ec2: ", sources[i]));
            log.info(machine_line("dst ec2: ", destinations[j]));
            const bool passed =
                probe(log, sources[i], destinations[j].attr("private_ip"), settings);
            verdicts.record(sources[i], destinations[j], passed);
            // A failure does not stop the loop; every remaining pair is still probed and tabled.
            all_passed = all_passed && passed;
        }
    }
    // In full mesh a machine listed twice is pinged at the other position yet labelled
    // kSameMachine, because the label goes by identity.
    log_machine_table(log, layout, sources, destinations, verdicts, describes(a["report_method"]));
    return finish_machine_matrix(log, all_passed);
}

// Nothing is skipped, so a machine in both lists pings its own private address.
py::object run_test_e2e_ping(const Args &a) {
    return machine_matrix(a, items_of(a["src_vpc"]), items_of(a["dst_vpc"]), false,
                          ping_settings(2), kMatrixLayout);
}

// Sources and destinations are the same list, so skipping equal positions leaves out each machine
// pinging itself.
py::object run_full_mesh_e2e_ping(const Args &a) {
    const auto machines = items_of(a["test_ec2_list"]);
    py::kwargs settings = ping_settings(2);
    settings["interval"] = 0.1;
    return machine_matrix(a, machines, machines, true, settings, kFullMeshLayout);
}

py::object run_test_ec2_ping_ip_list(const Args &a) {
    const Log log(a["self"]);
    const auto sources = items_of(a["src_vpc"]);
    const auto addresses = items_of(a["dst_ip_list"]);
    // Evaluated once; the Python truth of the argument decides the expected outcome for every
    // probe.
    const bool block_expected = truth(a["ping_block_expected"]);
    const bool described = describes(a["report_method"]);

    Verdicts verdicts;
    // Every probe counts, also one whose pair is probed again later.
    bool as_expected = true;
    for (const auto &source : sources) {
        for (const auto &address : addresses) {
            log.info(machine_line("src ec2: ", source));
            log.info("dst ip: %s", address);
            // Two retries when blocking is expected, five otherwise. A blocked pair fails after
            // its last retry, so fewer retries shorten the run.
            const bool passed = probe(log, source, address, ping_settings(block_expected ? 2 : 5));
            verdicts.record(source, address, passed);
            // A probe matches when its result differs from block_expected. For example,
            // block_expected true and passed false gives true, and one mismatch keeps the overall
            // verdict false.
            as_expected = as_expected && passed != block_expected;
        }
    }

    ResultTable table{kAddressListLayout, addresses.size()};
    // Only this table gets a closing separator.
    table.closing_separator = true;
    // Without description mode there is no header line at all; the columns are then unlabelled.
    if (described) {
        std::vector<std::string> header;
        for (const auto &address : addresses) {
            header.push_back(text_of(address));
        }
        table.header_lines.push_back(std::move(header));
    }
    for (const auto &source : sources) {
        ResultTable::Row row{row_label(source, described), {}};
        for (const auto &address : addresses) {
            row.cells.push_back(verdicts.of(source, address));
        }
        table.rows.push_back(std::move(row));
    }
    log.info("EC2 Ping Test Done!! Print final report:\n");
    log_lines(log, result_table_lines(table));
    // The expectation line is logged before the overall verdict, so the verdict reads against it.
    log.info(block_expected ? "EC2 Ping Test Done. Traffic expected to be all blocked"
                            : "EC2 Ping Test Done. Traffic expected to all pass");
    log.info("Overall Result: ** %s\n", std::string(overall_text(as_expected)));
    return py::bool_(as_expected);
}

} // namespace

MethodDef test_e2e_ping() {
    return {"test_e2e_ping",
            {"self", "src_vpc", "dst_vpc", {"report_method", "descr"}},
            "Pings the private address of every machine of dst_vpc from every machine of "
            "src_vpc (5 packets of 512 bytes, 2 tries, loss below 41 %). Logs each pair (a "
            "failure at ERROR), then a result table (rows and columns labelled by description "
            "when report_method is \"descr\", else by private address) and the verdict. Returns "
            "True when every pair passed.",
            run_test_e2e_ping};
}

MethodDef test_ec2_ping_ip_list() {
    return {"test_ec2_ping_ip_list",
            {"self",
             "src_vpc",
             "dst_ip_list",
             {"ping_block_expected", false},
             {"report_method", "descr"}},
            "Pings every address of dst_ip_list from every machine of src_vpc. Returns True "
            "when every probe passed, or with ping_block_expected when every probe failed. Logs "
            "each probe, a result table and the verdict.",
            run_test_ec2_ping_ip_list};
}

MethodDef full_mesh_e2e_ping() {
    return {"full_mesh_e2e_ping",
            {"self", "test_ec2_list", {"report_method", "descr"}},
            "Pings between every ordered pair of different machines of test_ec2_list (0.1 s "
            "between packets). Logs each pair, a result table (\"NA\" where a machine meets "
            "itself) and the verdict. Returns True when every pair passed.",
            run_full_mesh_e2e_ping};
}

} // namespace qmk::tessaline::e2e
