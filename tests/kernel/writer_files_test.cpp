// Files as R, pandas and NumPy write them by default, plain and gzip (tests/data/writers, made by
// make_writer_fixtures.sh there): each opens with USE, with the names, types and values the
// writing command fixed, the row names as the ID variable, and the notes USE prints.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/data/data_file.h"
#include "kernel/output/output.h"
#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

// Runs one table of fixture files through the data file layer and compares what each opened file
// reports with what its case expects. For a case, useDataFile opens the file, the name, header,
// type and ID queries are answered from that open file, columnValues reads its numbers, and
// printDataFileNotes writes the notes into a captured stream. The open file, its read position and
// the output stream are shared state, so a case must open its file before any query, and GETBY_EX
// must come before rows are read.
constexpr int kFile = 1;
constexpr double M = kMissingCode;

// What one variable must look like after opening. For a text column numbers stays empty, because
// the loop compares values only where isString is false.
struct Column {
    std::string name;
    std::string renamedFrom;  // "" when not renamed
    bool isString;
    // Compared with == as a whole vector, so both the number of rows and each double must match
    // exactly, and a missing cell must read back as kMissingCode itself.
    std::vector<double> numbers;  // the numeric column's values (M: missing)
};

// One fixture and its expectations. Entry k of columns is checked against variable k + 1, so the
// list must start at the file's first column and leave no gaps; columns after the listed ones are
// seen only through the notes. An idVariable of 0 means that no ID variable is expected, and
// firstRowName is then not looked at, which is why its default lets those cases omit it.
struct WriterCase {
    const char* fault;
    const char* file;
    std::vector<Column> columns;  // the first columns of the file
    int idVariable;
    std::string notes;              // what printDataFileNotes prints
    std::string firstRowName = {};  // the first case's label (12 characters) with row names
};

// The values of numeric variable v over the whole file.
std::vector<double> columnValues(int v) {
    std::vector<double> values;
    // Sized for the largest number of variables, since RORVC_EX delivers a row of the file and not
    // just variable v.
    char text[kMaxVariables * kNameWidth];
    double row[kMaxVariables];
    // An empty result cannot pass unnoticed: each numeric column in the table expects at least one
    // value. GETBY_EX also takes reading back to the first row, which lets the test call this
    // function once per numeric column of the same file.
    if (!GETBY_EX(&kFile)) return values;
    for (;;) {
        RORVC_EX(text, row, &kFile);
        // The end shows only after a read has been tried, so the test stands between the read and
        // the push; pushing first would add a value that belongs to no row.
        if (INQEOF_EX(&kFile)) break;
        // Variables count from 1 and the row array from 0.
        values.push_back(row[v - 1]);
    }
    return values;
}

TEST(WriterFiles, OpenWithTheNamesTypesAndValuesTheirWritersFixed) {
    // A std::string and not a literal, so that the chains of + below join strings; two bare
    // literals cannot be added.
    const std::string arrow = " \u2192 ";
    // head(iris, 3) as write.csv writes it, plain or compressed.
    const std::vector<Column> irisColumns = {
        {"SEPAL_LENGTH", "Sepal.Length", false, {5.1, 4.9, 4.7}},
        {"SEPAL_WIDTH", "Sepal.Width", false, {3.5, 3, 3.2}}};
    // Names all four renamed columns in file order, although irisColumns lists only the first two.
    // The plain, bz2 and xz cases share both expectations, so compression must change nothing.
    const std::string irisNotes = "Variables renamed from their headers: Sepal.Length" + arrow +
                                  "SEPAL_LENGTH, " + "Sepal.Width" + arrow +
                                  "SEPAL_WIDTH, Petal.Length" + arrow + "PETAL_LENGTH, " +
                                  "Petal.Width" + arrow + "PETAL_WIDTH.\n";
    // Expected names are upper case, with other characters turned into underscores and a limit of
    // 12 characters: "Score 2023 (%)" becomes SCORE_2023__. When the cut makes two names equal,
    // the later one ends in a digit: household_income_a gives HOUSEHOLD_IN and household_income_b
    // gives HOUSEHOLD_I2. Where both notes apply, the renames come before the row names. Each
    // fault text words the failure that its case would reveal.
    const WriterCase cases[] = {
        {"R's write.csv row names refused as an empty name",
         "r_write_csv_rownames.csv",
         {{"ROWNAME", "", true, {}},
          {"MPG", "", false, {21, 21, 22.8}},
          {"CYL", "", false, {6, 6, 4}}},
         1,
         "The first column has no header: it holds the row names, read as the text variable "
         "ROWNAME and made the ID variable.\n",
         "Mazda RX4   "},
        {"R's dotted names refused", "r_write_csv_iris.csv", irisColumns, 0, irisNotes},
        {"R's bzfile write.csv refused as a binary file", "r_write_csv_iris.csv.bz2", irisColumns,
         0, irisNotes},
        {"R's xzfile write.csv refused as a binary file", "r_write_csv_iris.csv.xz", irisColumns, 0,
         irisNotes},
        {"R's default write.table (blanks, quotes, row names) refused at a closing quote",
         "r_write_table_default.txt",
         {{"ROWNAME", "", true, {}}, {"X", "", false, {1.5, M, -3}}, {"NAME", "", true, {}}},
         1,
         "The first column has no header: it holds the row names, read as the text variable "
         "ROWNAME and made the ID variable.\n",
         "1           "},
        {"R's write.table without row names refused at a closing quote",
         "r_write_table_default_norownames.txt",
         {{"X", "", false, {1.5, M, -3}}, {"NAME", "", true, {}}},
         0,
         ""},
        {"R's write.csv2 (semicolons, decimal comma) read as one bad name",
         "r_write_csv2.csv",
         {{"LEN", "", false, {1.5, -2.25, M}},
          {"DOSE", "", true, {}},
          {"N", "", false, {10, 20, 30}}},
         0,
         "The decimal comma was chosen: numbers in the first rows are written with a comma and "
         "none with a point, so 1,5 is read as 1.5 (USE ... / DECIMAL POINT chooses the "
         "point).\n"},
        {"R's tab-separated write.table misread",
         "r_write_table_tab.tsv",
         {{"SEPAL_LENGTH", "Sepal.Length", false, {5.1, 4.9, 4.7}}},
         0,
         "Variables renamed from their headers: Sepal.Length" + arrow + "SEPAL_LENGTH, " +
             "Sepal.Width" + arrow + "SEPAL_WIDTH, Petal.Length" + arrow + "PETAL_LENGTH, " +
             "Petal.Width" + arrow + "PETAL_WIDTH.\n"},
        {"R's write.table row names (a header one field short) refused as a ragged row",
         "r_write_table_rownames.tsv",
         {{"ROWNAME", "", true, {}},
          {"OZONE", "", false, {41, 36, 12}},
          {"SOLAR_R", "Solar.R", false, {190, 118, 149}},
          {"WIND", "", false, {7.4, 8, 12.6}}},
         1,
         "Variables renamed from their headers: Solar.R" + arrow +
             "SOLAR_R.\n"
             "The first column has no header: it holds the row names, read as the text variable "
             "ROWNAME and made the ID variable.\n",
         "1           "},
        {"R's write.table(sep = \",\") row names refused as a ragged row",
         "r_write_table_rownames_comma.csv",
         {{"ROWNAME", "", true, {}},
          {"MPG", "", false, {21, 21, 22.8}},
          {"CYL", "", false, {6, 6, 4}}},
         1,
         "The first column has no header: it holds the row names, read as the text variable "
         "ROWNAME and made the ID variable.\n",
         "Mazda RX4   "},
        {"pandas' index and long names refused",
         "pandas_index.csv",
         {{"ROWNAME", "", true, {}},
          {"HOUSEHOLD_IN", "household_income_a", false, {1.5, M, 3}},
          {"HOUSEHOLD_I2", "household_income_b", false, {2, 4, M}},
          {"SCORE_2023__", "Score 2023 (%)", false, {0.5, 0.25, 0.125}},
          {"SCORE_2024__", "Score 2024 (%)", false, {1, 2, 4}}},
         1,
         "Variables renamed from their headers: household_income_a" + arrow + "HOUSEHOLD_IN, " +
             "household_income_b" + arrow + "HOUSEHOLD_I2, Score 2023 (%)" + arrow +
             "SCORE_2023__, Score 2024 (%)" + arrow +
             "SCORE_2024__.\n"
             "The first column has no header: it holds the row names, read as the text "
             "variable ROWNAME and made the ID variable.\n",
         "0           "},
        {"pandas' gzip file refused as bytes that are not text",
         "pandas_index.csv.gz",
         {{"ROWNAME", "", true, {}},
          {"HOUSEHOLD_IN", "household_income_a", false, {1.5, M, 3}},
          {"HOUSEHOLD_I2", "household_income_b", false, {2, 4, M}}},
         1,
         "Variables renamed from their headers: household_income_a" + arrow + "HOUSEHOLD_IN, " +
             "household_income_b" + arrow + "HOUSEHOLD_I2, Score 2023 (%)" + arrow +
             "SCORE_2023__, Score 2024 (%)" + arrow +
             "SCORE_2024__.\n"
             "The first column has no header: it holds the row names, read as the text "
             "variable ROWNAME and made the ID variable.\n",
         "0           "},
        {"pandas' NaN made the columns text",
         "pandas_nan_pipe.csv",
         {{"HOUSEHOLD_IN", "household_income_a", false, {1.5, M, 3}},
          {"HOUSEHOLD_I2", "household_income_b", false, {2, 4, M}}},
         0,
         "Variables renamed from their headers: household_income_a" + arrow + "HOUSEHOLD_IN, " +
             "household_income_b" + arrow + "HOUSEHOLD_I2, Score 2023 (%)" + arrow +
             "SCORE_2023__, Score 2024 (%)" + arrow + "SCORE_2024__.\n"},
        {"NumPy's nan made the columns text",
         "numpy_savetxt.csv",
         {{"A", "", false, {1, M, 3}}, {"B", "", false, {M, 2.5, -4}}},
         0,
         ""},
        {"NumPy's default blank delimiter read as one text column without a word",
         "numpy_savetxt_blanks.txt",
         {{"A_B", "a b", true, {}}},
         0,
         "Variables renamed from their headers: a b" + arrow +
             "A_B.\n"
             "A_B is the only column: its header 'a b' holds blanks, and blanks do not separate "
             "fields. Write the file with commas or tabs (R: write.csv; NumPy: savetxt with "
             "delimiter=',') and open that file.\n"},
    };
    std::ostringstream out;
    setOutputStream(&out);
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.file);
        // Emptied before the file is opened and not just before the notes are printed, so the
        // comparison at the end of the case also fails if opening or reading the file prints
        // anything.
        out.str("");
        // Fatal, unlike the checks below, because they all need an open file; a failure here ends
        // the whole test and shows what was printed for this file.
        ASSERT_TRUE(useDataFile(std::string(ORV_TEST_DATA_DIR) + "/writers/" + c.file))
            << c.fault << ": " << out.str();
        for (std::size_t k = 0; k < c.columns.size(); ++k) {
            const int v = static_cast<int>(k) + 1;
            const Column& want = c.columns[k];
            EXPECT_EQ(variableName(v), want.name) << c.fault;
            EXPECT_EQ(renamedFrom(v), want.renamedFrom) << c.fault;
            EXPECT_EQ(isStringVariable(v), want.isString) << c.fault << " (" << want.name << ")";
            if (!want.isString) {
                // Reads the file through to its end, which moves the shared read position.
                EXPECT_EQ(columnValues(v), want.numbers) << c.fault;
            }
        }
        EXPECT_EQ(INQIID_EX(&kFile), c.idVariable) << c.fault;
        if (c.idVariable > 0) {
            // The row names label the cases: the first case's label is its row name.
            char text[kMaxVariables * kNameWidth];
            double row[kMaxVariables];
            // The value checks above have left reading at the end of the file, so the group is
            // started again to get the first case.
            ASSERT_EQ(GETBY_EX(&kFile), 1);
            RORVC_EX(text, row, &kFile);
            // Each variable owns kNameWidth characters of text, so variable 1 starts at offset 0.
            // The slice is not trimmed, hence the trailing blanks in the expected labels: "Mazda
            // RX4" is followed by three.
            const std::string label(text + (c.idVariable - 1) * kNameWidth, kNameWidth);
            EXPECT_EQ(label, c.firstRowName) << c.fault;
        }
        printDataFileNotes();
        EXPECT_EQ(out.str(), c.notes) << c.fault;
    }
    // The open file and the pending error outlive this test body, so they are cleared once the
    // last case is done.
    closeDataFile();
    clearPendingError();
    setOutputStream(nullptr);
}

}  // namespace
}  // namespace orv::kernel
