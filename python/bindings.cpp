// The extension module orv._orv: the engine's calls, with the Python lock released while the
// kernel works, and the collected output items as plain Python objects (dicts, lists, NumPy
// arrays) that orv/__init__.py makes into Result objects.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "kernel/core/constants.h"
#include "kernel/output/table_printer.h"
#include "measures/group_state.h"
#include "python/engine.h"

namespace py = pybind11;

namespace orv::python {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double valueOrNaN(double value) { return value == kernel::kMissingCode ? kNaN : value; }

py::object numberOrNone(double value) {
    if (value == kernel::kMissingCode || std::isnan(value)) return py::none();
    return py::float_(value);
}

py::dict messageObject(const kernel::MessageItem& m) {
    py::dict d;
    switch (m.kind) {
        case kernel::MessageKind::Error: d["type"] = "error"; break;
        case kernel::MessageKind::Warning: d["type"] = "warning"; break;
        case kernel::MessageKind::Note: d["type"] = "note"; break;
        case kernel::MessageKind::Message: d["type"] = "message"; break;
    }
    d["catalog"] = m.catalog;
    d["number"] = m.number;
    d["text"] = m.text;
    d["integer"] = m.integer ? py::object(py::int_(*m.integer)) : py::object(py::none());
    py::list doubles;
    for (const double x : m.doubles) doubles.append(numberOrNone(x));
    d["doubles"] = doubles;
    return d;
}

// The shown elements in a rows x columns array, NaN where a row shows fewer elements than
// there are columns (the upper part of a triangle) or a value is missing.
py::dict matrixObject(const kernel::MatrixItem& m) {
    const auto rows = static_cast<py::ssize_t>(m.rowLabels.size());
    const auto columns = static_cast<py::ssize_t>(m.columnLabels.size());
    py::array_t<double> values({rows, columns});
    auto cell = values.mutable_unchecked<2>();
    bool triangle = false;
    for (py::ssize_t r = 0; r < rows; ++r) {
        const std::vector<double>* shown =
            r < static_cast<py::ssize_t>(m.values.size()) ? &m.values[r] : nullptr;
        const auto count = shown ? static_cast<py::ssize_t>(shown->size()) : 0;
        if (count < columns) triangle = true;
        for (py::ssize_t c = 0; c < columns; ++c)
            cell(r, c) = c < count ? valueOrNaN((*shown)[c]) : kNaN;
    }
    py::dict d;
    d["type"] = "matrix";
    d["title"] = m.title;
    d["rows"] = m.rowLabels;
    d["columns"] = m.columnLabels;
    d["values"] = values;
    d["triangle"] = triangle;
    d["statistic"] = m.statistic.empty() ? py::object(py::none()) : py::object(py::str(m.statistic));
    d["n"] = m.caseCount ? py::object(py::int_(*m.caseCount)) : py::object(py::none());
    return d;
}

py::object cellObject(const kernel::TableCell* cell) {
    if (!cell) return py::none();
    switch (cell->kind) {
        case kernel::CellKind::Double: return numberOrNone(cell->number);
        case kernel::CellKind::Integer: return py::int_(cell->integer);
        case kernel::CellKind::Text: break;
    }
    std::string_view text = cell->text;
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return py::str(std::string(text));
}

py::dict tableObject(const kernel::TableItem& t) {
    py::list rows, heading;
    const kernel::TableItem shaped = kernel::headingsPerColumn(t);
    for (const auto& cells : kernel::tableGrid(shaped)) {
        py::list row;
        bool isHeading = !cells.empty();
        for (const kernel::TableCell* cell : cells) {
            row.append(cellObject(cell));
            if (cell && !cell->heading) isHeading = false;
        }
        rows.append(row);
        heading.append(isHeading);
    }
    py::dict d;
    d["type"] = "table";
    d["rows"] = rows;
    d["heading"] = heading;
    return d;
}

py::dict groupObject(const kernel::GroupItem& g) {
    py::dict values;
    for (const kernel::GroupValue& v : g.values) {
        if (v.missing)
            values[py::str(v.name)] = py::none();
        else if (v.numeric)
            values[py::str(v.name)] = py::float_(v.number);
        else
            values[py::str(v.name)] = py::str(v.text);
    }
    py::dict d;
    d["type"] = "group";
    d["text"] = g.text;
    d["values"] = values;
    return d;
}

py::object itemObject(const kernel::OutputItem& item) {
    if (const auto* m = std::get_if<kernel::MessageItem>(&item)) return messageObject(*m);
    if (const auto* m = std::get_if<kernel::MatrixItem>(&item)) return matrixObject(*m);
    if (const auto* t = std::get_if<kernel::TableItem>(&item)) return tableObject(*t);
    if (const auto* g = std::get_if<kernel::GroupItem>(&item)) return groupObject(*g);
    if (const auto* t = std::get_if<kernel::TextItem>(&item)) {
        py::dict d;
        d["type"] = "text";
        d["text"] = t->text;
        return d;
    }
    if (const auto* c = std::get_if<kernel::CommandItem>(&item)) {
        py::dict d;
        d["type"] = "command";
        d["text"] = c->text;
        d["source"] = c->source;
        return d;
    }
    return py::none();
}

py::dict outputObject(const RunOutput& output) {
    py::list items;
    for (const kernel::OutputItem& item : output.items)
        if (py::object o = itemObject(item); !o.is_none()) items.append(o);
    py::dict d;
    d["items"] = items;
    d["text"] = output.text;
    d["interrupted"] = output.interrupted;
    d["quit"] = output.quit;
    py::list states;
    for (const kernel::GroupState& state : output.states)
        states.append(py::make_tuple(
            state.first, py::bytes(reinterpret_cast<const char*>(state.second.data()),
                                   static_cast<py::ssize_t>(state.second.size()))));
    d["states"] = states;
    return d;
}

kernel::StateBytes bytesOf(const py::bytes& b) {
    const std::string_view view = b;
    return kernel::StateBytes(view.begin(), view.end());
}

// Exchange mode 0 off, 1 out, 2 in (with one state per by-group, in the groups' order; an empty
// bytes object for a group without one).
void setStateExchange(int session, int mode, const std::vector<py::bytes>& states) {
    if (mode < 0 || mode > 2) throw std::invalid_argument("the exchange mode is 0, 1 or 2");
    std::vector<kernel::StateBytes> in;
    in.reserve(states.size());
    for (const py::bytes& b : states) in.push_back(bytesOf(b));
    py::gil_scoped_release unlocked;
    Engine::instance().setStateExchange(session, static_cast<kernel::StateExchange>(mode),
                                        std::move(in));
}

// The exact merge of two by-group states (measures/group_state.h).
py::bytes mergeStates(const py::bytes& a, const py::bytes& b) {
    const std::string_view x = a;
    const std::string_view y = b;
    std::vector<unsigned char> out;
    GroupMergeOutcome outcome;
    {
        py::gil_scoped_release unlocked;
        outcome = MergeGroupStates(reinterpret_cast<const unsigned char*>(x.data()), x.size(),
                                   reinterpret_cast<const unsigned char*>(y.data()), y.size(),
                                   out);
    }
    switch (outcome) {
        case GroupMergeOutcome::Merged: break;
        case GroupMergeOutcome::BadBytes:
            throw std::invalid_argument("not the byte form of an orv pass state");
        case GroupMergeOutcome::Mismatch:
            throw std::invalid_argument(
                "the two states are of different passes (listwise and pairwise) or variables");
        case GroupMergeOutcome::NotExact:
            throw std::overflow_error(
                "the merged sums would leave the range the exact sums hold: run the command "
                "on the whole data in one process");
        case GroupMergeOutcome::NoMemory: throw std::bad_alloc();
    }
    return py::bytes(reinterpret_cast<const char*>(out.data()), static_cast<py::ssize_t>(out.size()));
}

RunOptions runOptions(bool echo, bool catchInterrupt) {
    RunOptions options;
    options.echo = echo;
    options.catchInterrupt = catchInterrupt;
    return options;
}

py::dict run(int session, const std::string& line, bool echo, bool catchInterrupt) {
    RunOutput output;
    {
        py::gil_scoped_release unlocked;
        output = Engine::instance().run(session, line, runOptions(echo, catchInterrupt));
    }
    return outputObject(output);
}

// Columns are a list of 1-D float64 arrays (any stride) or lists of str; the arrays stay
// referenced by `columns` while the kernel copies them without the Python lock.
py::dict useColumns(int session, const std::vector<std::string>& names, const py::list& columns,
                    std::size_t cases, const std::string& label, bool echo,
                    bool catchInterrupt) {
    if (names.size() != columns.size())
        throw std::invalid_argument("one name is needed for every column");
    std::vector<kernel::MemoryColumn> memory(names.size());
    std::vector<py::array_t<double>> arrays;
    arrays.reserve(names.size());
    for (std::size_t c = 0; c < names.size(); ++c) {
        memory[c].header = names[c];
        const py::handle column = columns[c];
        if (py::isinstance<py::array>(column)) {
            auto array = py::reinterpret_borrow<py::array>(column);
            if (array.ndim() != 1 || !py::isinstance<py::array_t<double>>(array) ||
                array.strides(0) % static_cast<py::ssize_t>(sizeof(double)) != 0 ||
                array.strides(0) < 0 ||
                reinterpret_cast<std::uintptr_t>(array.data()) % alignof(double) != 0)
                throw std::invalid_argument("column " + names[c] +
                                            ": a numeric column must be an aligned 1-D float64 array");
            if (static_cast<std::size_t>(array.shape(0)) != cases)
                throw std::invalid_argument("column " + names[c] + ": wrong length");
            arrays.push_back(py::reinterpret_borrow<py::array_t<double>>(array));
            memory[c].numbers = arrays.back().data();
            memory[c].stride = static_cast<std::size_t>(array.strides(0)) / sizeof(double);
        } else {
            memory[c].isString = true;
            memory[c].texts = column.cast<std::vector<std::string>>();
        }
    }
    RunOutput output;
    {
        py::gil_scoped_release unlocked;
        output = Engine::instance().useColumns(session, memory, cases, label,
                                               runOptions(echo, catchInterrupt));
    }
    return outputObject(output);
}

}  // namespace
}  // namespace orv::python

PYBIND11_MODULE(_orv, m) {
    using namespace orv::python;
    m.doc() = "The orv kernel and correlation module; use the orv package, not this module.";
    m.def("open_session", [] {
        py::gil_scoped_release unlocked;
        return Engine::instance().openSession();
    });
    m.def("close_session", [](int session) {
        py::gil_scoped_release unlocked;
        Engine::instance().closeSession(session);
    });
    m.def("run", &run, py::arg("session"), py::arg("line"), py::arg("echo") = false,
          py::arg("catch_interrupt") = false);
    m.def("use_columns", &useColumns, py::arg("session"), py::arg("names"), py::arg("columns"),
          py::arg("cases"), py::arg("label"), py::arg("echo") = false,
          py::arg("catch_interrupt") = false);
    m.def("set_state_exchange", &setStateExchange, py::arg("session"), py::arg("mode"),
          py::arg("states") = std::vector<py::bytes>{});
    m.def("merge_states", &mergeStates, py::arg("a"), py::arg("b"));
    m.def("variables", [](int session) {
        py::gil_scoped_release unlocked;
        return Engine::instance().variables(session);
    });
    m.def("commands", [] {
        py::gil_scoped_release unlocked;
        return Engine::instance().commands();
    });
    m.def("shutdown", [] {
        py::gil_scoped_release unlocked;
        Engine::instance().shutdown();
    });
}
