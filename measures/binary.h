// Similarity coefficients of 0/1 variables (S2 to S6) and the tetrachoric correlation.
#ifndef ORV_MEASURES_BINARY_H
#define ORV_MEASURES_BINARY_H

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
                      const int& npack, const int& rows, const int& nvar,
                      const int& frequencyFlag, const int& selector);

// Maximum-likelihood tetrachoric correlation of a 2x2 table given by the proportion p of the
// (1,1) cell and the marginals h and k; status 0 on success.
void EstimateTetrachoric(const double& p, const double& h, const double& k, double& rho,
                         int& status);

#endif  // ORV_MEASURES_BINARY_H
