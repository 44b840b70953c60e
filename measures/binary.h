// Similarity coefficients of 0/1 variables (S2 to S6) and the tetrachoric correlation.
#ifndef ORV_MEASURES_BINARY_H
#define ORV_MEASURES_BINARY_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "module/command_codes.h"

// The coefficient selector of AccumulateBinary: the CommandCode less kBinarySelectorOffset,
// 1 TETRACHORIC, 2 to 6 S2 to S6.
enum BinarySelector : int {
    kTetrachoric = kCommandTetrachoric - kBinarySelectorOffset,
    kS2 = kCommandS2 - kBinarySelectorOffset,
    kS3 = kCommandS3 - kBinarySelectorOffset,
    kS4 = kCommandS4 - kBinarySelectorOffset,
    kS5 = kCommandS5 - kBinarySelectorOffset,
    kS6 = kCommandS6 - kBinarySelectorOffset,
};

void AccumulateBinary(double* resultMatrix, const double* caseMatrix, double* auxMatrix,
                      double* binaryTables, const int& blockState, const int& capacity,
                      const int& npack, const int& rows, const int& nvar, const int& frequencyFlag,
                      const int& selector);

// A distributed run (measures/binary_state.h). BinaryStateBytes: the byte form of a by-group's
// running tables, its last block counted but not finished (the exchange out); false when memory
// ran out or a count is not whole. FinishBinaryFromState: takes the merged tables of every part
// of a by-group and finishes them into the arrays exactly as AccumulateBinary finishes its last
// block (nothing finished when the state read no case); false when the bytes are not the tables
// of nvar variables. `casesRead` receives the cases the parts read.
bool BinaryStateBytes(const double* binaryTables, const double* auxMatrix, const int& nvar,
                      const std::int64_t& casesRead, std::vector<unsigned char>& bytes);
bool FinishBinaryFromState(const unsigned char* bytes, const std::size_t& size,
                           double* resultMatrix, double* binaryTables, double* auxMatrix,
                           const int& nvar, const int& selector, std::int64_t& casesRead);

// Maximum-likelihood tetrachoric correlation of a 2x2 table given by the proportion p of the
// (1,1) cell and the marginals h and k; status 0 on success.
void EstimateTetrachoric(const double& p, const double& h, const double& k, double& rho,
                         int& status);

#endif  // ORV_MEASURES_BINARY_H
