// What is in the data file: per variable its type, how many values are present and missing,
// the mean, standard deviation, minimum and maximum of a numeric variable, and the number of
// distinct values (of text and numeric variables alike), over the cases of the current
// by-group and sample.
// DESCRIBE prints these as one table per by-group.
//
// Every case counts once: FREQUENCY and WEIGHT describe how a command should count the cases,
// not what the file holds, so they do not apply. The mean is correctly rounded and the standard
// deviation (the sample one, with n - 1 in the denominator) is the square root of the correctly
// rounded variance, both from exact sums of the values and of their squares
// (platform/exact_sums.h). Values those sums cannot hold (a non-finite value, a column spanning
// more than 170 binary places, more than 2^31 values) take Welford's running update of the mean
// and the sum of squared deviations (Welford 1962) instead. The deviation is missing below two
// values, as are mean, minimum and maximum without any.
#ifndef ORV_KERNEL_VARIABLE_SUMMARY_H
#define ORV_KERNEL_VARIABLE_SUMMARY_H

#include <cstddef>
#include <string>
#include <vector>

#include "platform/exact_sums.h"

namespace orv::kernel {

// Messages of catalogue 1 (message space) the table is made of.
inline constexpr int kMsgDescribeTitle = 280;
inline constexpr int kMsgHeadVariable = 281;  // 281..290: the column headings, in order
inline constexpr int kMsgHeadDistinct = 290;
inline constexpr int kMsgTypeNumeric = 291;
inline constexpr int kMsgTypeText = 292;

struct VariableSummary {
    int variable = 0;
    std::string name;
    std::string renamedFrom;  // the header, when the variable was renamed from it
    bool isText = false;
    std::size_t valid = 0;
    std::size_t missing = 0;
    // Numeric variables (the missing-value code where undefined):
    double mean = 0.0;
    double standardDeviation = 0.0;
    double minimum = 0.0;
    double maximum = 0.0;
    // Distinct non-missing values (texts compared byte by byte, numbers by value); not known
    // for a summary merged from the parts of the data (SummaryFromStates).
    std::size_t distinct = 0;
    bool distinctKnown = true;
    // The exact sums the mean and deviation came from (exactSums false: Welford's instead).
    exact_sums::ColumnSums sums;
    bool exactSums = false;
    // An SPSS, Stata or SAS file: the variable label, how many of the missing values the file's
    // own codes made missing (user-missing values and ranges, extended missing values), and
    // the number of value labels.
    std::string label;
    std::size_t codedMissing = 0;
    std::size_t valueLabels = 0;
};

// The summary of one variable (numbered from 1) over the current by-group and sample.
VariableSummary summarizeVariable(int variable);

// The summaries of the variables over the current by-group and sample, polling for Ctrl-C and
// moving the progress display on every 2^16 values of all the variables together (so also
// over many short columns): false after an interrupt, with its error printed (common message
// 21, "Interrupted by the user ...") and the summaries incomplete.
bool summarizeVariables(const std::vector<int>& variables, std::vector<VariableSummary>& summaries);

// A distributed DESCRIBE (kernel/core/state_exchange.h), by-group `group` (1 the first):
// SummaryToState hands the summaries' mergeable part (platform/summary_state.h) to the caller
// instead of printing them; SummaryFromState replaces their counts, extremes, mean and
// deviation by those of the merged state handed in, the distinct values then unknown. False,
// the error printed (E750, E751, memory), stops the command.
bool SummaryToState(int group, const std::vector<VariableSummary>& summaries);
bool SummaryFromState(int group, std::vector<VariableSummary>& summaries);

// Prints the title and the table of the summaries: name, header (a column only when some
// variable was renamed), type, valid and missing counts, mean, standard deviation, minimum and
// maximum in the FORMAT width and decimals (left empty for text), distinct values. For an SPSS,
// Stata or SAS file also the variable label, the coded missing values and the number of value
// labels (each a column only when some variable has one), then a table of the value labels.
void printVariableSummaries(const std::vector<VariableSummary>& summaries);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_VARIABLE_SUMMARY_H
