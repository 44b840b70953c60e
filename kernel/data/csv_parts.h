// How the pieces of the delimited-text reader meet: csv_reader.cpp reads the header and runs
// detection (csv_detection.cpp), the first scan in parallel stretches (csv_stretches.cpp) and
// the second scan of the string columns (csv_text_columns.cpp). Private to kernel/data.
#ifndef ORV_KERNEL_DATA_CSV_PARTS_H
#define ORV_KERNEL_DATA_CSV_PARTS_H

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "kernel/data/csv_reader.h"
#include "kernel/data/csv_scanner.h"

namespace orv::kernel {
class TemporaryRoom;
}

namespace orv::kernel::csv {

// Where the records of each stretch start, as the first scan found them (a true record start
// and its line), and where the last one ends: the second scan reads the same stretches.
struct RecordStretches {
    std::vector<const char*> starts;
    std::vector<std::size_t> lines;
    std::size_t count() const { return starts.size() - 1; }
};

// Where the numbers go and whether the text is a mapped file whose pages may be let go.
struct TextReading {
    bool caseStore = false;
    bool mappedText = false;
};

// A case store's failure (an errno) as the error that names the file.
CsvError storeError(std::string_view source, int code);

// First scan over the records from the scanner's position (csv_stretches.cpp): the column
// types and the numbers, into the table (and a case store, created here, when the reading
// asks for one); `bounds` gets the stretches' true starts for the second scan.
bool readValues(Scanner& scanner, const CellRules& rules, std::string_view content,
                std::string_view source, const TextReading& reading, CsvTable& table,
                RecordStretches& bounds, std::shared_ptr<CaseStore>& storeOut, TemporaryRoom& room,
                CsvError& error);

// Second scan (csv_text_columns.cpp): the values of the string columns, when there are any.
bool collectStringColumns(Scanner& scanner, const CellRules& rules, const RecordStretches& bounds,
                          const char* dataStart, std::size_t dataLine, std::string_view source,
                          bool mappedText, CaseStore* store, TemporaryRoom& room, CsvTable& table,
                          CsvError& error);
// Maps the stored string columns and points the columns at them.
bool finishStoredText(CaseStore& store, CsvTable& table);

// Ctrl-C during detection: the sample of a file of one huge line is the whole file. While a
// watch lives, detection on its thread asks INTCHK once every so many bytes and, once told,
// stops sampling; INTCHK reports an interrupt once, so the answer is kept here.
struct DetectionWatch {
    DetectionWatch();
    ~DetectionWatch();
    DetectionWatch(const DetectionWatch&) = delete;
    DetectionWatch& operator=(const DetectionWatch&) = delete;
    bool interrupted = false;
};

// A header one field short of every sampled record: R's row names (csv_detection.cpp).
bool headerLacksRowNames(std::string_view text, char delimiter);

}  // namespace orv::kernel::csv

#endif  // ORV_KERNEL_DATA_CSV_PARTS_H
