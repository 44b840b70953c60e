// The extension module orv._orv: the engine's calls, with the Python lock released while the
// kernel works, and the collected output items as plain Python objects (dicts, lists, NumPy
// arrays) that orv/__init__.py makes into Result objects.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <unistd.h>

#include "kernel/core/constants.h"
#include "kernel/core/utf8.h"
#include "kernel/output/table_printer.h"
#include "orvgraph/heatmap.h"
#include "orvgraph/png_writer.h"
#include "measures/group_state.h"
#include "python/em_rounds.h"
#include "platform/summary_state.h"
#include "python/engine.h"

#ifndef ORV_VERSION
// Used when the build defines no version; Python sees the value as the module's version attribute.
#define ORV_VERSION "unknown"
#endif

namespace py = pybind11;

namespace orv::python {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The missing code is a marker stored as it is, not a computed result, so exact equality is the
// right test.
double valueOrNaN(double value) { return value == kernel::kMissingCode ? kNaN : value; }

// Text from the kernel as a Python str, every byte that starts no valid UTF-8 sequence (the
// names and values of a Latin-1 file) replaced by U+FFFD exactly as --json replaces it: a
// conversion that cannot fail, so that nothing the kernel has done is lost to a
// UnicodeDecodeError on the way back.
py::str text(std::string_view bytes) {
    // Stays empty until the first bad byte, so text that is already valid UTF-8 is decoded from
    // the caller's bytes without a copy.
    std::string repaired;
    bool repairing = false;  // a byte was replaced: `repaired` holds the text up to `at`
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = kernel::utf8SequenceLength(bytes, at);
        // On the first bad byte the valid text before it is copied once; from then on every piece
        // is appended. For the bytes c, a, f, E9, ! the prefix "caf" is copied at offset 3, the
        // replacement follows, and "!" is appended at offset 4.
        if (length == 0 && !repairing) {
            repaired.assign(bytes.substr(0, at));
            repairing = true;
        }
        if (length == 0) {
            repaired += kernel::kUtf8Replacement;
            ++at;
        } else {
            if (repairing) repaired.append(bytes.substr(at, length));
            at += length;
        }
    }
    const std::string_view valid = repairing ? std::string_view(repaired) : bytes;
    // The repair above leaves nothing for strict decoding to reject, so a null here points to
    // another failure, such as lack of memory. The call returns a new reference, which
    // reinterpret_steal takes over without raising the count.
    PyObject* decoded = PyUnicode_DecodeUTF8(valid.data(), static_cast<Py_ssize_t>(valid.size()),
                                             "strict");
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

py::list texts(const std::vector<std::string>& values) {
    py::list list;
    for (const std::string& value : values) list.append(text(value));
    return list;
}

// For single values, where Python code expects None for missing. Matrices use valueOrNaN instead,
// since a float64 array cannot hold None.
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
    d["text"] = text(m.text);
    // Both branches are wrapped in py::object because the conditional operator needs one common
    // type; the same pattern serves the optional fields of matrixObject.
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
    // Unchecked access skips the bounds test on each element; the loops below stay within the
    // shape the array was just made with.
    auto cell = values.mutable_unchecked<2>();
    bool triangle = false;
    for (py::ssize_t r = 0; r < rows; ++r) {
        // A matrix may have more row labels than rows of values. Such a row is treated as showing
        // no elements and is filled with NaN.
        const std::vector<double>* shown = r < static_cast<py::ssize_t>(m.values.size())
                                               ? &m.values[r]
                                               : nullptr;
        const auto count = shown ? static_cast<py::ssize_t>(shown->size()) : 0;
        // One short row is enough to set the flag. A lower triangle of order 3 has rows of 1, 2
        // and 3 elements, so the first row already sets it and its last two cells become NaN.
        if (count < columns) triangle = true;
        for (py::ssize_t c = 0; c < columns; ++c)
            cell(r, c) = c < count ? valueOrNaN((*shown)[c]) : kNaN;
    }
    py::dict d;
    d["type"] = "matrix";
    d["title"] = text(m.title);
    d["rows"] = texts(m.rowLabels);
    d["columns"] = texts(m.columnLabels);
    d["values"] = values;
    d["triangle"] = triangle;
    d["statistic"] = m.statistic.empty() ? py::object(py::none()) : py::object(text(m.statistic));
    d["n"] = m.caseCount ? py::object(py::int_(*m.caseCount)) : py::object(py::none());
    return d;
}

// A null pointer stands for a grid position without a cell and becomes None. Text cells leave the
// switch and lose their trailing blanks, so a cell of blanks only gives an empty str, not None.
py::object cellObject(const kernel::TableCell* cell) {
    if (!cell) return py::none();
    switch (cell->kind) {
        case kernel::CellKind::Double: return numberOrNone(cell->number);
        case kernel::CellKind::Integer: return py::int_(cell->integer);
        case kernel::CellKind::Text: break;
    }
    std::string_view shown = cell->text;
    while (!shown.empty() && shown.back() == ' ') shown.remove_suffix(1);
    return text(shown);
}

py::dict tableObject(const kernel::TableItem& t) {
    py::list rows, heading;
    // Kept in a named variable so that it outlives the loop: the grid hands out pointers to cells,
    // not copies.
    const kernel::TableItem shaped = kernel::headingsPerColumn(t);
    for (const auto& cells : kernel::tableGrid(shaped)) {
        py::list row;
        // A row counts as a heading when it has at least one position and none of its cells is an
        // ordinary one. Positions without a cell do not decide, so a heading row with gaps still
        // counts.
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
    // The missing flag is tested first, so a missing value gives None whether the variable is
    // numeric or text. If a name occurred twice, the later value would replace the earlier one in
    // the dict.
    for (const kernel::GroupValue& v : g.values) {
        if (v.missing)
            values[text(v.name)] = py::none();
        else if (v.numeric)
            values[text(v.name)] = py::float_(v.number);
        else
            values[text(v.name)] = text(v.text);
    }
    py::dict d;
    d["type"] = "group";
    d["text"] = text(g.text);
    d["values"] = values;
    return d;
}

// Tries the item's possible types in turn. A kind not handled here gives None, which outputObject
// leaves out of the list, so a new kind of item stays invisible to Python until it gets a branch.
py::object itemObject(const kernel::OutputItem& item) {
    if (const auto* m = std::get_if<kernel::MessageItem>(&item)) return messageObject(*m);
    if (const auto* m = std::get_if<kernel::MatrixItem>(&item)) return matrixObject(*m);
    if (const auto* t = std::get_if<kernel::TableItem>(&item)) return tableObject(*t);
    if (const auto* g = std::get_if<kernel::GroupItem>(&item)) return groupObject(*g);
    if (const auto* t = std::get_if<kernel::TextItem>(&item)) {
        py::dict d;
        d["type"] = "text";
        d["text"] = text(t->text);
        return d;
    }
    if (const auto* c = std::get_if<kernel::CommandItem>(&item)) {
        py::dict d;
        d["type"] = "command";
        d["text"] = text(c->text);
        d["source"] = text(c->source);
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
    d["text"] = text(output.text);
    d["interrupted"] = output.interrupted;
    d["quit"] = output.quit;
    py::list states;
    // Each state becomes a pair of its first member and a bytes object. The bytes are copied, so
    // the Python side does not depend on the lifetime of the RunOutput.
    for (const kernel::GroupState& state : output.states)
        states.append(py::make_tuple(state.first,
                                     py::bytes(reinterpret_cast<const char*>(state.second.data()),
                                               static_cast<py::ssize_t>(state.second.size()))));
    d["states"] = states;
    return d;
}

// The view only borrows the Python object's memory; the returned container is a copy that can be
// used without the Python lock.
kernel::StateBytes bytesOf(const py::bytes& b) {
    const std::string_view view = b;
    return kernel::StateBytes(view.begin(), view.end());
}

// Exchange mode 0 off, 1 out, 2 in (with one state per by-group, in the groups' order; an empty
// bytes object for a group without one).
void setStateExchange(int session, int mode, const std::vector<py::bytes>& states) {
    // The range is tested before the cast to the enumeration further down, which would itself
    // accept any int.
    if (mode < 0 || mode > 2) throw std::invalid_argument("the exchange mode is 0, 1 or 2");
    std::vector<kernel::StateBytes> in;
    in.reserve(states.size());
    for (const py::bytes& b : states) in.push_back(bytesOf(b));
    // Released only after the copies are made, since reading the bytes objects needs the lock.
    // From here on only the C++ copies are used.
    py::gil_scoped_release unlocked;
    Engine::instance().setStateExchange(session, static_cast<kernel::StateExchange>(mode),
                                        std::move(in));
}

// The exact merge of two by-group states (measures/group_state.h).
py::bytes mergeStates(const py::bytes& a, const py::bytes& b) {
    // The views point into the two bytes objects. These are immutable and stay referenced by the
    // caller for the whole call, so the merge can read them without the lock and without a copy.
    const std::string_view x = a;
    const std::string_view y = b;
    std::vector<unsigned char> out;
    GroupMergeOutcome outcome;
    {
        py::gil_scoped_release unlocked;
        outcome = MergeGroupStates(reinterpret_cast<const unsigned char*>(x.data()), x.size(),
                                   reinterpret_cast<const unsigned char*>(y.data()), y.size(), out);
    }
    // Reached with the Python lock held again. pybind11 turns these exceptions into Python's own:
    // invalid_argument into ValueError, overflow_error into OverflowError and bad_alloc into
    // MemoryError.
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
    return py::bytes(reinterpret_cast<const char*>(out.data()),
                     static_cast<py::ssize_t>(out.size()));
}

// The merge of two by-group states of DESCRIBE, `b` holding the cases after those of `a`
// (platform/summary_state.h).
py::bytes mergeSummaryStates(const py::bytes& a, const py::bytes& b) {
    const std::string_view x = a;
    const std::string_view y = b;
    summary_state::GroupState into;
    summary_state::GroupState later;
    std::vector<unsigned char> out;
    summary_state::MergeOutcome outcome = summary_state::MergeOutcome::Merged;
    bool read = false;
    {
        py::gil_scoped_release unlocked;
        // The second state is read only if the first was accepted, and the merge runs only if both
        // were. The result is known by flags that are turned into exceptions after the block, once
        // the lock is back.
        read = summary_state::deserialise(reinterpret_cast<const unsigned char*>(x.data()),
                                          x.size(), into) &&
               summary_state::deserialise(reinterpret_cast<const unsigned char*>(y.data()),
                                          y.size(), later);
        if (read) outcome = summary_state::merge(into, later);
        if (read && outcome == summary_state::MergeOutcome::Merged)
            out = summary_state::serialise(into);
    }
    if (!read) throw std::invalid_argument("not the byte form of an orv DESCRIBE state");
    if (outcome == summary_state::MergeOutcome::Mismatch)
        throw std::invalid_argument("the two DESCRIBE states are of other variables or types");
    if (outcome == summary_state::MergeOutcome::NotExact)
        throw std::overflow_error(
            "the merged sums would leave the range the exact sums hold: run DESCRIBE on the "
            "whole data in one process");
    // A merged state always serialises to at least its head, so empty bytes here mean that
    // serialise ran out of memory.
    if (outcome == summary_state::MergeOutcome::NoMemory || out.empty()) throw std::bad_alloc();
    return py::bytes(reinterpret_cast<const char*>(out.data()),
                     static_cast<py::ssize_t>(out.size()));
}

RunOptions runOptions(bool echo, bool catchInterrupt) {
    RunOptions options;
    options.echo = echo;
    options.catchInterrupt = catchInterrupt;
    return options;
}

// Whether Python has an exception to raise: a signal handler (Ctrl-C's KeyboardInterrupt, an
// alarm's timeout) ran and raised. The exception stays set for the caller to throw. Called by
// the engine from a thread that has released the Python lock.
bool pythonExceptionPending() {
    py::gil_scoped_acquire locked;
    // An exception already set is reported at once, so that no signal handler runs on top of it.
    // Otherwise PyErr_CheckSignals runs the pending handlers and returns nonzero if one raised;
    // Python runs them in its main thread only, so on another thread this call finds nothing.
    if (PyErr_Occurred()) return true;
    return PyErr_CheckSignals() != 0;
}

// Runs an engine call without the Python lock; a call that gave up its wait, or whose command
// ran while a signal handler raised, raises that exception (nothing of the call committed).
template <typename Call>
py::dict engineCall(Call call) {
    // Declared outside the block because the result must outlive the unlocked part: it is filled
    // without the lock and turned into Python objects with it.
    RunOutput output;
    try {
        py::gil_scoped_release unlocked;
        output = call();
    } catch (const WaitAbandoned&) {
        // Leaving the try block has already taken the lock back, so the error state may be read
        // here. Without a Python exception to pass on, the engine's own exception goes to the
        // caller.
        if (PyErr_Occurred()) throw py::error_already_set();
        throw;
    }
    // Tested even after a normal return, because pythonExceptionPending may have left an exception
    // set during the call. Returning a dict with an exception set would make Python raise a
    // SystemError.
    if (PyErr_Occurred()) throw py::error_already_set();
    return outputObject(output);
}

py::dict run(int session, const std::string& line, bool echo, bool catchInterrupt) {
    return engineCall(
        [&] { return Engine::instance().run(session, line, runOptions(echo, catchInterrupt)); });
}

// The columns of one rows x columns float64 array (any non-negative strides, a view of a
// DataFrame's block): the kernel reads each column in place, without a copy on this side.
std::vector<kernel::MemoryColumn> blockColumns(const std::vector<std::string>& names,
                                               const py::array& block, std::size_t cases) {
    constexpr auto kValue = static_cast<py::ssize_t>(sizeof(double));
    // The number of dimensions is tested first, because strides(1) exists only for two. The
    // isinstance test checks the element type without converting, so an int64 or float32 block is
    // refused rather than copied. NumPy counts strides in bytes, and they must be whole multiples
    // of a double to serve as element steps.
    if (block.ndim() != 2 || !py::isinstance<py::array_t<double>>(block) || block.strides(0) < 0 ||
        block.strides(1) < 0 || block.strides(0) % kValue != 0 || block.strides(1) % kValue != 0 ||
        reinterpret_cast<std::uintptr_t>(block.data()) % alignof(double) != 0)
        throw std::invalid_argument("a block of columns must be an aligned 2-D float64 array");
    if (static_cast<std::size_t>(block.shape(0)) != cases ||
        static_cast<std::size_t>(block.shape(1)) != names.size())
        throw std::invalid_argument("the block of columns has the wrong shape");
    std::vector<kernel::MemoryColumn> memory(names.size());
    const auto* first = static_cast<const double*>(block.data());
    for (std::size_t c = 0; c < names.size(); ++c) {
        memory[c].header = names[c];
        // Columns are found by pointer steps counted in doubles. A row-major block of 3 columns
        // has strides of 24 and 8 bytes, so column 1 starts at first + 1 and its next case lies 3
        // doubles on; a column-major block has a step of 1 within a column.
        memory[c].numbers = first + static_cast<py::ssize_t>(c) * (block.strides(1) / kValue);
        memory[c].stride = static_cast<std::size_t>(block.strides(0) / kValue);
    }
    return memory;
}

// Columns are a list of 1-D float64 arrays (any stride) or lists of str, or one rows x
// columns float64 array; the arrays stay referenced by `columns` while the kernel copies
// them without the Python lock.
py::dict useColumns(int session, const std::vector<std::string>& names, const py::object& columns,
                    std::size_t cases, const std::string& label, bool echo, bool catchInterrupt,
                    const std::vector<std::string>& mixed) {
    if (py::isinstance<py::array>(columns)) {
        std::vector<kernel::MemoryColumn> memory = blockColumns(
            names, py::reinterpret_borrow<py::array>(columns), cases);
        // The lambda captures by reference, which holds because engineCall returns only after the
        // call is over; `memory` and the array behind it live until then.
        return engineCall([&] {
            return Engine::instance().useColumns(session, memory, cases, label,
                                                 runOptions(echo, catchInterrupt), mixed);
        });
    }
    // This borrow does not check the type. The test on the next line does, and its order matters:
    // list.size() is evaluated only once the object is known to be a list.
    const py::list list = py::reinterpret_borrow<py::list>(columns);
    if (!py::isinstance<py::list>(columns) || names.size() != list.size())
        throw std::invalid_argument("one name is needed for every column");
    std::vector<kernel::MemoryColumn> memory(names.size());
    // Holds a reference of its own to each array. Other Python threads may change the list while
    // the lock is released, and an array dropped from it would otherwise be freed under the
    // kernel's pointer.
    std::vector<py::array_t<double>> arrays;
    arrays.reserve(names.size());
    for (std::size_t c = 0; c < names.size(); ++c) {
        memory[c].header = names[c];
        const py::handle column = list[c];
        if (py::isinstance<py::array>(column)) {
            auto array = py::reinterpret_borrow<py::array>(column);
            // The same conditions as in blockColumns, for one dimension, with the column's name in
            // the message. The type test comes before the data are viewed as doubles, so no
            // conversion takes place.
            if (array.ndim() != 1 || !py::isinstance<py::array_t<double>>(array) ||
                array.strides(0) % static_cast<py::ssize_t>(sizeof(double)) != 0 ||
                array.strides(0) < 0 ||
                reinterpret_cast<std::uintptr_t>(array.data()) % alignof(double) != 0)
                throw std::invalid_argument(
                    "column " + names[c] +
                    ": a numeric column must be an aligned 1-D float64 array");
            if (static_cast<std::size_t>(array.shape(0)) != cases)
                throw std::invalid_argument("column " + names[c] + ": wrong length");
            arrays.push_back(py::reinterpret_borrow<py::array_t<double>>(array));
            // Points straight into the NumPy buffer. The stride is converted from bytes to
            // elements: a view such as x[::2] has a stride of 16 bytes, so a step of 2.
            memory[c].numbers = arrays.back().data();
            memory[c].stride = static_cast<std::size_t>(array.strides(0)) / sizeof(double);
        } else {
            memory[c].isString = true;
            // Text has to be copied into C++ strings here, while the lock is held, since the
            // kernel cannot read Python str objects without it.
            memory[c].texts = column.cast<std::vector<std::string>>();
        }
    }
    return engineCall([&] {
        return Engine::instance().useColumns(session, memory, cases, label,
                                             runOptions(echo, catchInterrupt), mixed);
    });
}

// A word not listed is no error: it falls through to Correlation, and so does "correlation"
// itself.
graphics::MatrixStatistic statisticOf(const std::string& word) {
    using graphics::MatrixStatistic;
    if (word == "covariance") return MatrixStatistic::Covariance;
    if (word == "sscp") return MatrixStatistic::Sscp;
    if (word == "distance") return MatrixStatistic::Distance;
    if (word == "similarity") return MatrixStatistic::Similarity;
    if (word == "probability") return MatrixStatistic::Probability;
    if (word == "count") return MatrixStatistic::Count;
    return MatrixStatistic::Correlation;
}

// The heatmap orvgraph draws of a matrix (rows x columns, NaN missing), as an SVG document.
py::str heatmapSvg(const std::string& title, const std::string& caption,
                   const std::string& statistic, const std::vector<std::string>& rows,
                   const std::vector<std::string>& columns,
                   const py::array_t<double, py::array::c_style | py::array::forcecast>& values) {
    // forcecast has already converted the argument to a row-major float64 array, so only the shape
    // is left to check. The dimension test comes first because shape(1) exists only for two.
    if (values.ndim() != 2 || static_cast<std::size_t>(values.shape(0)) != rows.size() ||
        static_cast<std::size_t>(values.shape(1)) != columns.size())
        throw std::invalid_argument("the values must be a rows x columns array");
    if (rows.size() > graphics::kMaxHeatmapVariables ||
        columns.size() > graphics::kMaxHeatmapVariables)
        throw std::invalid_argument("a heatmap draws at most " +
                                    std::to_string(graphics::kMaxHeatmapVariables) +
                                    " rows and columns");
    graphics::HeatmapData data;
    data.title = title;
    data.caption = caption;
    data.statistic = statisticOf(statistic);
    data.rowNames = rows;
    data.columnNames = columns;
    const auto cell = values.unchecked<2>();
    // The values are copied into plain vectors so that the drawing needs no Python object and can
    // run without the lock.
    data.values.assign(rows.size(), std::vector<double>(columns.size()));
    for (py::ssize_t r = 0; r < values.shape(0); ++r)
        for (py::ssize_t c = 0; c < values.shape(1); ++c) data.values[r][c] = cell(r, c);
    std::string document;
    {
        py::gil_scoped_release unlocked;
        document = graphics::renderHeatmap(data);
    }
    return text(document);
}

// The PNG rendering of an SVG document (librsvg at `scale` times its size, over white), as
// bytes; the renderer writes a file, so it goes through a temporary one.
py::bytes svgToPng(const std::string& document, double scale) {
    namespace fs = std::filesystem;
    // mkstemp replaces the six X's in place, so it needs a writable string, and `pattern` holds
    // the real name only after the call. It also creates the file, which reserves the name; the
    // descriptor is closed because the renderer is given a path.
    std::string pattern = (fs::temp_directory_path() / "orv-picture-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("cannot make a temporary file for the PNG picture");
    ::close(fd);
    const std::string path = pattern;
    std::string error, bytes;
    bool written;
    {
        py::gil_scoped_release unlocked;
        written = graphics::writePng(document, path, scale, error);
        // The inner scope closes the stream before the file is removed. The bytes are read into
        // memory here because the file is gone by the time Python gets them.
        if (written) {
            std::ifstream in(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::error_code ignored;
        // Runs whether the rendering succeeded or not. The overload with an error code keeps a
        // failed removal from hiding the picture or the renderer's own message.
        fs::remove(path, ignored);
    }
    // Thrown only after the block, when the Python lock is held again and the temporary file has
    // been dealt with.
    if (!written) throw std::runtime_error("the PNG picture was not made: " + error);
    return py::bytes(bytes);
}

}  // namespace
}  // namespace orv::python

// Most functions here release the lock around the engine's work and build Python objects only once
// they hold it again; a new binding must keep to that order.
PYBIND11_MODULE(_orv, m) {
    using namespace orv::python;
    m.doc() = "The orv kernel and correlation module; use the orv package, not this module.";
    m.attr("version") = ORV_VERSION;
    // The most variables one command takes, and the most columns the kernel opens (the package
    // refuses wider data with this number).
    m.attr("max_variables") = orv::kernel::kMaxVariables;
    m.attr("max_columns") = orv::kernel::kMaxFileColumns;
    // The largest matrix orvgraph draws a heatmap of (rows and columns).
    m.attr("max_heatmap_variables") = orv::graphics::kMaxHeatmapVariables;
    m.def("open_session", [] {
        py::gil_scoped_release unlocked;
        Engine& engine = Engine::instance();
        // A static local is initialised once, so the first open_session installs the check and
        // later ones skip it. The lock is released beforehand, so a thread that waits here for
        // another's initialisation does not hold up Python meanwhile.
        static const bool checking = [&engine] {
            engine.setExceptionCheck(pythonExceptionPending);
            return true;
        }();
        (void)checking;
        return engine.openSession();
    });
    m.def("close_session", [](int session) {
        py::gil_scoped_release unlocked;
        Engine::instance().closeSession(session);
    });
    m.def("run", &run, py::arg("session"), py::arg("line"), py::arg("echo") = false,
          py::arg("catch_interrupt") = false);
    m.def("use_columns", &useColumns, py::arg("session"), py::arg("names"), py::arg("columns"),
          py::arg("cases"), py::arg("label"), py::arg("echo") = false,
          py::arg("catch_interrupt") = false, py::arg("mixed") = std::vector<std::string>());
    m.def("set_state_exchange", &setStateExchange, py::arg("session"), py::arg("mode"),
          py::arg("states") = std::vector<py::bytes>{});
    m.def("merge_states", &mergeStates, py::arg("a"), py::arg("b"));
    AddEmRounds(m);
    m.def("merge_summary_states", &mergeSummaryStates, py::arg("a"), py::arg("b"));
    m.def("variables", [](int session) {
        // Declared outside the inner block so that the plain C++ result survives it; the tuples
        // are made after the block because creating them needs the lock. The commands function
        // below works the same way.
        std::vector<std::pair<std::string, bool>> list;
        {
            py::gil_scoped_release unlocked;
            list = Engine::instance().variables(session);
        }
        py::list out;
        for (const auto& [name, isText] : list) out.append(py::make_tuple(text(name), isText));
        return out;
    });
    m.def("commands", [] {
        std::vector<std::string> words;
        {
            py::gil_scoped_release unlocked;
            words = Engine::instance().commands();
        }
        return texts(words);
    });
    m.def("heatmap_svg", &heatmapSvg, py::arg("title"), py::arg("caption"), py::arg("statistic"),
          py::arg("rows"), py::arg("columns"), py::arg("values"));
    m.def("svg_to_png", &svgToPng, py::arg("document"), py::arg("scale") = 1.0);
    // Runs without the lock, so a thread that needs Python to finish its work, for instance inside
    // pythonExceptionPending, can still get it during the shutdown.
    m.def("shutdown", [] {
        py::gil_scoped_release unlocked;
        Engine::instance().shutdown();
    });
}
