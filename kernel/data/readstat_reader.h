// Reading the data files of the statistics packages through ReadStat: SPSS (.sav, compressed
// .zsav, portable .por), Stata (.dta), SAS (.sas7bdat) and SAS transport (.xpt) files. The
// format is known by the file's first bytes, whatever its name.
//
// The file's variables become columns of the same table a CSV file gives, in the case store:
// numeric variables as numbers, string variables as text (trailing blanks, the padding of a
// fixed-width string, dropped; an empty string is missing, as in a CSV file), the names by the
// header rule of variable_names.h. Every kind of missing value the file defines is missing:
// SPSS system-missing, user-missing values and ranges; Stata's . and .a-.z; SAS's . and .A-.Z,
// ._. What is kept beside the table (StatFileInfo): the variable labels, the value labels, the
// cases made missing by the file's own codes (user-missing and extended missing values), the
// unit of date and time variables, and the file's weight variable.
#ifndef ORV_KERNEL_DATA_READSTAT_READER_H
#define ORV_KERNEL_DATA_READSTAT_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/data/csv_reader.h"

namespace orv::kernel {

// Messages of the common catalogue (catalogs/catalog1.txt) these files add.
inline constexpr int kErrStatFileDamaged = 600;   // {s} file, {s2} what ReadStat found
inline constexpr int kErrStatFileOptions = 601;   // {s} file
inline constexpr int kErrStatFileWrite = 602;     // {s} file, {s2} what ReadStat said
inline constexpr int kMsgStatMissingCodes = 600;  // {s} "NAME (codes), ..."
inline constexpr int kMsgStatDates = 601;         // {s} "NAME (unit), ..."
inline constexpr int kMsgStatWeight = 602;        // {s}, {s2} the weight variable
inline constexpr int kMsgStatHeadLabel = 603;     // DESCRIBE's headings and value label table
inline constexpr int kMsgStatHeadCoded = 604;
inline constexpr int kMsgStatHeadValueLabels = 605;
inline constexpr int kMsgStatValueLabelsTitle = 606;
inline constexpr int kMsgStatHeadValue = 607;

enum class StatFileFormat { None, Spss, SpssPortable, Stata, Sas, SasTransport };

// How many bytes of a file's start statFileFormatOf looks at.
inline constexpr std::size_t kStatProbeBytes = 1024;

// The format the first bytes of a file show (None: not one of these).
StatFileFormat statFileFormatOf(std::string_view start);
// The format of the regular file at `path` (None for anything else: a FIFO is never probed,
// since its bytes cannot be read twice).
StatFileFormat statFileFormatOfPath(const std::string& path);
// "SPSS", "SPSS portable", "Stata", "SAS", "SAS transport".
std::string statFormatName(StatFileFormat format);

struct ValueLabel {
    std::string value;  // a number in its shortest form, ".a" for an extended missing, or text
    std::string label;
};

struct StatVariableInfo {
    std::string label;                    // the variable label ("" without one)
    std::vector<ValueLabel> valueLabels;  // of its value label set, in the file's order
    std::string missingCodes;             // the user-missing values and ranges ("9; -99 thru -90")
    std::string dateUnit;                 // a date or time variable: its unit ("" otherwise)
    // The cases (from 0, ascending) whose value the file's own codes made missing:
    // user-missing values and ranges, extended missing values.
    std::vector<std::uint32_t> codedMissingCases;
    std::string codedTags;  // the extended missing values met (".a .b")
};

struct StatFileInfo {
    StatFileFormat format = StatFileFormat::None;
    std::vector<StatVariableInfo> variables;  // one per column
    int weightVariable = 0;                   // the file's own weight variable (from 1), 0: none

    bool anyLabel() const;
    bool anyValueLabels() const;
    bool anyCodedMissing() const;  // some variable has user-missing codes or coded cases
};

// Reads the file at `path` (of format `format`) into `table` (in the case store when
// options.caseStore) and `info`. A damaged or cut-short file is refused: `error` names the
// file and what ReadStat found wrong.
bool readStatFile(const std::string& path, StatFileFormat format, const CsvOptions& options,
                  CsvTable& table, StatFileInfo& info, CsvError& error);
// The same from bytes in memory (`source` names them in errors); the format from their start.
bool parseStatBytes(std::string_view bytes, std::string_view source, const CsvOptions& options,
                    CsvTable& table, StatFileInfo& info, CsvError& error);

// The notes of USE on such a file: the file's own missing-value codes applied, the date and
// time variables and their units, the file's weight variable.
void printStatFileNotes(const CsvTable& table, const StatFileInfo& info);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_DATA_READSTAT_READER_H
