// The reader of SPSS, Stata and SAS files: the fixtures of tests/data/statfiles (written by R's
// haven, their script beside them) read to the same numbers as the same data written as CSV,
// their labels, missing-value codes, dates and names; a portable file and a file with a weight
// variable written here by ReadStat's own writer; every cut-short or damaged file refused.
#include <gtest/gtest.h>
#include <readstat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/data/case_store.h"
#include "kernel/data/csv_reader.h"
#include "kernel/data/data_messages.h"
#include "kernel/data/readstat_reader.h"
#include "tests/support/files.h"

namespace {

using namespace orv::kernel;

const std::string kDir = std::string(ORV_TEST_DATA_DIR) + "/statfiles/";

struct Read {
    CsvTable table;
    StatFileInfo info;
    CsvError error;
    bool ok = false;
};

Read readFile(const std::string& path, bool store = false) {
    Read r;
    CsvOptions options;
    options.caseStore = store;
    r.ok = readStatFile(path, statFileFormatOfPath(path), options, r.table, r.info, r.error);
    return r;
}

const CsvColumn* columnNamed(const CsvTable& table, const std::string& name) {
    for (const CsvColumn& c : table.columns)
        if (c.name == name) return &c;
    return nullptr;
}

int columnIndex(const CsvTable& table, const std::string& name) {
    for (std::size_t c = 0; c < table.columns.size(); ++c)
        if (table.columns[c].name == name) return static_cast<int>(c);
    return -1;
}

TEST(StatFileFormat, IsKnownByItsFirstBytesWhateverTheName) {
    struct Case {
        const char* file;
        StatFileFormat format;
    };
    const Case cases[] = {
        {"survey.sav", StatFileFormat::Spss},        {"survey.zsav", StatFileFormat::Spss},
        {"visits.dta", StatFileFormat::Stata},       {"survey.sas7bdat", StatFileFormat::Sas},
        {"small.xpt", StatFileFormat::SasTransport}, {"survey.csv", StatFileFormat::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(statFileFormatOfPath(kDir + c.file), c.format);
        // The name says nothing: the same bytes under a CSV name are the same format.
        const std::string copy = ::testing::TempDir() + "renamed_" + std::to_string(::getpid()) +
                                 ".csv";
        std::filesystem::copy_file(kDir + c.file, copy,
                                   std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(statFileFormatOfPath(copy), c.format);
        std::filesystem::remove(copy);
    }
    // Text that merely starts like one is no such file, and a short start is none.
    EXPECT_EQ(statFileFormatOf("$FL"), StatFileFormat::None);
    EXPECT_EQ(statFileFormatOf("id,age\n1,2\n"), StatFileFormat::None);
    EXPECT_EQ(statFileFormatOf(std::string("\x72\x02\x01\x00", 4)), StatFileFormat::Stata);
    EXPECT_EQ(statFileFormatOf(std::string("\x72\x03\x01\x00", 4)), StatFileFormat::None);
}

// survey.csv holds the numeric variables of survey.sav with user-missing and system-missing
// cells empty (haven's zap_missing on read_sav(user_na = TRUE)): every reading of the SPSS
// file must give those numbers, cell for cell, in the heap and in the case store alike.
TEST(StatFileReader, SpssNumbersEqualTheSameDataAsCsvWithTheUserMissingApplied) {
    CsvTable csv;
    CsvError csvError;
    ASSERT_TRUE(readCsvFile(kDir + "survey.csv", csv, csvError)) << csvError.where;
    for (const char* file : {"survey.sav", "survey.zsav"}) {
        for (bool store : {false, true}) {
            SCOPED_TRACE(std::string(file) + (store ? " (case store)" : " (heap)"));
            const Read r = readFile(kDir + file, store);
            ASSERT_TRUE(r.ok) << r.error.number << " " << r.error.where;
            ASSERT_EQ(r.table.cases, csv.cases);
            EXPECT_EQ(store, r.table.store != nullptr);
            for (const CsvColumn& expected : csv.columns) {
                const CsvColumn* got = columnNamed(r.table, expected.name);
                ASSERT_NE(got, nullptr) << expected.name;
                ASSERT_FALSE(got->isString);
                for (std::size_t i = 0; i < csv.cases; ++i)
                    EXPECT_EQ(got->values()[i], expected.values()[i])
                        << expected.name << " case " << i + 1;
            }
            const CsvColumn* name = columnNamed(r.table, "NAME");
            ASSERT_NE(name, nullptr);
            ASSERT_TRUE(name->isString);
            EXPECT_EQ(name->stringValue(0), "case 01");
            EXPECT_EQ(name->stringValue(3), "");  // the empty string is missing
        }
    }
}

TEST(StatFileReader, KeepsLabelsCodesDatesAndLongNames) {
    const Read sav = readFile(kDir + "survey.sav");
    ASSERT_TRUE(sav.ok);
    const int q1 = columnIndex(sav.table, "Q1"), income = columnIndex(sav.table, "INCOME");
    const int score = columnIndex(sav.table, "SCORE_AFTER_"), born = columnIndex(sav.table, "BORN");
    ASSERT_TRUE(q1 >= 0 && income >= 0 && score >= 0 && born >= 0);
    const auto& v = sav.info.variables;
    EXPECT_EQ(v[q1].label, "Satisfaction with the service");
    EXPECT_EQ(v[q1].missingCodes, "9");
    EXPECT_EQ(v[income].missingCodes, "-99 thru -90");
    // The script sets income[c(3, 7, 11)] to -99, -95 and -90: cases 2, 6 and 10 from 0.
    ASSERT_EQ(v[income].codedMissingCases, (std::vector<std::uint32_t>{2, 6, 10}));
    EXPECT_FALSE(v[q1].codedMissingCases.empty());
    ASSERT_EQ(v[q1].valueLabels.size(), 4u);
    EXPECT_EQ(v[q1].valueLabels[3].value, "9");
    EXPECT_EQ(v[q1].valueLabels[3].label, "Don't know");
    EXPECT_EQ(v[born].dateUnit, "seconds since 14 October 1582");
    EXPECT_EQ(v[score].dateUnit, "");
    // The 32-character SPSS name is cut by the header rule, and the header kept.
    EXPECT_EQ(sav.table.columns[static_cast<std::size_t>(score)].header,
              "score_after_the_second_interview");
    EXPECT_EQ(sav.info.weightVariable, 0);

    const Read dta = readFile(kDir + "visits.dta");
    ASSERT_TRUE(dta.ok);
    const int rating = columnIndex(dta.table, "RATING"), visit = columnIndex(dta.table, "VISIT");
    ASSERT_TRUE(rating >= 0 && visit >= 0);
    const StatVariableInfo& r = dta.info.variables[static_cast<std::size_t>(rating)];
    EXPECT_EQ(r.codedMissingCases, (std::vector<std::uint32_t>{3, 8}));  // .a and .b
    EXPECT_EQ(r.codedTags, ".a .b");
    EXPECT_EQ(r.valueLabels.back().value, ".a");
    EXPECT_EQ(dta.info.variables[static_cast<std::size_t>(visit)].dateUnit,
              "days since 1 January 1960");
    // as.numeric(as.Date("2020-03-01") - as.Date("1960-01-01")) = 21975
    EXPECT_EQ(dta.table.columns[static_cast<std::size_t>(visit)].values()[0], 21975.0);
    EXPECT_EQ(dta.table.columns[static_cast<std::size_t>(rating)].values()[3], kMissingCode);
    EXPECT_EQ(columnNamed(dta.table, "TOWN")->stringValue(3),
              "S\xC3\xBC"
              "d");

    const Read xpt = readFile(kDir + "small.xpt");
    ASSERT_TRUE(xpt.ok) << xpt.error.where;
    ASSERT_EQ(xpt.table.cases, 6u);  // the transport file gives no count: counted first
    EXPECT_EQ(columnNamed(xpt.table, "X")->values()[2], kMissingCode);
    EXPECT_EQ(columnNamed(xpt.table, "Y")->values()[5], 12.5);
}

// ----- files written here by ReadStat's writer -----

ssize_t intoFile(const void* bytes, size_t length, void* context) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(bytes), length);
    return static_cast<ssize_t>(length);
}

// A file of two numeric variables A and W (W named the weight variable) and a string S.
std::string writtenFile(bool portable, const std::vector<double>& a) {
    std::string bytes;
    readstat_writer_t* writer = readstat_writer_init();
    readstat_set_data_writer(writer, intoFile);
    readstat_variable_t* va = readstat_add_variable(writer, "A", READSTAT_TYPE_DOUBLE, 0);
    readstat_variable_set_label(va, "the first");
    readstat_variable_add_missing_double_value(va, 99);
    readstat_variable_t* vw = readstat_add_variable(writer, "W", READSTAT_TYPE_DOUBLE, 0);
    readstat_variable_t* vs = readstat_add_variable(writer, "S", READSTAT_TYPE_STRING, 8);
    if (!portable) readstat_writer_set_fweight_variable(writer, vw);
    const auto n = static_cast<long>(a.size());
    if (portable)
        readstat_begin_writing_por(writer, &bytes, n);
    else
        readstat_begin_writing_sav(writer, &bytes, n);
    for (std::size_t i = 0; i < a.size(); ++i) {
        readstat_begin_row(writer);
        if (std::isnan(a[i]))
            readstat_insert_missing_value(writer, va);
        else
            readstat_insert_double_value(writer, va, a[i]);
        readstat_insert_double_value(writer, vw, static_cast<double>(i + 1));
        readstat_insert_string_value(writer, vs, i % 2 ? "odd" : "even");
        readstat_end_row(writer);
    }
    readstat_end_writing(writer);
    readstat_writer_free(writer);
    return bytes;
}

TEST(StatFileReader, ReadsPortableFilesAndNamesTheWeightVariable) {
    const std::vector<double> a = {1.5, NAN, 99, -4, 1e10};
    for (bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable" : "sav");
        const std::string bytes = writtenFile(portable, a);
        EXPECT_EQ(statFileFormatOf(bytes.substr(0, kStatProbeBytes)),
                  portable ? StatFileFormat::SpssPortable : StatFileFormat::Spss);
        CsvTable table;
        StatFileInfo info;
        CsvError error;
        ASSERT_TRUE(parseStatBytes(bytes, "mem", CsvOptions{}, table, info, error)) << error.where;
        ASSERT_EQ(table.cases, a.size());
        const double expected[] = {1.5, kMissingCode, kMissingCode, -4, 1e10};
        for (std::size_t i = 0; i < a.size(); ++i)
            EXPECT_EQ(table.columns[0].values()[i], expected[i]);
        EXPECT_EQ(info.variables[0].codedMissingCases, (std::vector<std::uint32_t>{2}));
        EXPECT_EQ(info.variables[0].label, "the first");
        EXPECT_EQ(table.columns[2].stringValue(1), "odd");
        EXPECT_EQ(info.weightVariable, portable ? 0 : 2);
    }
}

// A file of `variables` numeric variables V1, V2, ... and one case holding `value` in each.
std::string wideFile(int variables, double value) {
    std::string bytes;
    readstat_writer_t* writer = readstat_writer_init();
    readstat_set_data_writer(writer, intoFile);
    std::vector<readstat_variable_t*> columns;
    for (int v = 1; v <= variables; ++v) {
        std::string name = "V";  // appended: GCC 12 warns falsely on "V" + to_string
        name += std::to_string(v);
        columns.push_back(readstat_add_variable(writer, name.c_str(), READSTAT_TYPE_DOUBLE, 0));
    }
    readstat_begin_writing_sav(writer, &bytes, 1);
    readstat_begin_row(writer);
    for (readstat_variable_t* column : columns) readstat_insert_double_value(writer, column, value);
    readstat_end_row(writer);
    readstat_end_writing(writer);
    readstat_writer_free(writer);
    return bytes;
}

// The limits a CSV file has hold for these files, with the same errors.
TEST(StatFileReader, KeepsTheLimitsOfEveryDataFile) {
    struct Case {
        const char* fault;
        int variables;
        double value;
        int error;  // 0: read
    };
    const Case cases[] = {
        {"the most columns a file has refused", kMaxFileColumns, 1.5, 0},
        {"a column beyond them read", kMaxFileColumns + 1, 1.5, kErrTooManyVariables},
        {"the missing-value code read as data", 3, kMissingCode, kErrReservedValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        CsvTable table;
        StatFileInfo info;
        CsvError error;
        const bool read = parseStatBytes(wideFile(c.variables, c.value), "wide.sav", CsvOptions{},
                                         table, info, error);
        EXPECT_EQ(read, c.error == 0);
        if (c.error == 0) {
            EXPECT_EQ(table.columns.size(), static_cast<std::size_t>(c.variables));
            EXPECT_EQ(table.columns.back().values()[0], c.value);
        } else {
            EXPECT_EQ(error.number, c.error);
            EXPECT_NE(error.where.find("wide.sav"), std::string::npos) << error.where;
        }
    }
}

// The values go to the store 65,536 cases at a time: cases on both sides of every cut, with
// missing values and texts among them, keep their place, with the header's count (SPSS) and
// with the cases counted first (portable).
TEST(StatFileReader, CasesPastOneChunkKeepTheirPlace) {
    std::vector<double> a(150001);
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] = i % 1000 == 7 ? NAN : static_cast<double>(i) / 4;
    for (bool portable : {false, true}) {
        const std::string bytes = writtenFile(portable, a);
        for (bool store : {false, true}) {
            SCOPED_TRACE(std::string(portable ? "portable" : "sav") +
                         (store ? ", store" : ", heap"));
            CsvTable table;
            StatFileInfo info;
            CsvError error;
            CsvOptions options;
            options.caseStore = store;
            ASSERT_TRUE(parseStatBytes(bytes, "mem", options, table, info, error)) << error.where;
            ASSERT_EQ(table.cases, a.size());
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < a.size(); ++i) {
                // 99 (case 396) is the file's user-missing value.
                const double want = std::isnan(a[i]) || a[i] == 99 ? kMissingCode : a[i];
                if (table.columns[0].values()[i] != want) ++wrong;
                if (table.columns[1].values()[i] != static_cast<double>(i + 1)) ++wrong;
                if (table.columns[2].stringValue(i) != (i % 2 ? "odd" : "even")) ++wrong;
            }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// Every cut of a file short of its end, and bytes changed at every stretch of it, is either
// refused with a data-file error or read to a table of the declared shape; nothing crashes.
TEST(StatFileReader, RefusesCutShortAndDamagedFiles) {
    for (const char* file :
         {"survey.sav", "survey.zsav", "visits.dta", "small.xpt", "survey.sas7bdat"}) {
        SCOPED_TRACE(file);
        const std::string bytes = orv::test::slurp(kDir + file);
        int refused = 0;
        for (std::size_t cut = 4; cut < bytes.size();
             cut += std::max<std::size_t>(1, bytes.size() / 97)) {
            CsvTable table;
            StatFileInfo info;
            CsvError error;
            if (!parseStatBytes(bytes.substr(0, cut), "cut", CsvOptions{}, table, info, error)) {
                ++refused;
                EXPECT_TRUE(
                    error.number == kErrStatFileDamaged || error.number == kErrDataFileEmpty ||
                    (error.number >= kFirstDataFileError && error.number <= kLastDataFileError))
                    << error.number;
                EXPECT_NE(error.where.find("cut"), std::string::npos) << error.where;
            }
        }
        EXPECT_GT(refused, 0);
        for (std::size_t at = 0; at < bytes.size(); at += 7) {
            std::string damaged = bytes;
            damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
            CsvTable table;
            StatFileInfo info;
            CsvError error;
            if (parseStatBytes(damaged, "damaged", CsvOptions{}, table, info, error)) {
                EXPECT_EQ(table.columns.size(), info.variables.size());
            } else {
                EXPECT_NE(error.number, 0);
            }
        }
    }
    // A cut-short SPSS file is refused through the file path too, naming it.
    const std::string cut = ::testing::TempDir() + "cut_" + std::to_string(::getpid()) + ".sav";
    const std::string bytes = orv::test::slurp(kDir + "survey.sav");
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 40);
    const Read r = readFile(cut);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.number, kErrStatFileDamaged);
    EXPECT_NE(r.error.where.find(cut), std::string::npos);
    std::filesystem::remove(cut);
}

}  // namespace
