// Pair counts and pair sums over all pairs of m cases in O(m log m), from the cases in
// increasing order of x and a Fenwick tree (Fenwick 1994) over the dense ranks of y: the
// concordant and discordant pairs of gamma and tau (Knight 1966 counts them by merge sort; the
// tree gives the same counts), and the sums of Guttman's mu2.
#ifndef ORV_MEASURES_CONCORDANCE_H
#define ORV_MEASURES_CONCORDANCE_H

#include <cstdint>

// order: the m cases (numbers from 0) in increasing order of x, tied x adjacent. xRank, yRank:
// dense ranks by case number (equal ranks for equal values); yRank < yDistinct.

// C and D: pairs ordered the same way on both variables, and the opposite way; a pair tied on
// either variable counts in neither. tree: yDistinct + 1 integers of scratch.
void CountConcordance(const int* order, int m, const int* xRank, const int* yRank, int yDistinct,
                      int* tree, std::int64_t& concordant, std::int64_t& discordant);

struct Mu2TreeNode {
    double count;
    double sumA;
    double sumB;
    double sumAB;
};

// S = sum of dx*dy and A = sum of |dx|*|dy| over all pairs, x and y the values by case number.
// Returns false (S and A then 0) when fewer than two cases or either variable is constant over
// them: A is then 0 exactly. tree: yDistinct + 1 nodes of scratch.
bool SumMu2(const int* order, int m, const int* xRank, const int* yRank, int yDistinct,
            const double* x, const double* y, Mu2TreeNode* tree, double& sumS, double& sumA);

#endif  // ORV_MEASURES_CONCORDANCE_H
