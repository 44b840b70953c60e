// The numbers that say what a module command is and where its run stands: the CommandCode (the
// command's position in the command table), the MethodCode built on it, and the BlockState the
// run driver hands to the measure routines. Every comparison of these codes goes through the
// predicates below, so that the families of commands are named in one place.
#ifndef ORV_MODULE_COMMAND_CODES_H
#define ORV_MODULE_COMMAND_CODES_H

// ----- CommandCode: 1-based position in the command table -----
inline constexpr int kCommandSscp = 1;
inline constexpr int kCommandCovariance = 2;
inline constexpr int kCommandPearson = 3;
inline constexpr int kCommandEuclidean = 4;
inline constexpr int kCommandCity = 5;
inline constexpr int kCommandQsk = 6;
inline constexpr int kCommandBrayCurtis = 7;
inline constexpr int kCommandTetrachoric = 8;
inline constexpr int kCommandS2 = 9;
inline constexpr int kCommandS3 = 10;
inline constexpr int kCommandS4 = 11;
inline constexpr int kCommandS5 = 12;
inline constexpr int kCommandS6 = 13;
inline constexpr int kCommandPolychoric = 14;
inline constexpr int kCommandSpearman = 16;  // position 15 is empty
inline constexpr int kCommandGamma = 17;
inline constexpr int kCommandMu2 = 18;
inline constexpr int kCommandTau = 19;
inline constexpr int kCommandCount = 20;  // entries of the command table, the empty ones too

// The binary routine numbers its coefficients from 1 (TETRACHORIC) to 6 (S6).
inline constexpr int kBinarySelectorOffset = kCommandTetrachoric - 1;

// SSCP, COVARIANCE and PEARSON: the sums about the means, the only commands with HADI and EM.
constexpr bool isMeanCommand(int code) { return code >= kCommandSscp && code <= kCommandPearson; }
// SSCP to BRAY-CURTIS: the provisional-means routines (listwise or pairwise).
constexpr bool isMomentCommand(int code) {
    return code >= kCommandSscp && code <= kCommandBrayCurtis;
}
// EUCLIDEAN, CITY, QSK and BRAY-CURTIS: dissimilarities from the provisional-means routines.
constexpr bool isDistanceCommand(int code) {
    return code >= kCommandEuclidean && code <= kCommandBrayCurtis;
}
// TETRACHORIC and S2 to S6: the 2x2 tables of 0/1 variables.
constexpr bool isBinaryCommand(int code) {
    return code >= kCommandTetrachoric && code <= kCommandS6;
}
// S2 to S6: similarities of 0/1 variables.
constexpr bool isSimilarityCommand(int code) { return code >= kCommandS2 && code <= kCommandS6; }
// SPEARMAN, GAMMA, MU2 and TAU.
constexpr bool isRankCommand(int code) { return code >= kCommandSpearman && code <= kCommandTau; }
// SPEARMAN and TAU rank the cases (orderings in IntWorkA/IntWorkB); GAMMA and MU2 compare pairs
// of cases directly.
constexpr bool isOrderingRankCommand(int code) {
    return code == kCommandSpearman || code == kCommandTau;
}
constexpr bool isDirectRankCommand(int code) {
    return code == kCommandGamma || code == kCommandMu2;
}

// ----- MethodCode: the CommandCode, +100 with HADI, +200 with EM -----
inline constexpr int kMethodHadi = 100;
inline constexpr int kMethodEm = 200;

constexpr bool isHadiMethod(int method) { return method > kMethodHadi && method < kMethodEm; }
constexpr bool isEmMethod(int method) { return method > kMethodEm; }
// HADI or EM: an estimate from every case at once.
constexpr bool isEstimationMethod(int method) { return method > kMethodHadi; }
// The CommandCode under a MethodCode.
constexpr int baseCommand(int method) {
    return isEmMethod(method)     ? method - kMethodEm
           : isHadiMethod(method) ? method - kMethodHadi
                                  : method;
}
// TETRACHORIC, POLYCHORIC, the rank measures, HADI and EM hold every case of the by-group in one
// block (a TETRACHORIC by-group beyond a million cases comes in blocks of that many:
// run_driver.cpp); the moment and similarity routines accumulate block by block.
constexpr bool holdsWholeGroup(int method) {
    return method == kCommandTetrachoric || method == kCommandPolychoric || isRankCommand(method) ||
           isEstimationMethod(method);
}

// The most cases a block of the blockwise measures holds (the moment and similarity routines),
// whatever the file size.
inline constexpr int kMaxBlockRows = 1000;

// ----- BlockState: what the block handed to a measure routine is -----
inline constexpr int kBlockMore = -1;      // more blocks follow
inline constexpr int kBlockLast = 99;      // the last block of the by-group
inline constexpr int kBlockEstimated = 1;  // after the last block, or after HADI/EM estimated

// Whether the routine finishes its result with this block.
constexpr bool isFinalBlock(int blockState) { return blockState > 0; }

#endif  // ORV_MODULE_COMMAND_CODES_H
