// Declarations of every kernel, host and graphics service the correlation module calls.
//
// The module sees nothing of the platform but this header. Conventions:
//  * Upper-case routines take every argument by address; a constant is passed as the address of a
//    cell holding it. Integers are 32-bit (`int`), reals are `double` unless stated as `float`.
//  * Lower-case routines take counts, sizes, numbers and texts by value, and the address of a
//    pointer or of a DataFileId where so stated.
//  * Arrays are described 1-based in the documentation of each routine; in C++ they are ordinary
//    0-based pointers to the first element.
//  * Texts in name slots are fixed-width (the name width, 12), blank-padded and not terminated.
#ifndef ORV_PLATFORM_KERNEL_SERVICES_H
#define ORV_PLATFORM_KERNEL_SERVICES_H

#include <csetjmp>
#include <cstddef>
#include <cstdint>

#include "platform/common_messages.h"

// ---------------------------------------------------------------------------------------------
// The host record that InitEntry fills. The host owns it; the module writes only the command
// table fields. Offsets: the names-array pointer at byte 196, the flags-array pointer right after
// it (196 + pointer size), then the 32-bit entry count and three 32-bit zeros.
// ---------------------------------------------------------------------------------------------
inline constexpr std::size_t kHostRecordTableOffset = 196;
inline constexpr std::size_t kHostRecordNamesOffset = kHostRecordTableOffset;
inline constexpr std::size_t kHostRecordFlagsOffset = kHostRecordTableOffset + sizeof(void*);
inline constexpr std::size_t kHostRecordCountOffset = kHostRecordFlagsOffset + sizeof(void*);
inline constexpr std::size_t kHostRecordZerosOffset = kHostRecordCountOffset + 4;  // 3 x int32
inline constexpr std::size_t kHostRecordSize = 256;

// The record of kernel shared values that GetGlobalVars fills: the common catalogue number, then
// the addresses of four kernel state areas owned by the module. Their content is the kernel's.
inline constexpr std::size_t kKernelStateAreaBytes = 64;
struct KernelStateArea {
    alignas(8) unsigned char bytes[kKernelStateAreaBytes];
};
struct KernelSharedRecord {
    std::int32_t commonCatalog;
    KernelStateArea* areas[4];
};

// The file state snapshot saved by INQSTATE_EX and restored by SETSTATE_EX (36 bytes).
inline constexpr std::size_t kFileStateSnapshotBytes = 36;

// Catalogue numbers fixed by the platform.
inline constexpr int kModuleCatalog = 6;  // the module's own messages and allocation owner tag
inline constexpr int kVariableNoteCatalog = 0;  // frequency and weight variable notes

// SHOTIM_EX stages.
inline constexpr int kProgressWholeWork = 1;
inline constexpr int kProgressComputation = 2;
inline constexpr int kProgressReading = 3;

// TABLE_ELEMENT kinds.
inline constexpr int kTableText = 0;
inline constexpr int kTableDouble = 1;
inline constexpr int kTableInteger = 2;
inline constexpr int kTableLastHeading =
    3;                                   // text; ends the heading row (a rule is drawn under it)
inline constexpr int kTableHeading = 5;  // text; a heading cell that does not end the row

// PRTMTX layouts (its 23rd argument).
inline constexpr int kMatrixLowerTriangle = 0;
inline constexpr int kMatrixOneRow = 1;
inline constexpr int kMatrixRectangular = 2;

// DESCMTX_EX statistic codes: what the values of a printed matrix are.
inline constexpr int kStatisticNone = 0;
inline constexpr int kStatisticSscp = 1;
inline constexpr int kStatisticCovariance = 2;
inline constexpr int kStatisticCorrelation = 3;
inline constexpr int kStatisticDistance = 4;
inline constexpr int kStatisticSimilarity = 5;
inline constexpr int kStatisticProbability = 6;
inline constexpr int kStatisticCount = 7;
inline constexpr int kStatisticLower = 8;
inline constexpr int kStatisticUpper = 9;
inline constexpr int kStatisticMeans = 10;
// DESCMTX_EX's case count when no one count holds for the whole matrix.
inline constexpr int kNoCommonCount = -1;

// Forms of the matrix file (INQSAVEFORM_EX): the lower triangle of each matrix, the full
// square matrix with rows of other statistics, or one row per pair of variables.
inline constexpr int kSaveFormLower = 0;
inline constexpr int kSaveFormFull = 1;
inline constexpr int kSaveFormLong = 2;
// Optional columns of a long matrix file (SAVELONGHEADER_EX), added to one another.
inline constexpr int kLongColumnProbability = 1;  // PROB
inline constexpr int kLongColumnLimits = 2;       // LOWER, UPPER
inline constexpr int kLongColumnMoments = 4;      // MEAN1, STDDEV1, MEAN2, STDDEV2
// With kLongColumnProbability, the adjustment its probabilities hold, which names the column
// (PROB_BONFERRONI, ...) so that a file read later says what it holds; none: PROB.
inline constexpr int kLongColumnBonferroni = 8;
inline constexpr int kLongColumnDunnSidak = 16;
inline constexpr int kLongColumnHolm = 32;
inline constexpr int kLongColumnFdr = 64;
// SAVEHEADER_EX matrix types (type 1 holds cases, one per row; the others a lower triangle).
inline constexpr int kMatrixTypeCases = 1;
inline constexpr int kMatrixTypeSscp = 2;
inline constexpr int kMatrixTypeCovariance = 3;
inline constexpr int kMatrixTypeCorrelation = 4;
inline constexpr int kMatrixTypeDissimilarity = 5;
inline constexpr int kMatrixTypeSimilarity = 6;
// INQSAV_EX: the save mode of a pending SAVE that takes cases (a matrix of type 1).
inline constexpr int kSaveModeCases = 99;
// SCLOSE_EX status when the command wrote no matrix row and no case: nothing was put in place,
// the SAVE stays pending, and IOERR_EX gives the warning that says so.
inline constexpr int kSaveStatusNothingWritten = 2;

// VARTYPE_EX results.
inline constexpr int kVariableNumeric = 1;
inline constexpr int kVariableString = 2;

// CDF_EX / CDFINV_EX distribution codes.
inline constexpr int kDistChiSquare = 5;
inline constexpr int kDistBeta = 7;

extern "C" {

// ----- module, memory, halt -------------------------------------------------------------------
// Fills the shared record (its area addresses already stored by the module), the fifth area, the
// name width, the maximum number of variables of a command's list (4,096) and the name-buffer
// size (the name width times the most columns of a data file, some 108,000: a case's text).
void GetGlobalVars(KernelSharedRecord* record, KernelStateArea* fifth, int* nameWidth,
                   int* maxVariables, int* nameBufferBytes);
// Releases every allocation still held for the owner; returns 0.
int FreeModuleMemory(int owner);
// Resizes *pointer to count elements of elementSize bytes (contents kept up to the old size,
// new bytes undefined). Returns nonzero on success; on failure *pointer is unchanged.
int reallocate_mem_ex(void** pointer, std::size_t count, std::size_t elementSize, int owner);
// Replaces *pointer (null: none) by a fresh block of count elements of elementSize bytes, every
// byte zero (the old contents are not kept; a large block comes zeroed from the system, nothing
// writes the zeros). Returns nonzero on success; on failure *pointer is unchanged and still held.
int obtain_zeroed_mem_ex(void** pointer, std::size_t count, std::size_t elementSize, int owner);
// Frees *pointer (a null pointer is accepted) and sets it to null.
void free_mem_ex(void** pointer);
// Registers the command's halt frame: a kernel failure that cannot be reported normally
// longjmps to it with the value 1. remove_halt_ex unregisters it and returns 0.
void set_halt_ex(std::jmp_buf* frame);
int remove_halt_ex(void);
void INQSTATE_EX(const int* fileId, void* snapshot36);
void SETSTATE_EX(const int* fileId, const void* snapshot36);
// Releases the catalogue of labels held for the data file (mode 1: everything).
void FRECAT_EX(const int* fileId, const int* mode);

// ----- messages, errors -----------------------------------------------------------------------
// Prints message `number` of catalogue `catalog`. Inserts may be null when the text has none:
// an integer, a null-terminated text and up to two doubles. PRTERR_EX prints from the error
// space of the catalogue and leaves an error pending (INQERR_EX nonzero until SETERR_EX(0)),
// except for a text the catalogue marks as a warning: that one prints as a warning and leaves
// the error state as it was.
void PRTERR_EX(const int* catalog, const int* number, const int* integerInsert,
               const char* textInsert, const double* double1, const double* double2);
void PRTMSG_EX(const int* catalog, const int* number, const int* integerInsert,
               const char* textInsert, const double* double1, const double* double2);
// SETERR_EX(0) clears the pending error; any other value makes it pending.
void SETERR_EX(const int* code);
// The pending error code, 0 for none.
int INQERR_EX(void);
// A heading text of the message space of a catalogue; the text stays valid until the next call.
const char* getcstr_ex(int catalog, int number);
int orv_strlen_ex(const char* text);

// ----- command line ---------------------------------------------------------------------------
// Checks the host's label arguments for the data file; returns nonzero on success.
int GETLABC_EX(const int* host5, const int* host6, const int* host7, const int* host8,
               const int* fileVariables, const int* maxVariables, const int* fileId);
// Reads a variable list (names, ranges A TO C or A-C, or variable numbers) up to the next
// delimiter ('/', '*' or the end of the line). Variable numbers into `numbers`, names into the
// text buffer slots; `count` receives the number read. A bad name prints an error and leaves it
// pending. The delimiter itself is consumed.
void IREAD_EX(char* textBuffer, int* numbers, const int* capacity, const int* nameWidth,
              const int* bufferBytes, int* count, const int* flag1, const int* flag2);
int INQEOL_EX(void);
int INQLOC_EX(void);
void SETLOC_EX(const int* location);
// Reads the next word, folded to upper case, left-justified and blank-padded to `width`.
void WORD_ORV_EX(char* buffer, const int* width);
// Read the next number; when no number follows, 0 is returned and *status set nonzero.
int INUM_EX(const int* mode, int* status);
double DNUM_EX(const int* mode, int* status);
// Option words. OPTMATCH_EX: nonzero when the word (blank-padded in `width` characters, as
// WORD_ORV_EX leaves it) selects the option keyword (null-terminated): the keyword shortened to
// at least two letters, or the whole keyword followed by more letters when it has more than
// two; a one-letter keyword only by itself. OPTWORDS_EX declares the keywords the command
// takes (null-terminated, separated by blanks) for the hints of the parser: an option word
// met in the variable list is reported with the advice to put a '/' before it, and OPTHINT_EX
// prints "Did you mean ...?" with the declared keywords closest to an unknown option word.
int OPTMATCH_EX(const char* word, const int* width, const char* keyword);
void OPTWORDS_EX(const char* keywords);
void OPTHINT_EX(const char* word, const int* width);
// 1 numeric, 2 string.
int VARTYPE_EX(const int* variable, const int* fileId);
// Reads a sample selection from the command line and applies it to the data file until
// clear_sample. Returns nonzero on success; on failure an error is printed and left pending.
int parse_sample(int* fileId);
void clear_sample(int* fileId);

// ----- data file ------------------------------------------------------------------------------
// The DataFileId of the open data file, or -1 when none is open.
int INQKS_EX(void);
int INQFNV_EX(const int* fileId);
int INQIFR_EX(const int* fileId);
int INQIWT_EX(const int* fileId);
int INQIID_EX(const int* fileId);
// By-groups: GETBY_EX prepares them and makes the first current (nonzero on success; on failure
// the error number is pending in INQERR_EX); DISPBY_EX announces the current group;
// NEXTBY_EX makes the next group current (nonzero) or reports that none is left (0).
int GETBY_EX(const int* fileId);
void DISPBY_EX(const int* fileId);
int NEXTBY_EX(const int* fileId);
// Cases of the current by-group and sample; NCASES_EX counts them replicated by frequency.
int N_FILE_CASES_EX(const int* fileId);
int NCASES_EX(const int* fileId);
int INQEOF_EX(const int* fileId);
// Delivers the next case: numeric values into row (slot v for variable v), text values into the
// name slots of caseText. Returns 1 when the request was served (a case, or the end of the data).
int RORVC_EX(char* caseText, double* row, const int* fileId);
// Delivers up to *maxCases of the next cases of the current by-group at once, as that many calls
// of RORVC_EX would, but only the numbers of variables[c] (file variable numbers; 0: that column
// receives nothing; a text variable reads as the missing value), case k of the call into
// columns[c * *stride + k], c < *count; each case's frequency and weight into frequency[k] and
// weight[k] when those are not null. Returns the cases delivered: 0 once the by-group has none
// left (INQEOF_EX is then 1, as after RORVC_EX's read past the last case). INQIFRVAL_EX and
// DNQIWTVAL_EX then give the last case's.
int RORVCOLS_EX(const int* fileId, const int* variables, const int* count, double* columns,
                const std::int64_t* stride, const int* maxCases, double* frequency, double* weight);
int INQIFRVAL_EX(const int* fileId);
double DNQIWTVAL_EX(const int* fileId);
void INQVARNAME_EX(const int* variable, char* slot, const int* width, const int* mode,
                   const int* fileId);
// Terminates a name of `width` characters after its last non-blank character.
void NULLTERM_EX(char* text, const int* width);

// ----- missing values -------------------------------------------------------------------------
double DMIS_EX(const int* which);
int MISD_EX(const double* value);

// ----- output ---------------------------------------------------------------------------------
void start_output_batch(void);
void end_output_batch(void);
// The results of the current by-group are all printed (its case counts come last): what watches
// the output (the heatmaps, the quick plot's panels) takes them now, not at the next by-group.
void end_group_output(void);
int INQPRT_EX(void);
int INQFLW_EX(void);
int INQFLD_EX(void);
// 1 when output goes to a terminal, 0 otherwise (wide listing).
int INQTER_EX(void);
// The width of a printed line: the width set (orv --width), else on a terminal its width (as
// the terminal reports it, else the COLUMNS variable, else 80; held between 40 and 1000),
// otherwise 132.
int INQLNW_EX(void);
// Prints a labelled matrix. See the kernel's matrix printer for the meaning of each argument:
//  1 rows, 2 (1), 3 row list, 4 row-name buffer, 5 (1), 6 columns, 7 (1), 8 column list,
//  9 column-name buffer, 10 (1), 11 name buffer, 12 IntWorkA (may be null), 13 (1.0f),
//  14 values, 15 (2), 16 (1.0f), 17 step between values of a one-row table, 18 order,
//  19 name width, 20 field width, 21 decimals (-1: integers), 22 line width,
//  23 layout (kMatrixLowerTriangle, kMatrixOneRow, kMatrixRectangular).
void PRTMTX(const int* rows, const int* a2, const int* rowList, const char* rowNames, const int* a5,
            const int* columns, const int* a7, const int* columnList, const char* columnNames,
            const int* a10, const char* names, const int* intWork, const float* a13,
            const double* values, const int* a15, const float* a16, const int* step,
            const int* order, const int* nameWidth, const int* fieldWidth, const int* decimals,
            const int* lineWidth, const int* layout);
// Describes the matrix of the next PRTMTX call only: its statistic (a kStatistic code) and the
// case count when one count holds for the whole matrix (kNoCommonCount: none). A probability
// matrix prints a value below the smallest its decimals can show as "<.0001" (4 decimals).
void DESCMTX_EX(const int* statistic, const int* caseCount);
// Tables: BEGIN_TABLE(kind) opens one (closing any left open); TABLE_ELEMENT adds a cell;
// END_TABLE prints it (an empty or already closed table is accepted).
void BEGIN_TABLE(const int* kind);
void TABLE_ELEMENT(const void* value, const int* kind, const int* width, const int* decimals,
                   const int* row, const int* column, const int* placement);
void END_TABLE(void);
// Writes the name of a variable into text (not terminated); returns its length.
int CVARNAME(const int* variable, char* text, const int* width, const int* mode, const int* fileId);
// Progress display; nothing is shown unless standard error is a terminal. counter (from 1)
// out of total; mode names the stage: kProgressWholeWork (the work is this loop: the case
// reader of a blockwise command), kProgressReading (the reading of a by-group that a
// computation follows) or kProgressComputation (that computation). One bar shows a command's
// by-group, never going back.
void SHOTIM_EX(const int* counter, const int* total, const int* mode);
// Writes value as text, left-justified and blank-padded in width characters, not terminated
// (decimals -1: the shortest exact form, so whole numbers have no decimal point).
void HOLL_EX(const double* value, const int* width, const int* decimals, char* destination);
// Nonzero when graphics output is on.
int INQGPH_EX(void);

// ----- matrix file ----------------------------------------------------------------------------
int INQKZ_EX(void);
int INQSAV_EX(void);
int INQNRT_EX(const int* saveUnit);
void SAVEHEADER_EX(const int* saveUnit, const int* n, const int* matrixType, const int* nrt,
                   const char* names, int* status);
void WORV_EX(const char* names, const double* row, const int* saveUnit, int* status);
// A case record of a case file (save mode kSaveModeCases) of the k-th case RORVC_EX delivered
// for the current by-group (caseNumber k, from 1; 0 or null: not known). When the data file has
// an ID variable the file's ID column (before the variables) gets that case's ID, whole, as a
// number or as text as the ID variable is (empty when the case is not known).
void WORVCASE_EX(const int* caseNumber, const double* row, const int* saveUnit, int* status);
// The form the pending SAVE asked for (kSaveFormLower when none is pending).
int INQSAVEFORM_EX(void);
// A row of n values with its own ROWTYPE_ word (null: the word of the header's matrix type) and
// the VARNAME_ of header name `variable` (1..n; 0 leaves it empty). Rows written this way do
// not count towards WORV_EX's n rows of a by-group.
void WORVTYPED_EX(const char* rowType, const int* variable, const double* row, const int* saveUnit,
                  int* status);
// The header of a long matrix file: [by variables,] VAR1, VAR2, VALUE, N and the optional
// columns (kLongColumn flags) in the order of their flags; names holds the n variables.
void SAVELONGHEADER_EX(const int* saveUnit, const int* n, const int* columns, const char* names,
                       int* status);
// One row of a long matrix file: the names of header variables variable1 and variable2 (1..n)
// and the values of VALUE, N and the optional columns, in header order.
void WORVLONG_EX(const int* variable1, const int* variable2, const double* values,
                 const int* saveUnit, int* status);
void SCLOSE_EX(const int* saveUnit, int* status);
void IOERR_EX(void);
// The path of the file that the last successful SCLOSE_EX wrote, as it was named in SAVE,
// null-terminated in at most `capacity` bytes (cut if longer; empty when none was written).
void INQSAVED_EX(char* text, const int* capacity);
void SETKZ_EX(const int* saveUnit);
void SETSAV_EX(const int* mode);

// ----- numerics -------------------------------------------------------------------------------
// Cholesky factorisation of the packed matrix of order n (p = n(n+1)/2 elements) in place;
// det receives its determinant, status 0 on success.
void CHOLI_EX(double* matrix, double* det, const int* n, const int* p, int* status);
// Distribution function and its inverse (codes kDistChiSquare, kDistBeta). A value outside the
// domain gives the MissingCode.
double CDF_EX(const double* x, const double* parameter1, const double* parameter2, const int* code);
// The upper tail 1 - CDF_EX, computed directly: it keeps its relative precision down to the
// smallest double, where 1 - CDF_EX rounds every tail below about 1.1e-16 to 0.
double CDFC_EX(const double* x, const double* parameter1, const double* parameter2,
               const int* code);
double CDFINV_EX(const double* probability, const double* parameter1, const double* parameter2,
                 const int* code);
double DLGAM_EX(const double* x);
// Sweeps the packed matrix of order n in place on every variable whose flag is 1.0, in order.
// A pivot below tolerance x (that variable's diagonal before the sweep) is left unswept.
// On return: flags of swept variables read 0, of failed ones still 1; work1[0] is 0 when every
// flagged pivot was swept, else the number of failed pivots; work2 is scratch; *L is such that
// n*L = ln det of the swept block before the sweep (over the swept pivots).
void DPVTLM_EX(const int* n, double* matrix, float* flags, double* work1, double* work2,
               const float* tolerance, int* scratch, double* L);
// Singular value decomposition of the m x n matrix a (column-major, leading dimension *ld):
// the singular values in decreasing order on the diagonal of a, singular vector l as row l of u
// (element (l, r) at u[(l-1) + (r-1)*ld]). job 1 asks for the vectors. v receives the right
// singular vectors in the same layout when it is not u. *ld must hold the leading dimension.
void SVDECO_EX(double* a, const int* job, double* u, int* ld, double* v, const int* m, const int* n,
               double* scratch);
int INQMXI(void);

// ----- thread pool ----------------------------------------------------------------------------
// A parallel loop over a fixed partition: part k of `parts` covers the items
// [count*k/parts, count*(k+1)/parts), whichever thread runs it, so per-part results combined in
// part order are the same on every run and on any number of threads. The calling thread takes
// part in the work. A body should not throw; it may not rely on running on any particular thread.
typedef void (*ParallelRangeBody)(void* context, int part, std::int64_t first, std::int64_t last);
// The threads a loop may use (the ORV_THREADS environment variable, else the machine's).
int parallel_threads_ex(void);
// The parts worth using for `count` items when each should hold at least `minimumPerPart` (below
// that the threads do not pay): 1 to parallel_threads_ex().
int parallel_parts_ex(std::int64_t count, std::int64_t minimumPerPart);
// Runs body(context, part, first, last) for every part and returns when all are done; parts is
// clamped to 1..65535. One part, or a call from inside a body: the parts run on the calling
// thread, in order. 0 when every part ran; 1 when a body threw (caught: it goes no further),
// in which case the parts not yet begun were skipped and every part had stopped on return.
int parallel_for_ex(std::int64_t count, int parts, ParallelRangeBody body, void* context);
// Runs leader(context) on the calling thread with a team of up to `members` threads (the caller
// among them) held for the loops it starts with parallel_for_ex: between two loops the others
// wait for the next, spinning at first, instead of being woken for each, and part k goes first
// to member k mod members, so a member works on the same items loop after loop. Partition and
// results are parallel_for_ex's. One member, or a call from inside a body or a team: no team.
// 0, or 1 when the leader threw (caught once the team's threads had stopped).
typedef void (*ParallelTeamLeader)(void* context);
int parallel_team_ex(int members, ParallelTeamLeader leader, void* context);

// ----- state exchange (a distributed run) ----------------------------------------------------
// INQSTATEIO_EX: 0 when the command finishes on its own data; kStatesOut when, for each by-group,
// it hands the byte form of its pass state to the caller (PUTSTATE_EX) instead of finishing it;
// kStatesIn when it finishes each by-group from a state the caller hands in (INQSTATESIZE_EX,
// GETSTATE_EX: the merge of the states of every part of the data) instead of reading its cases.
// `group` is the by-group's ordinal in the command, 1 the first. PUTSTATE_EX copies `size` bytes
// and returns nonzero, 0 when the exchange is not out or memory ran out. INQSTATESIZE_EX is the
// size of the state handed in for the group, -1 for none; GETSTATE_EX copies it into `bytes`
// (room for `capacity`) and returns nonzero, 0 when there is none or it does not fit.
inline constexpr int kStatesOut = 1;
inline constexpr int kStatesIn = 2;
int INQSTATEIO_EX(void);
int PUTSTATE_EX(const int* group, const unsigned char* bytes, const std::int64_t* size);
std::int64_t INQSTATESIZE_EX(const int* group);
int GETSTATE_EX(const int* group, unsigned char* bytes, const std::int64_t* capacity);

// ----- host -----------------------------------------------------------------------------------
// 1 once after the user asked to interrupt (the request is then cleared), else 0.
int INTCHK(void);

// ----- graphics -------------------------------------------------------------------------------
// Scatterplot matrix of the data file's column variables (arg 6, count arg 30) against its row
// variables (arg 7, count arg 31). See the graphics library for the meaning of each argument.
void QUICKP(const int* module, const int* one, const int* fileId, const int* zero4a,
            const int* zero4b, const int* columnVariables, const int* rowVariables,
            const double* zero8a, const double* missing1, const double* missing2,
            const double* missing3, const double* missing4, const double* missing5,
            const double* missing6, const int* zero4c, const int* zero4d, const double* zero8b,
            const int* zero4e, const int* one19, const int* zero20, const int* nameWidth,
            const int* maxVariables, const int* one23, const int* one24, const int* columnCountCopy,
            const int* rowCountCopy, const int* one27, const int* zero28, const int* zero29,
            const int* columnCount, const int* rowCount, const int* zero32);

// The cases of the current by-group that a robust estimate set aside (HADI's outlying cases):
// outlying[k - 1] nonzero for the k-th case RORVC_EX delivered for the by-group, of `cases`.
// The quick plot drawn after the by-group's next result matrix then names its coefficients as
// robust estimates and marks those cases apart; the next by-group or command forgets them.
void quickplot_outliers_ex(const int* outlying, const int* cases);

// ----- the module's entry points (exported by the module, resolved by the host) -------------
// InitEntry(status, hostRecord): hostRecord points at kHostRecordSize bytes owned by the host.
int InitEntry(int* status, unsigned char* hostRecord);
// CORR(code, unused, nameBuffer[nameBufferBytes], variableList[maxVariables], host5 (-> 1),
// host6, host7, host8): the two sizes GetGlobalVars gives.
int CORR(const int* commandCode, const int* unused, char* nameBuffer, int* variableList,
         const int* host5, const int* host6, const int* host7, const int* host8);
int FreeEntry(void);
using InitEntryFunction = int (*)(int*, unsigned char*);
using CorrFunction = int (*)(const int*, const int*, char*, int*, const int*, const int*,
                             const int*, const int*);
using FreeEntryFunction = int (*)(void);

}  // extern "C"

// Notification codes the host sends to CORR (zero or negative CommandCode).
inline constexpr int kNotifyDataFileOpened = -19;
inline constexpr int kNotifyDataFileClosed = -43;
inline constexpr int kNotifyByChanged = -46;
inline constexpr int kNotifyFrequencyChanged = -47;
inline constexpr int kNotifyWeightChanged = -48;
inline constexpr int kNotifyIdChanged = -50;
inline constexpr int kNotifySettingsReset = -52;
inline constexpr int kNotifyOutputSettingsChanged = -1;  // PRINT, FORMAT, GRAPH: no reset

#endif  // ORV_PLATFORM_KERNEL_SERVICES_H
