// The module's side of the kernel's by-address calls: each routine here takes its values by
// value, holds the cells the kernel routine reads or writes, and does nothing but the call. So a
// caller says what it asks for (the MissingCode, whether an error is pending, a variable's name,
// the next number of the command line) instead of setting up cells and buffers for it each time.
// Nothing here throws; the kernel routines and their conventions are platform/kernel_services.h.
#ifndef ORV_MODULE_KERNEL_CALLS_H
#define ORV_MODULE_KERNEL_CALLS_H

#include <cstddef>
#include <string>

#include "platform/kernel_services.h"

// Cells holding the constants that by-address routines are given most often. They live for the
// whole run, so their addresses may be handed on freely (a local const int would do for one
// call only, and had to be spelt out at each).
inline constexpr int kCellZero = 0;
inline constexpr int kCellOne = 1;
inline constexpr float kCellUnit = 1.0f;

// ----- missing values -------------------------------------------------------------------------
inline constexpr int kMissingCodeSelector = 1;  // what DMIS_EX is asked for: the MissingCode
inline double MissingCode() { return DMIS_EX(&kMissingCodeSelector); }
inline bool IsMissing(const double& value) { return MISD_EX(&value) != 0; }

// ----- the pending error ----------------------------------------------------------------------
inline bool ErrorPending() { return INQERR_EX() != 0; }
// Leaves an error pending without a message of its own (one was printed, or the caller's
// caller reports it); ClearPendingError lets the command go on after a message that left one.
inline void RaisePendingError() { SETERR_EX(&kCellOne); }
inline void ClearPendingError() { SETERR_EX(&kCellZero); }

// ----- messages -------------------------------------------------------------------------------
// A message of the module's catalogue or of another one, through its message space, or through
// its error space (which leaves an error pending unless the catalogue marks the text as a
// warning). Inserts may be null.
inline void ModuleMessage(int catalog, int number, const int* integer = nullptr,
                          const char* text = nullptr, const double* d1 = nullptr,
                          const double* d2 = nullptr) {
    PRTMSG_EX(&catalog, &number, integer, text, d1, d2);
}
inline void ModuleError(int catalog, int number, const int* integer = nullptr,
                        const char* text = nullptr, const double* d1 = nullptr,
                        const double* d2 = nullptr) {
    PRTERR_EX(&catalog, &number, integer, text, d1, d2);
}

// ----- variables ------------------------------------------------------------------------------
inline constexpr int kVariableNameMode = 1;  // CVARNAME and INQVARNAME_EX: the variable's name

// The name of file variable `variable` of data file `fileId`, at most `width` characters and
// without the blank padding of a name slot; empty when the kernel has no name for it.
inline std::string VariableName(int variable, int width, int fileId) {
    if (width <= 0) return std::string();
    std::string name(static_cast<std::size_t>(width), '\0');
    const int length = CVARNAME(&variable, name.data(), &width, &kVariableNameMode, &fileId);
    name.resize(static_cast<std::size_t>(length < 0 ? 0 : length < width ? length : width));
    return name;
}

// Writes the name of `variable` into the name slot `slot` of `width` characters, blank-padded
// and not terminated, as the name buffers of PRTMTX and the matrix file hold names.
inline void FillNameSlot(char* slot, int variable, int width, int fileId) {
    for (int k = 0; k < width; ++k) slot[k] = ' ';
    INQVARNAME_EX(&variable, slot, &width, &kVariableNameMode, &fileId);
}

// ----- the command line -----------------------------------------------------------------------
// Reads a variable list up to the next delimiter with IREAD_EX (neither of its flags set): the
// variable numbers into `numbers` (room for `capacity`), the names into the slots of
// `nameBuffer`; returns how many were read. A bad name leaves its error pending.
inline int ReadVariableList(char* nameBuffer, int* numbers, int capacity, int nameWidth,
                            int nameBufferBytes) {
    int count = 0;
    IREAD_EX(nameBuffer, numbers, &capacity, &nameWidth, &nameBufferBytes, &count, &kCellZero,
             &kCellZero);
    return count;
}

inline constexpr int kCommandNumberMode = 0;  // DNUM_EX and INUM_EX: a number as it stands

// The next number of the command line into `value`; false, and `value` 0, when none follows.
inline bool ReadNumber(double& value) {
    int status = 0;
    value = DNUM_EX(&kCommandNumberMode, &status);
    return status == 0;
}
// The next number as a whole number of the int range; false, and `value` 0, when the next word
// is no such number (it is then still there to be read, by ReadNumber say).
inline bool ReadInteger(int& value) {
    int status = 0;
    value = INUM_EX(&kCommandNumberMode, &status);
    return status == 0;
}

// ----- progress and interrupt -----------------------------------------------------------------
// One step of the progress display: `counter` (from 1) out of `total` of the stage
// (kProgressWholeWork, kProgressReading or kProgressComputation).
inline void ShowProgress(int counter, int total, int stage) { SHOTIM_EX(&counter, &total, &stage); }
// True once after the user asked to interrupt: the kernel clears the request as it answers, so
// a caller that sees true must act on it (report it, stop).
inline bool InterruptRequested() { return INTCHK() == 1; }

// ----- tables ---------------------------------------------------------------------------------
inline void BeginTable(int kind) { BEGIN_TABLE(&kind); }
// One cell of the open table: `value` is a text (kTableText, kTableHeading, kTableLastHeading),
// a double (kTableDouble) or an int (kTableInteger), shown in `width` characters.
inline void AddTableCell(const void* value, int kind, int width, int decimals, int row, int column,
                         int placement) {
    TABLE_ELEMENT(value, &kind, &width, &decimals, &row, &column, &placement);
}

// ----- distributions --------------------------------------------------------------------------
// The distribution function of `code` (kDistChiSquare, kDistBeta) at x, its upper tail computed
// directly, and its inverse; a value outside the domain gives the MissingCode.
inline double DistributionFunction(double x, double parameter1, double parameter2, int code) {
    return CDF_EX(&x, &parameter1, &parameter2, &code);
}
inline double UpperTail(double x, double parameter1, double parameter2, int code) {
    return CDFC_EX(&x, &parameter1, &parameter2, &code);
}
inline double DistributionQuantile(double probability, double parameter1, double parameter2,
                                   int code) {
    return CDFINV_EX(&probability, &parameter1, &parameter2, &code);
}

#endif  // ORV_MODULE_KERNEL_CALLS_H
