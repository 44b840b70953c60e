// Numbers of the texts of the common catalogue (catalogue 1) that the module, the kernel and the
// host all print: each text has one number, named once here.
#ifndef ORV_PLATFORM_COMMON_MESSAGES_H
#define ORV_PLATFORM_COMMON_MESSAGES_H

inline constexpr int kCommonErrHostArgument = 8;  // {i} the argument given
inline constexpr int kCommonErrNoVariables = 9;
inline constexpr int kCommonErrNoDataFile =
    13;  // "No data file is open; open one with USE <file>."
inline constexpr int kCommonMsgInterrupted = 21;
inline constexpr int kCommonErrNoMemory = 43;  // "Not enough memory for this command."
inline constexpr int kCommonErrLabels = 162;
inline constexpr int kCommonErrNoSuchVariable = 215;     // {s} the name
inline constexpr int kCommonErrCaseCountTooLarge = 231;  // {i} the largest case total

#endif  // ORV_PLATFORM_COMMON_MESSAGES_H
