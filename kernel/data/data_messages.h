// Error numbers of the data file, the by-groups, the sample selection and the matrix file, in
// the kernel's common catalogue (catalogs/catalog1.txt, numbers 200-299).
#ifndef ORV_KERNEL_DATA_MESSAGES_H
#define ORV_KERNEL_DATA_MESSAGES_H

namespace orv::kernel {

// ----- reading a CSV data file (the text insert is a location "file:line:column") -----
inline constexpr int kErrDataFileUnreadable = 200;    // {s} = "file (reason)"
inline constexpr int kErrDataFileEmpty = 201;         // {s} = file
inline constexpr int kErrTooManyVariables = 202;      // {s} location, {i} maximum
inline constexpr int kErrTooManyFields = 207;         // {s} location, {i} fields of the header
inline constexpr int kErrTooFewFields = 208;          // {s} location, {i} fields of the row
inline constexpr int kErrUnterminatedQuote = 209;     // {s} location of the opening quote
inline constexpr int kErrControlByte = 210;           // {s} location, {i} byte value
inline constexpr int kErrTextAfterQuote = 211;        // {s} location
inline constexpr int kErrReservedValue = 212;         // {s} location
inline constexpr int kErrTooManyCases = 213;          // {s} file, {i} limit
inline constexpr int kErrStringColumnTooLarge = 214;  // {s} location
inline constexpr int kErrHeaderLineTooLong = 522;     // {s} location, {i} the limit in bytes
inline constexpr int kErrDataFileChanged = 523;       // {s} file
inline constexpr int kErrTemporaryFolderFull = 524;   // {s} "file: the room needed", {i} reserve MB
inline constexpr int kErrDamagedBzip2 = 525;          // {s} file
inline constexpr int kErrDamagedXz = 526;             // {s} file
// The second range of the errors that refuse a data file (the fuzz targets check it).
inline constexpr int kFirstMoreDataFileError = 520;
inline constexpr int kLastMoreDataFileError = 549;
// Ctrl-C while USE reads: the common "Interrupted by the user" error, no inserts.
inline constexpr int kErrUseInterrupted = 21;

// ----- files that are not delimited text, and damaged gzip files -----
inline constexpr int kErrBinaryFile = 260;           // {s} location, {i} byte value
inline constexpr int kErrExcelWorkbook = 261;        // {s} file
inline constexpr int kErrOldExcelWorkbook = 262;     // {s} file
inline constexpr int kErrParquetFile = 263;          // {s} file
inline constexpr int kErrZipArchive = 264;           // {s} file
inline constexpr int kErrUtf16Text = 265;            // {s} file
inline constexpr int kErrUnknownEncoding = 700;      // {s} file, {s2} the encoding's name
inline constexpr int kErrNotInEncoding = 701;        // {s} file, {i} byte, {s2} the encoding
inline constexpr int kErrZeroBytesNotRegular = 703;  // {s} file
// A distributed DESCRIBE (kernel/data/variable_summary.h).
inline constexpr int kErrSummaryNotExact = 750;           // {s} variable
inline constexpr int kErrSummaryNotTheseVariables = 751;  // {s} the variables
inline constexpr int kErrDamagedGzip = 266;               // {s} file
// The range of the errors that refuse a data file (the fuzz targets check it).
inline constexpr int kFirstDataFileError = 200;
inline constexpr int kLastDataFileError = 269;

// ----- notes of USE on a file it read -----
inline constexpr int kMsgVariablesRenamed = 270;  // {s} "header → NAME, ..."
inline constexpr int kMsgReadAsText = 271;        // {s} name, {i} line, {s2} the cell
inline constexpr int kMsgRowNames = 272;          // {s} the row-name variable
inline constexpr int kMsgBlankSeparated = 273;    // {s} the one variable, {s2} its header
inline constexpr int kMsgDecimalCommaChosen = 520;
inline constexpr int kMsgDecimalCommaGrouping = 521;  // {s} a cell such as 1,234
inline constexpr int kMsgReadAsWindows1252 = 700;
inline constexpr int kMsgShortRows = 527;  // {i} rows, {s} the first one's line

// ----- data handed over from memory (the text insert names the place) -----
inline constexpr int kErrInfiniteValue = 280;  // {s} "source, case k, column X"
inline constexpr int kErrColumnLength = 281;   // {s} "source, column X", {i} its values

// ----- special variables -----
inline constexpr int kErrStringFrequency = 216;  // {s} name
inline constexpr int kErrStringWeight = 217;     // {s} name

// ----- sample selection -----
inline constexpr int kErrSampleSyntax = 220;
inline constexpr int kErrSampleRange = 221;  // {i} cases in the file
inline constexpr int kErrSampleCount = 222;
inline constexpr int kErrSampleFraction = 223;
inline constexpr int kErrSampleSeed = 224;
inline constexpr int kErrSampleNumberRange = 225;  // {s} what, {i} lowest, {s2} the number

// ----- by-groups and case counts -----
inline constexpr int kErrNoCasesForGroups = 230;
inline constexpr int kErrCaseCountTooLarge = 231;  // {i} limit
inline constexpr int kErrDataOutOfMemory = 232;

// ----- matrix file -----
inline constexpr int kErrSaveNoName = 240;
inline constexpr int kErrSaveNoFolder = 241;           // {s} path
inline constexpr int kErrSaveFolderNotWritable = 242;  // {s} path
inline constexpr int kErrSaveIsDataFile = 243;         // {s} path
inline constexpr int kErrSaveIsFolder = 244;           // {s} path
inline constexpr int kErrSaveCreate = 245;             // {s} "folder (reason)"
inline constexpr int kErrSaveWrite = 246;              // {s} "path (reason)"
inline constexpr int kErrSaveNotOpen = 247;
inline constexpr int kErrSaveHeader = 248;       // {i} variables given
inline constexpr int kErrSaveTooManyRows = 250;  // {i} variables of the matrix
inline constexpr int kErrSaveBadName = 251;      // {s} the name
inline constexpr int kErrSaveNotPending = 252;
inline constexpr int kErrSaveRowForm = 253;          // a row of the other form of the file
inline constexpr int kErrSaveNotRegular = 254;       // {s} path
inline constexpr int kErrSaveReadOnly = 255;         // {s} path
inline constexpr int kErrSaveIsGraphFile = 256;      // {s} path
inline constexpr int kWarnSaveNothingWritten = 257;  // {s} path
inline constexpr int kErrGraphIsSaveFile = 258;      // {s} path

}  // namespace orv::kernel

#endif  // ORV_KERNEL_DATA_MESSAGES_H
