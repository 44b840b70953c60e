// Message numbers the module prints, grouped by catalogue: its own (kModuleCatalog, the texts in
// kernel/messages/catalogs/catalog6.txt), the common catalogue (whose number the kernel reports
// in gModule.commonCatalog) and the catalogue of variable notes (kVariableNoteCatalog).
#ifndef ORV_MODULE_MODULE_MESSAGES_H
#define ORV_MODULE_MODULE_MESSAGES_H

#include "platform/common_messages.h"

// ===== the module's catalogue =====
// ----- errors -----
inline constexpr int kModuleErrNoCases = 1;
inline constexpr int kModuleErrNotPositiveDefinite = 2;  // Bartlett's test
inline constexpr int kModuleErrTooFewCasesBartlett = 3;
inline constexpr int kModuleErrNotBinary = 4;          // a value other than 0 or 1
inline constexpr int kModuleErrOptionOther = 7;        // {s} the option word
inline constexpr int kModuleErrEmWeightTooSmall = 11;  // the weight sum of a pass is not above 1
inline constexpr int kModuleErrEmNoStartValues = 12;   // fewer than two complete cases
inline constexpr int kModuleErrOptionPearson = 13;     // {s} the option word
inline constexpr int kModuleErrOptionMoments = 14;     // {s} the option word
inline constexpr int kModuleErrEmptyColumnList = 15;   // no rows before or columns after a '*'
inline constexpr int kModuleErrStringVariable = 16;    // {s} the variable name
inline constexpr int kModuleErrEmVariableWithoutValues = 41;  // {s} the variable
inline constexpr int kModuleErrIterationRange = 42;           // {s} the number given
inline constexpr int kModuleErrPartialWithoutControls = 50;
inline constexpr int kModuleErrPartialControlListed = 51;  // {s} the variable
inline constexpr int kModuleErrPartialWithSection = 52;
inline constexpr int kModuleErrPolychoricCategories = 53;  // {i} the most, {s} the variable
inline constexpr int kModuleErrOptionPolychoric = 54;      // {s} the option word
inline constexpr int kModuleErrDefaultListTooLong =
    100;                                              // {i} the limit, {s} the numeric variables
inline constexpr int kModuleErrConfidenceLevel = 17;  // {d1} the level given
// A distributed run (INQSTATEIO_EX): a command that cannot exchange states, a state that is
// not exact ({s} why), a state handed in that cannot be read.
inline constexpr int kModuleErrNoStateExchange = 95;
inline constexpr int kModuleErrStateNotExact = 96;  // {s} the reason
inline constexpr int kModuleErrBadStateIn = 97;
// ----- warnings (W lines): the command runs as its options were applied -----
inline constexpr int kModuleWarnLastOneHolds = 20;       // {s} the contradicting options
inline constexpr int kModuleWarnAdjustmentHolds = 21;    // {s} the probability options
inline constexpr int kModuleWarnOnlyWithHadiOrEm = 22;   // {s} the option
inline constexpr int kModuleWarnOnlyWithEm = 23;         // {s} the options
inline constexpr int kModuleWarnSaveDataWithoutEm = 40;  // SAVE / DATA before a command not EM

// ----- result titles: the title of command c is message c, +44 after HADI, +47 after EM -----
inline constexpr int kModuleTitleOffsetHadi = 44;
inline constexpr int kModuleTitleOffsetEm = 47;

// ----- case counts, means, significance, saving -----
inline constexpr int kModuleMsgCaseCount = 21;  // {i} cases, {d1} left out (if any)
inline constexpr int kModuleMsgPairCounts = 22;
inline constexpr int kModuleMsgMeansHadi = 23;
inline constexpr int kModuleMsgMeansEm = 24;
inline constexpr int kModuleMsgBartlettTest = 25;  // {d1} chi-square, {i} df, {d2} P
inline constexpr int kModuleMsgTitleBonferroni = 26;
inline constexpr int kModuleMsgTitleDunnSidak = 27;
inline constexpr int kModuleMsgTitleProbabilities = 28;
inline constexpr int kModuleMsgTitleHolm = 64;
inline constexpr int kModuleMsgTitleFdr = 65;
inline constexpr int kModuleMsgTitleLowerLimits = 66;  // {d1} the level in percent
inline constexpr int kModuleMsgTitleUpperLimits = 67;  // {d1} the level in percent
inline constexpr int kModuleMsgMatrixSaved = 29;
inline constexpr int kModuleMsgMeans = 51;
inline constexpr int kModuleMsgRanksDirectForm = 90;  // the rank plan's memory was refused

// ----- HADI -----
inline constexpr int kModuleMsgOutlierCount = 30;  // {i} outlying cases
inline constexpr int kModuleMsgNoOutliers = 31;
inline constexpr int kModuleMsgHadiForcesListwise = 32;
inline constexpr int kModuleMsgHadiTooFewCases = 33;     // n <= 3p + 1 for the retained variables
inline constexpr int kModuleMsgHadiNoVariableLeft = 34;  // no variable survived the first sweep
inline constexpr int kModuleMsgExcludedVariables = 35;
// {i} kept cases, {s} the variable, {d1} its one value over them
inline constexpr int kModuleMsgHadiExactFit = 100;
inline constexpr int kModuleMsgHadiExactFitPearson = 101;
// {i} pairs of TETRACHORIC whose table has an empty cell
inline constexpr int kModuleMsgTetrachoricOnBoundary = 102;
inline constexpr int kModuleMsgPartialForcesListwise = 103;
// {s} the names of the control variables
inline constexpr int kModuleMsgPartialControls = 104;
// {i} pairs of POLYCHORIC whose likelihood is greatest at +1 or -1
inline constexpr int kModuleMsgPolychoricOnBoundary = 105;
inline constexpr int kModuleMsgTitlePolychoricErrors = 106;
// {i} kept cases, {s} the hyperplane as text
inline constexpr int kModuleMsgHadiSingularSubset = 107;
inline constexpr int kModuleHeadCase = 59;
inline constexpr int kModuleHeadLabel = 60;
inline constexpr int kModuleHeadDistance = 61;

// ----- EM -----
inline constexpr int kModuleMsgEmOutlier = 41;  // case number, D^2, z and label
inline constexpr int kModuleHeadPatternTable = 42;
inline constexpr int kModuleMsgEmMcarTest = 44;        // df, chi-square and its probability
inline constexpr int kModuleMsgEmIterationLimit = 53;  // change and -2 ln L of the last pass
inline constexpr int kModuleHeadHistoryTitle = 54;
inline constexpr int kModuleHeadHistoryPass = 55;
inline constexpr int kModuleHeadHistoryChange = 56;
inline constexpr int kModuleHeadHistoryDeviance = 57;
inline constexpr int kModuleHeadPatternCount = 62;
inline constexpr int kModuleHeadPatternText = 63;

// The common catalogue's numbers: platform/common_messages.h.

// ===== the catalogue of variable notes =====
inline constexpr int kNoteWeight = 55;     // {s} the weight variable
inline constexpr int kNoteFrequency = 66;  // {s} the frequency variable

#endif  // ORV_MODULE_MODULE_MESSAGES_H
