// Message numbers of the host program in the kernel's common catalogue (catalogs/catalog1.txt,
// numbers 320-399 and 550-559; 300-319 belong to the command-line parser).
#ifndef ORV_HOST_HOST_MESSAGES_H
#define ORV_HOST_HOST_MESSAGES_H

namespace orv::host {

// ----- errors -----
inline constexpr int kErrUnclosedQuote = 308;      // {i} column of the opening quote
inline constexpr int kErrUnknownCommand = 320;     // {s} the word
inline constexpr int kErrCommandFile = 321;        // {s} "file (reason)"
inline constexpr int kErrNeedsFileName = 322;      // {s} the command
inline constexpr int kErrUnexpectedText = 323;     // {s} the text, {i} nothing
inline constexpr int kErrPrintLevel = 324;         // {s} the word
inline constexpr int kErrFieldWidth = 325;         // {s} the word
inline constexpr int kErrDecimals = 326;           // {s} the word, {i} the largest allowed
inline constexpr int kErrOneVariable = 327;        // {s} the command
inline constexpr int kErrModuleLoad = 328;         // {s} "path: reason"
inline constexpr int kErrModuleEntryPoints = 329;  // {s} path
inline constexpr int kErrModuleInit = 330;         // {i} status
inline constexpr int kErrModuleTable = 331;        // {i} entry count
inline constexpr int kErrSaveOptions = 332;        // {s} the text
inline constexpr int kErrFormatArguments = 335;
inline constexpr int kErrNoHelp = 334;            // {s} the word
inline constexpr int kErrUseOptions = 336;        // {s} the text
inline constexpr int kErrEncodingValue = 702;     // {s} what was given
inline constexpr int kErrDelimiterValue = 337;    // {s} the word
inline constexpr int kErrDecimalValue = 338;      // {s} the word
inline constexpr int kErrMissingCodes = 339;      // {s} what came instead
inline constexpr int kErrGraphNoFolder = 475;     // {s} the folder
inline constexpr int kErrGraphNotWritable = 476;  // {s} the folder
inline constexpr int kErrGraphOptions = 477;      // {s} the text

inline constexpr int kErrSetArguments = 340;       // {s} the word
inline constexpr int kErrNulInCommands = 390;      // {s} source, {i} line
inline constexpr int kErrResultsNotWritten = 391;  // {s} the reason

// ----- messages -----
inline constexpr int kMsgDataFileOpen = 340;   // {s} path, {i} variables
inline constexpr int kMsgErrorLocation = 342;  // {s} source, {i} line
inline constexpr int kMsgInterruptHint = 343;
inline constexpr int kMsgBatchInterrupted = 344;
inline constexpr int kMsgStoppedOnError = 345;
inline constexpr int kMsgDataFileStaysOpen = 346;             // {s} the file still open
inline constexpr int kMsgDataFileClosedAfterFailedUse = 347;  // {s} the file closed
inline constexpr int kMsgThreads = 348;                       // {i} threads in force
inline constexpr int kMsgDataFileNamedAsCommands = 660;       // {s} the file

// ----- warnings -----
inline constexpr int kWarnHistoryIsAFolder = 550;  // {s} the history file's path
// The frame of HELP's list; the descriptions are the help texts (H lines) of the catalogues.
inline constexpr int kMsgHelpHostCommands = 350;
inline constexpr int kMsgHelpModuleCommands = 365;
inline constexpr int kMsgHelpFoot[] = {363, 364, 366};  // variable lists, options, HELP word

}  // namespace orv::host

#endif  // ORV_HOST_HOST_MESSAGES_H
