// USE of SPSS, Stata and SAS files as a user gives it: the correlations R's cor gives on the
// file read by haven with the user-missing codes applied (tests/data/statfiles/survey_cor.csv,
// from make_statfiles.R), the same as from the data written as CSV; the notes, DESCRIBE's
// labels in text and JSON; and the refusals (a cut-short file, USE's text options).
#include <gtest/gtest.h>
#include <readstat.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/data/csv_reader.h"
#include "kernel/data/readstat_reader.h"
#include "tests/host/run_orv.h"
#include "tests/host/terminal.h"
#include "tests/support/json_matrices.h"

namespace {

using orv::test::contains;
using orv::test::runOrv;

const std::string kDir = std::string(ORV_TEST_DATA_DIR) + "/statfiles/";
// The order matters: the Pearson test uses an index into this array as the row or column number in
// survey_cor.csv, so both must list the variables alike. The last name is the long header
// score_after_the_second_interview cut to its first 12 characters.
const char* const kVariables[] = {"ID", "AGE", "Q1", "INCOME", "SCORE_AFTER_"};

// A line break at the end of the text adds no empty last element, and a last line without a break
// is still kept. The break itself is dropped.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// survey_cor.csv: a header, then per row its name and five correlations.
std::vector<std::vector<double>> rCorrelations() {
    // A file that can't be opened makes every getline fail, so the result is empty rather than an
    // error here; the caller's check for five rows catches it.
    std::ifstream in(kDir + "survey_cor.csv");
    std::string line;
    // Read and dropped: the header would otherwise become a row, and std::stod throws on a field
    // that is no number.
    std::getline(in, line);
    std::vector<std::vector<double>> r;
    while (std::getline(in, line)) {
        std::vector<double> row;
        std::istringstream fields(line);
        std::string field;
        // Takes the row's name off the stream, so that the loop below meets only numbers.
        std::getline(fields, field, ',');
        while (std::getline(fields, field, ',')) row.push_back(std::stod(field));
        r.push_back(row);
    }
    return r;
}

TEST(StatFileUse, PearsonEqualsRsCorWithTheUserMissingAppliedAndTheCsvData) {
    const auto r = rCorrelations();
    // Must stop the test, not just report: the loops below index r up to row 4.
    ASSERT_EQ(r.size(), 5u);
    const std::string list = "ID AGE Q1 INCOME ";
    // One reference for three inputs: the two SPSS files must have their user-missing codes
    // applied by USE to reach the same figures as the CSV data.
    for (const char* file : {"survey.sav", "survey.zsav", "survey.csv"}) {
        SCOPED_TRACE(file);
        // The CSV file keeps the long header, so its name is cut the same way.
        const auto run = runOrv(
            {"--json", "-e", "USE " + kDir + file, "-e", "PEARSON " + list + "SCORE_AFTER_"});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const auto matrices = orv::test::matricesOf(lines(run.out));
        // An ASSERT, because at() below throws when the key is absent.
        ASSERT_EQ(matrices.count("correlation"), 1u) << run.out;
        const auto& m = matrices.at("correlation");
        for (int i = 0; i < 5; ++i) {
            // A correlation matrix is symmetric, so the lower triangle with its diagonal is
            // enough: 15 elements for 5 variables.
            for (int j = 0; j <= i; ++j) {
                orv::test::Json value;
                ASSERT_TRUE(orv::test::printedElement(m, kVariables[i], kVariables[j], value));
                // R and orv may round differently in the last bits, so the match is to 1e-12 and
                // not exact.
                EXPECT_NEAR(value.number(), r[i][j], 1e-12)
                    << kVariables[i] << " " << kVariables[j];
            }
        }
    }
}

TEST(StatFileUse, NotesAndDescribeShowWhatTheFileDefines) {
    struct Case {
        const char* file;
        std::vector<std::string> shown;
    };
    // Each piece is looked for on its own, so their order here is free, but the runs of blanks
    // inside a piece must match the printed column widths exactly.
    const Case cases[] = {
        {"survey.sav",
         {"Data file", "score_after_the_second_interview \u2192 SCORE_AFTER_",
          "The file's own missing-value codes are applied (those values are missing): Q1 (9), "
          "INCOME (-99 thru -90).",
          "Dates and times are read as numbers in the file's units: BORN (seconds since 14 October "
          "1582).",
          "Label", "Coded", "Monthly income",
          // INCOME: 20 valid, 4 missing (3 in the user-missing range, 1 system-missing).
          "Monthly income                 numeric       20        4        3",
          "Value labels of the data file", "Q1            9      Don't know"}},
        {"visits.dta",
         {"RATING (.a .b)", "VISIT (days since 1 January 1960)", "Rating of the visit",
          "RATING        .a     refused"}},
        {"small.xpt", {"Data file", "GRP           text"}},
        {"survey.sas7bdat", {"Data file", "SCORE_AFTER_"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto run = runOrv({"-e", "USE " + kDir + c.file, "-e", "DESCRIBE"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        for (const std::string& piece : c.shown)
            EXPECT_TRUE(contains(run.out, piece)) << piece << "\n" << run.out;
    }
    // JSON: the label beside the name in the table, and the value labels as rows of their own.
    const auto json = runOrv(
        {"--json", "-e", "USE " + kDir + "visits.dta", "-e", "DESCRIBE RATING"});
    // The figures follow the order of the text table: 10 valid, 2 missing, and 2 of the missing
    // ones coded, here by .a and .b.
    EXPECT_TRUE(contains(json.out, "[\"RATING\",\"Rating of the visit\",\"numeric\",10,2,2,"))
        << json.out;
    EXPECT_TRUE(contains(json.out, "[\"RATING\",\".a\",\"refused\"]")) << json.out;
    // A text file shows none of these columns.
    const auto csv = runOrv({"-e", "USE " + kDir + "survey.csv", "-e", "DESCRIBE"});
    EXPECT_FALSE(contains(csv.out, "Coded")) << csv.out;
    EXPECT_FALSE(contains(csv.out, "Label")) << csv.out;
}

// The callback through which ReadStat hands over the bytes of the file it writes. The context is
// the pointer given to readstat_begin_writing_sav, here a std::string, and the bytes are appended
// in the order they come. The return value must be the number of bytes taken, as ReadStat treats a
// short count as a failed write.
ssize_t intoString(const void* bytes, size_t length, void* context) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(bytes), length);
    return static_cast<ssize_t>(length);
}

TEST(StatFileUse, TheFilesWeightVariableIsNamedAndNotApplied) {
    std::string bytes;
    readstat_writer_t* writer = readstat_writer_init();
    readstat_set_data_writer(writer, intoString);
    readstat_variable_t* x = readstat_add_variable(writer, "X", READSTAT_TYPE_DOUBLE, 0);
    readstat_variable_t* w = readstat_add_variable(writer, "W", READSTAT_TYPE_DOUBLE, 0);
    // Set before writing begins, since the weight variable is recorded ahead of the rows in the
    // file.
    readstat_writer_set_fweight_variable(writer, w);
    // The 3 is the row count declared to ReadStat; it must equal the number of rows the loop
    // writes.
    readstat_begin_writing_sav(writer, &bytes, 3);
    for (int i = 0; i < 3; ++i) {
        readstat_begin_row(writer);
        readstat_insert_double_value(writer, x, i);
        // A constant weight of 10 makes a wrongly applied weight visible: as a frequency it would
        // give 30 cases and a variance of 20/29, about 0.69, instead of 3 cases and 1.
        readstat_insert_double_value(writer, w, 10.0);
        readstat_end_row(writer);
    }
    // The bytes are complete only after this call, so it comes before the writer is freed and the
    // string is saved to a file.
    readstat_end_writing(writer);
    readstat_writer_free(writer);
    orv::test::TempFolder folder("weight");
    const std::string path = folder.file("weighted.sav", bytes);
    const auto run = runOrv({"-e", "USE " + path, "-e", "COVARIANCE X"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "The file names W as its weight variable: WEIGHT W uses it."))
        << run.out;
    // Unweighted: 3 cases, the variance of 0, 1, 2 is 1.
    EXPECT_TRUE(contains(run.out, "Number of cases: 3")) << run.out;
    EXPECT_TRUE(contains(run.out, "1.0000")) << run.out;
}

TEST(StatFileUse, BadFilesAndTextOptionsAreRefusedNamingTheFile) {
    orv::test::TempFolder folder("bad");
    const std::string whole = orv::test::slurp(kDir + "survey.sav");
    // Half of a good file: its beginning is still that of an SPSS file, but the data end too
    // early.
    const std::string cut = folder.file("cut.sav", whole.substr(0, whole.size() / 2));
    const std::string iris = std::string(ORV_EXAMPLES_DIR) + "/iris.csv";
    // Three commands on standard input: a good USE, a failing one, then a DESCRIBE of a variable
    // that only the first file has.
    const auto run = runOrv({}, "USE " + iris + "\nUSE " + cut + "\nDESCRIBE SEPALLEN\n");
    EXPECT_TRUE(contains(run.err, "Error: The data file " + cut + " is damaged or cut short"))
        << run.err;
    // Piped input is a batch: the file that was open is closed, as after any failed USE,
    // rather than left for later commands to run on unnoticed.
    EXPECT_TRUE(contains(run.err, "that was open is closed")) << run.err;
    EXPECT_EQ(run.status, 1);
    // The file is whole this time, so the refusal can only come from the text option MISSING.
    const auto options = runOrv({"-e", "USE " + kDir + "survey.sav / MISSING 3"});
    EXPECT_EQ(options.status, 1);
    EXPECT_TRUE(contains(options.err, "is an SPSS, Stata or SAS data file")) << options.err;
}

TEST(StatFileUse, AtThePromptADamagedFileLeavesTheOpenOneOpen) {
    orv::test::TempFolder folder("prompt");
    const std::string whole = orv::test::slurp(kDir + "visits.dta");
    // Only the last 300 bytes are missing, so the damage lies at the end of the file.
    const std::string cut = folder.file("cut.dta", whole.substr(0, whole.size() - 300));
    orv::test::Terminal terminal;
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
    // A carriage return is what the Enter key sends on a terminal. Each command is typed only
    // after the prompt has been seen.
    terminal.type("USE " + kDir + "survey.sav\r");
    ASSERT_TRUE(terminal.expect("is open")) << terminal.screen();
    ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
    terminal.type("USE " + cut + "\r");
    ASSERT_TRUE(terminal.expect("is damaged or cut short")) << terminal.screen();
    ASSERT_TRUE(terminal.expect("survey.sav stays open.")) << terminal.screen();
    ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
    // INCOME and its label come from survey.sav, so seeing the label shows that the file is not
    // just reported open but still usable.
    terminal.type("DESCRIBE INCOME\r");
    EXPECT_TRUE(terminal.expect("Monthly income")) << terminal.screen();
    ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
    terminal.type("QUIT\r");
    // The session went on after the failed USE, yet its exit status still reports the failure.
    EXPECT_EQ(terminal.exitStatus(), 1) << terminal.screen();
}

// SAVE ... / DATA of EM's completed cases into a .sav and a .dta holds what the same SAVE
// into a CSV file holds, read back through ReadStat, with the labels of the file USE read and
// the text by-variable as text.
TEST(StatFileUse, CompletedCasesGoBackToSpssAndStataFiles) {
    // The last entry of commands is the analysis that produces the completed cases; those before
    // it are settings. The labelled member is a column index in the saved file: with AGE Q1 INCOME
    // SCORE_AFTER_, index 1 is Q1.
    struct Case {
        const char* fault;
        std::string file;
        std::vector<std::string> commands;
        std::size_t labelled;  // a column with a label
        const char* label;
    };
    const Case cases[] = {
        {"the completed values of the user-missing cells lost",
         "survey.sav",
         {"COVARIANCE AGE Q1 INCOME SCORE_AFTER_ / EM"},
         1,
         "Satisfaction with the service"},
        {"a text by-variable not written as text",
         "visits.dta",
         {"BY TOWN", "COVARIANCE ID VISIT HOUSEHOLD_WE / EM SAMPLE 1-10"},
         0,
         ""},
        {"the numeric ID column lost",
         "visits.dta",
         {"ID ID", "COVARIANCE RATING VISIT HOUSEHOLD_WE / EM"},
         0,
         ""},
        {"a text ID not written as text",
         "visits.dta",
         {"ID TOWN", "COVARIANCE RATING VISIT HOUSEHOLD_WE / EM"},
         0,
         ""},
    };
    using namespace orv::kernel;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        orv::test::TempFolder folder("save");
        // A separate run of orv for each target, with the same commands, so the CSV file can serve
        // as the reference for the others. OUT.SAV checks that an extension in capitals is
        // recognised too.
        for (const char* target : {"out.csv", "out.sav", "out.dta", "OUT.SAV"}) {
            std::vector<std::string> args = {"-e", "USE " + kDir + c.file};
            for (std::size_t k = 0; k + 1 < c.commands.size(); ++k)
                args.insert(args.end(), {"-e", c.commands[k]});
            // SAVE goes just before the analysis, whose results it is to catch.
            args.insert(args.end(),
                        {"-e", "SAVE " + folder.path(target) + " / DATA", "-e", c.commands.back()});
            const auto run = runOrv(args);
            ASSERT_TRUE(contains(run.out, "saved to")) << target << run.out << run.err;
        }
        CsvTable csv;
        CsvError error;
        ASSERT_TRUE(readCsvFile(folder.path("out.csv"), csv, error)) << error.where;
        // Under ID the first column is the ID variable's, in the type it has in the file.
        if (c.commands.front().rfind("ID ", 0) == 0) {
            // Skips the three characters of the command word and its blank: "ID TOWN" gives TOWN,
            // and "ID ID" gives the variable ID.
            const std::string id = c.commands.front().substr(3);
            ASSERT_FALSE(csv.columns.empty());
            EXPECT_EQ(csv.columns[0].name, id);
            EXPECT_EQ(csv.columns[0].isString, id == "TOWN");
        }
        for (const char* target : {"out.sav", "out.dta", "OUT.SAV"}) {
            SCOPED_TRACE(target);
            const std::string path = folder.path(target);
            const StatFileFormat format = statFileFormatOfPath(path);
            // Character 4 is the first letter of the extension: 'd' in out.dta, 's' or 'S' in the
            // two SPSS names.
            EXPECT_EQ(format, target[4] == 'd' ? StatFileFormat::Stata : StatFileFormat::Spss);
            CsvTable table;
            StatFileInfo info;
            ASSERT_TRUE(readStatFile(path, format, CsvOptions{}, table, info, error))
                << error.where;
            // Both sizes are asserted before the loops, which take their bounds from the CSV table
            // and index the other table with them.
            ASSERT_EQ(table.cases, csv.cases);
            ASSERT_EQ(table.columns.size(), csv.columns.size());
            for (std::size_t col = 0; col < csv.columns.size(); ++col) {
                const CsvColumn& want = csv.columns[col];
                const CsvColumn& got = table.columns[col];
                EXPECT_EQ(got.name, want.name);
                // Must hold before the cells are read, since the CSV column's type decides which
                // accessor is used on both columns.
                ASSERT_EQ(got.isString, want.isString) << want.name;
                // Numbers are compared exactly, so the CSV text must carry enough digits to give
                // back the same double. A NaN equals nothing, itself included, so a NaN cell would
                // fail here.
                for (std::size_t i = 0; i < csv.cases; ++i) {
                    if (want.isString)
                        EXPECT_EQ(got.stringValue(i), want.stringValue(i));
                    else
                        EXPECT_EQ(got.values()[i], want.values()[i]) << want.name << " " << i;
                }
            }
            // Tests the first character, so a case with an empty label skips the check.
            if (*c.label) {
                EXPECT_EQ(info.variables[c.labelled].label, c.label);
            }
        }
    }
}

}  // namespace
