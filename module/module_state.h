// Module-wide state of the correlation module: the values fetched from the kernel, the
// significance settings and the work buffers of one command.
#ifndef ORV_MODULE_MODULE_STATE_H
#define ORV_MODULE_MODULE_STATE_H

#include <string>

#include "module/kernel_calls.h"
#include "platform/kernel_services.h"

inline constexpr int kModuleNumber = kModuleCatalog;     // catalogue number and allocation owner
inline constexpr double kDefaultConfidenceLevel = 95.0;  // percent

struct ModuleBuffers {
    double* caseRow = nullptr;       // one case as read, by file variable number
    double* resultMatrix = nullptr;  // packed matrix of the measure
    double* caseMatrix = nullptr;    // one block of cases, column-major
    double* workE = nullptr;
    double* workF = nullptr;
    double* workA = nullptr;  // means, pair means, 2x2 tables, ranks
    double* workC = nullptr;
    double* workB = nullptr;
    double* workD = nullptr;
    int* intWorkA = nullptr;      // orderings
    int* intWorkB = nullptr;      // HADI, EM: the reading number of each held case
    char* caseLabels = nullptr;   // one label of the name width per case
    double* auxMatrix = nullptr;  // counts or auxiliary sums
    int* columnList = nullptr;    // signed variable numbers of the printed columns
    int* rowList = nullptr;       // signed variable numbers of the printed rows
    // Packed like the result matrix, sized only when asked for: the probabilities of the
    // coefficients and the lower and upper confidence limits.
    double* probabilities = nullptr;
    double* lowerLimits = nullptr;
    double* upperLimits = nullptr;
    // For a full or long matrix file of SSCP, COVARIANCE or PEARSON: the N, the means and the
    // standard deviations of the n variables, one after the other.
    double* variableMoments = nullptr;
    // HADI and EM of a scaled by-group (see ModuleState::heldCasesScaled), n each: the exponents
    // of the variables in list order, and the estimated variances on their scales.
    int* heldCaseExponents = nullptr;
    double* heldScaledVariances = nullptr;
};

struct ModuleState {
    double missingCode = 0.0;
    int commonCatalog = 1;
    int nameWidth = 12;
    // The kernel's values (RefreshKernelValues); these defaults are replaced at InitEntry.
    int maxVariables = 4096;
    int nameBufferBytes = 12 * 108194;
    // The most columns a data file has: a case's text fills the name buffer, one name-width
    // slot a column (far more than maxVariables: a command analyses a few of a wide file's
    // columns).
    int maxFileColumns = 108194;
    // Significance settings of PEARSON, SPEARMAN and TAU, cleared before every option parse.
    // At most one adjustment is set; ci asks for confidence limits at ciLevel percent.
    int prob = 0;
    int bonferroni = 0;
    int dunnSidak = 0;
    int holm = 0;
    int fdr = 0;
    int ci = 0;
    double ciLevel = kDefaultConfidenceLevel;
    // HADI and EM work on the by-group's cases with each variable scaled by 2^e (e = 0 for
    // values within 2^+-256, so ordinary data are never scaled): while a scaled by-group is
    // estimated (heldCasesScaled) the exponents are in buffers.heldCaseExponents, and the
    // estimated variances on their scales in buffers.heldScaledVariances, kept for the standard
    // deviations when the covariances are scaled back (they may not fit a double where the
    // deviations do); and what scaling adds to -2 log L (the Jacobian, 2 ln 2 times the
    // exponents summed over the present values).
    bool heldCasesScaled = false;
    double heldMinusTwoLogLShift = 0.0;
    ModuleBuffers buffers;
};

// The one instance, defined in module_entry.cpp.
extern ModuleState gModule;

// Releases every work buffer (null pointers are skipped, all end null).
void ReleaseBuffers();
// ReleaseBuffers and clear the significance settings.
void ResetSettings();
// The significance settings as they are before any option.
void ClearSignificanceSettings();
// Refreshes the kernel shared values into gModule.
void RefreshKernelValues();

// Room for a variable's name as a message insert: the name width, at most 63, and a zero.
inline constexpr int kNameInsertBytes = 64;
// The name of file variable `variable` of the data file `fileId` as a message insert shows it:
// the name width, at most 63 characters, without the blank padding.
std::string InsertName(int variable, int fileId);
// The same, null-terminated in a buffer of its own.
void VariableNameInsert(int variable, int fileId, char (&name)[kNameInsertBytes]);

// ModuleMessage and ModuleError, which print a message of any catalogue: module/kernel_calls.h.
// The user's interrupt: common message 21 through the error space, which leaves it pending.
// integerInsert, when given, goes with the message.
void ReportInterrupt(const int* integerInsert = nullptr);
// Polls the host (INTCHK); after an interrupt request reports it and returns true.
bool PollInterrupt(const int* integerInsert = nullptr);

#endif  // ORV_MODULE_MODULE_STATE_H
