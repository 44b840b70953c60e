// EUCLIDEAN, CITY, QSK and BC from exact sums (measures/distance_state.h), LISTWISE and
// PAIRWISE: the blocks of a by-group go into the exact state, and the last block finishes each
// element from it, rounded once. With a weight variable each case's mass (frequency x weight)
// takes part exactly too. From the first case the exact sums cannot hold on (a frequency that is
// not a whole number from 1 to 2^20, values that together span more than 170 binary places or
// reach beyond 2^+-400, or are not finite, masses whose span adds too much to the values'), the
// sums so far are handed to the running sums (measures/listwise_moments.cpp and
// pairwise_moments.cpp), which take that case and every later one.
#ifndef ORV_MEASURES_EXACT_DISTANCES_H
#define ORV_MEASURES_EXACT_DISTANCES_H

#include <cstddef>
#include <cstdint>
#include <vector>

// A block of the CaseMatrix as the distance routines read it (column-major, leading dimension
// `capacity`; column nvar + 1 the frequencies when hasFrequency, nvar + 2 the weights when
// hasWeight).
struct DistanceBlock {
    const double* caseMatrix;
    int capacity;
    int rows;
    int nvar;
    bool hasFrequency;
    bool hasWeight;
    double missing;
};

enum class DistanceStep {
    Taken,        // the block is in the exact sums (and, the last one, finished)
    Interrupted,  // the user interrupted; the cases taken so far are in the sums
    HandedOver,   // the running sums hold the sums so far, from row fromRow of the block on
};

// Where the running sums go on from after HandedOver: the block row, the exponent of their
// common scale 2^exponent, and whether a value seen so far was not zero (which fixed it).
struct DistanceHandover {
    int fromRow = 1;
    int exponent = 0;
    bool anyValue = false;
};

// Starts the exact sums of a by-group for measure `code`, LISTWISE (pairwise 0) or PAIRWISE,
// of cases with weights or not; false when they do not serve it (not a distance, memory ran
// out).
bool StartExactDistances(int code, int pairwise, int nvar, bool hasWeight);

// LISTWISE: the complete cases of positive frequency of the block into the exact sums; with the
// last block (`last`) the matrix is finished into result, the sums of QSK and BC into means,
// N and W (the masses summed) into aux. HandedOver: result, means and aux hold the running sums on
// the handover's scale, and the rows from its row on are the running pass's.
DistanceStep AccumulateExactDistances(const DistanceBlock& block, bool last, double* result,
                                      double* means, double* aux, DistanceHandover& handover);

// PAIRWISE, the same with the pair arrays of AccumulatePairwise: the pair sums of QSK and BC
// into pairMeans (nvar x nvar, column-major), the pair counts and weights into aux (npack x 2).
DistanceStep AccumulateExactPairDistances(const DistanceBlock& block, bool last, double* result,
                                          double* pairMeans, double* aux, int npack,
                                          DistanceHandover& handover);

// A distributed run: the exact state of the last distance pass in its byte form; false when
// that pass did not keep exact sums to its end or memory ran out.
bool ExactDistanceStateBytes(int pairwise, std::vector<unsigned char>& bytes);

// Takes `bytes` (the merged states of every part of a by-group's data) as the exact sums of a
// distance pass of measure `code` over nvar variables and finishes it into the arrays as the last
// block would (LISTWISE: result, means, aux; PAIRWISE: result, pairMeans, aux of npack pairs).
// False when the bytes are not such a state; `cases` receives its frequencies summed.
bool FinishDistancesFromState(const unsigned char* bytes, std::size_t size, int code, int pairwise,
                              int nvar, int npack, double* result, double* means, double* aux,
                              std::int64_t& cases);

// Tests: part `part` (0-based) of every later block summed in parts fails as a failed allocation
// would (it throws std::bad_alloc); -1, the default, none.
void SetFailingDistancePart(int part);

#endif  // ORV_MEASURES_EXACT_DISTANCES_H
