// The compiled side of the R package: the engine's calls (the one kernel and correlation module of
// the process, loaded as the host program loads them; python/engine.h) and the collected output
// items as plain R lists, which R/orv.R makes into matrices and data frames.
//
// R calls these routines from its main thread only, and R's API is never touched while the
// engine runs: the items are converted after the command has finished.
#include <Rcpp.h>

#include <cmath>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/output/table_printer.h"
#include "python/engine.h"

using orv::python::Engine;
using orv::python::RunOptions;
using orv::python::RunOutput;

namespace {

bool isMissing(double value) { return value == orv::kernel::kMissingCode || std::isnan(value); }

double valueOrNA(double value) { return isMissing(value) ? NA_REAL : value; }

Rcpp::List messageObject(const orv::kernel::MessageItem& m) {
    const char* kind = "message";
    switch (m.kind) {
        case orv::kernel::MessageKind::Error: kind = "error"; break;
        case orv::kernel::MessageKind::Warning: kind = "warning"; break;
        case orv::kernel::MessageKind::Note: kind = "note"; break;
        case orv::kernel::MessageKind::Message: break;
    }
    Rcpp::NumericVector doubles(m.doubles.size());
    for (std::size_t k = 0; k < m.doubles.size(); ++k) doubles[k] = valueOrNA(m.doubles[k]);
    return Rcpp::List::create(
        Rcpp::_["type"] = kind, Rcpp::_["catalog"] = m.catalog, Rcpp::_["number"] = m.number,
        Rcpp::_["text"] = m.text,
        Rcpp::_["integer"] = m.integer ? static_cast<double>(*m.integer) : NA_REAL,
        Rcpp::_["doubles"] = doubles);
}

// The shown elements in a rows x columns matrix, NA where a row shows fewer elements than there
// are columns (the upper part of a triangle) or a value is missing.
Rcpp::List matrixObject(const orv::kernel::MatrixItem& m) {
    const auto rows = static_cast<int>(m.rowLabels.size());
    const auto columns = static_cast<int>(m.columnLabels.size());
    Rcpp::NumericMatrix values(rows, columns);
    bool triangle = false;
    for (int r = 0; r < rows; ++r) {
        const std::vector<double>* shown = r < static_cast<int>(m.values.size()) ? &m.values[r]
                                                                                 : nullptr;
        const int count = shown ? static_cast<int>(shown->size()) : 0;
        if (count < columns) triangle = true;
        for (int c = 0; c < columns; ++c)
            values(r, c) = c < count ? valueOrNA((*shown)[c]) : NA_REAL;
    }
    return Rcpp::List::create(
        Rcpp::_["type"] = "matrix", Rcpp::_["title"] = m.title,
        Rcpp::_["statistic"] = m.statistic.empty() ? Rcpp::CharacterVector::create(NA_STRING)
                                                   : Rcpp::CharacterVector::create(m.statistic),
        Rcpp::_["n"] = m.caseCount ? static_cast<double>(*m.caseCount) : NA_REAL,
        Rcpp::_["rows"] = m.rowLabels, Rcpp::_["columns"] = m.columnLabels,
        Rcpp::_["values"] = values, Rcpp::_["triangle"] = triangle);
}

SEXP cellObject(const orv::kernel::TableCell* cell) {
    if (!cell) return Rcpp::LogicalVector::create(NA_LOGICAL);
    switch (cell->kind) {
        case orv::kernel::CellKind::Double:
            return Rcpp::NumericVector::create(valueOrNA(cell->number));
        case orv::kernel::CellKind::Integer:
            return Rcpp::NumericVector::create(static_cast<double>(cell->integer));
        case orv::kernel::CellKind::Text: break;
    }
    std::string_view text = cell->text;
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return Rcpp::CharacterVector::create(std::string(text));
}

Rcpp::List tableObject(const orv::kernel::TableItem& t) {
    const orv::kernel::TableItem shaped = orv::kernel::headingsPerColumn(t);
    const auto grid = orv::kernel::tableGrid(shaped);
    Rcpp::List rows(grid.size());
    Rcpp::LogicalVector heading(grid.size());
    for (std::size_t r = 0; r < grid.size(); ++r) {
        Rcpp::List row(grid[r].size());
        // A heading row is one that holds a heading cell, as headingsPerColumn counts them: it
        // may also hold plain text cells (the case listings' headings are text up to the last
        // one), and the last heading may have been joined into such a cell, which keeps only
        // its endsHeading mark.
        bool isHeading = false;
        for (std::size_t c = 0; c < grid[r].size(); ++c) {
            row[c] = cellObject(grid[r][c]);
            if (grid[r][c] && (grid[r][c]->heading || grid[r][c]->endsHeading)) isHeading = true;
        }
        rows[r] = row;
        heading[r] = isHeading;
    }
    return Rcpp::List::create(Rcpp::_["type"] = "table", Rcpp::_["rows"] = rows,
                              Rcpp::_["heading"] = heading);
}

Rcpp::List groupObject(const orv::kernel::GroupItem& g) {
    Rcpp::List values(g.values.size());
    Rcpp::CharacterVector names(g.values.size());
    for (std::size_t k = 0; k < g.values.size(); ++k) {
        const orv::kernel::GroupValue& v = g.values[k];
        names[k] = v.name;
        if (v.missing)
            values[k] = Rcpp::LogicalVector::create(NA_LOGICAL);
        else if (v.numeric)
            values[k] = Rcpp::NumericVector::create(v.number);
        else
            values[k] = Rcpp::CharacterVector::create(v.text);
    }
    values.attr("names") = names;
    return Rcpp::List::create(Rcpp::_["type"] = "group", Rcpp::_["text"] = g.text,
                              Rcpp::_["values"] = values);
}

SEXP itemObject(const orv::kernel::OutputItem& item) {
    if (const auto* m = std::get_if<orv::kernel::MessageItem>(&item)) return messageObject(*m);
    if (const auto* m = std::get_if<orv::kernel::MatrixItem>(&item)) return matrixObject(*m);
    if (const auto* t = std::get_if<orv::kernel::TableItem>(&item)) return tableObject(*t);
    if (const auto* g = std::get_if<orv::kernel::GroupItem>(&item)) return groupObject(*g);
    if (const auto* t = std::get_if<orv::kernel::TextItem>(&item))
        return Rcpp::List::create(Rcpp::_["type"] = "text", Rcpp::_["text"] = t->text);
    if (const auto* c = std::get_if<orv::kernel::CommandItem>(&item))
        return Rcpp::List::create(Rcpp::_["type"] = "command", Rcpp::_["text"] = c->text,
                                  Rcpp::_["source"] = c->source);
    return R_NilValue;
}

Rcpp::List outputObject(const RunOutput& output) {
    std::vector<Rcpp::RObject> objects;
    for (const orv::kernel::OutputItem& item : output.items) {
        Rcpp::RObject o = itemObject(item);
        if (!o.isNULL()) objects.push_back(o);
    }
    Rcpp::List items(objects.size());
    for (std::size_t k = 0; k < objects.size(); ++k) items[k] = objects[k];
    return Rcpp::List::create(Rcpp::_["items"] = items, Rcpp::_["text"] = output.text,
                              Rcpp::_["interrupted"] = output.interrupted,
                              Rcpp::_["quit"] = output.quit);
}

RunOptions runOptions(bool echo) {
    RunOptions options;
    options.echo = echo;
    // R's interrupt (Ctrl-C, SIGINT) during a command asks the module to stop; R's own handler
    // is put back after the call and R/orv.R raises R's interrupt condition.
    options.catchInterrupt = true;
    return options;
}

}  // namespace

// [[Rcpp::export(.orv_open_session)]]
int orvOpenSession() { return Engine::instance().openSession(); }

// [[Rcpp::export(.orv_close_session)]]
void orvCloseSession(int session) { Engine::instance().closeSession(session); }

// [[Rcpp::export(.orv_run)]]
Rcpp::List orvRun(int session, std::string line, bool echo) {
    return outputObject(Engine::instance().run(session, line, runOptions(echo)));
}

// Columns are a list of double vectors (NaN and NA missing) or character vectors (NA missing):
// R/orv.R has made every other type one of these or refused it. The double vectors are read in
// place while the kernel copies them.
// [[Rcpp::export(.orv_use_columns)]]
Rcpp::List orvUseColumns(int session, Rcpp::CharacterVector names, Rcpp::List columns, double cases,
                         std::string label, bool echo) {
    if (names.size() != columns.size()) Rcpp::stop("one name is needed for every column");
    const auto caseCount = static_cast<std::size_t>(cases);
    std::vector<orv::kernel::MemoryColumn> memory(columns.size());
    for (R_xlen_t c = 0; c < columns.size(); ++c) {
        memory[c].header = Rcpp::as<std::string>(names[c]);
        SEXP column = columns[c];
        if (static_cast<std::size_t>(Rf_xlength(column)) != caseCount)
            Rcpp::stop("column " + memory[c].header + ": wrong length");
        if (TYPEOF(column) == REALSXP) {
            memory[c].numbers = REAL(column);
        } else if (TYPEOF(column) == STRSXP) {
            memory[c].isString = true;
            memory[c].texts.reserve(caseCount);
            for (std::size_t k = 0; k < caseCount; ++k) {
                SEXP text = STRING_ELT(column, static_cast<R_xlen_t>(k));
                memory[c].texts.emplace_back(text == NA_STRING ? "" : Rf_translateCharUTF8(text));
            }
        } else {
            Rcpp::stop("column " + memory[c].header + ": a column must be double or character");
        }
    }
    return outputObject(
        Engine::instance().useColumns(session, memory, caseCount, label, runOptions(echo)));
}

// [[Rcpp::export(.orv_variables)]]
Rcpp::List orvVariables(int session) {
    const auto list = Engine::instance().variables(session);
    Rcpp::CharacterVector names(list.size());
    Rcpp::LogicalVector text(list.size());
    for (std::size_t k = 0; k < list.size(); ++k) {
        names[k] = list[k].first;
        text[k] = list[k].second;
    }
    return Rcpp::List::create(Rcpp::_["name"] = names, Rcpp::_["text"] = text);
}

// [[Rcpp::export(.orv_commands)]]
std::vector<std::string> orvCommands() { return Engine::instance().commands(); }

// [[Rcpp::export(.orv_shutdown)]]
void orvShutdown() { Engine::instance().shutdown(); }

// R's interrupt condition, as R_CheckUserInterrupt raises it: Rcpp's wrapper turns the
// exception into R's own interrupt.
// [[Rcpp::export(.orv_interrupt)]]
void orvInterrupt() { throw Rcpp::internal::InterruptedException(); }
