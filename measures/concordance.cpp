// Concordance counts and mu2 sums by one sweep in x order with a Fenwick tree over y ranks.
//
// Cases tied on x are queried as a group before any of them enters the tree, so every pair
// the tree sees has x(l) < x(k) strictly and tied pairs never enter a count or a sum.
//
// mu2: S = sum over pairs of dx*dy = m * sum_k (x_k - mean x)(y_k - mean y). For A split each
// pair's |dx|*|dy| by its sign: A = S + 2Q with Q the sum of |dx|*|dy| over the discordant
// pairs, or, when S < 0, A = -S + 2Q' over the concordant pairs. The smaller of the two sides
// is summed, so a perfectly monotone relation gives |S| = A exactly. Q comes from the tree:
// for case k and the earlier cases l on the chosen side,
//   sum (a_k - a_l)(b_l - b_k) = a_k (SB - n b_k) + (b_k SA - SAB),
// with a, b the centred values and n, SA, SB, SAB the tree's count and sums over those l.
#include "measures/concordance.h"

#include <algorithm>

namespace {

// The end of the run of equal x ranks that begins at start.
int TieGroupEnd(const int* order, int m, const int* xRank, int start) {
    const int rank = xRank[order[start]];
    int end = start + 1;
    while (end < m && xRank[order[end]] == rank) ++end;
    return end;
}

// Fenwick tree of counts over positions 0..size-1: prefix(c) sums positions 0..c-1.
void CountTreeAdd(int* tree, int size, int position) {
    for (int i = position + 1; i <= size; i += i & -i) ++tree[i];
}

int CountTreePrefix(const int* tree, int count) {
    int sum = 0;
    for (int i = count; i > 0; i -= i & -i) sum += tree[i];
    return sum;
}

void Mu2TreeAdd(Mu2TreeNode* tree, int size, int position, double a, double b) {
    const double ab = a * b;
    for (int i = position + 1; i <= size; i += i & -i) {
        tree[i].count += 1.0;
        tree[i].sumA += a;
        tree[i].sumB += b;
        tree[i].sumAB += ab;
    }
}

Mu2TreeNode Mu2TreePrefix(const Mu2TreeNode* tree, int count) {
    Mu2TreeNode sum{0.0, 0.0, 0.0, 0.0};
    for (int i = count; i > 0; i -= i & -i) {
        sum.count += tree[i].count;
        sum.sumA += tree[i].sumA;
        sum.sumB += tree[i].sumB;
        sum.sumAB += tree[i].sumAB;
    }
    return sum;
}

// Q: the sum of |dx|*|dy| over the pairs with x(l) < x(k) and y(l) > y(k) (discordant), or
// with `mirror` over those with y(l) < y(k) (concordant), by mirroring y.
double SumOneSide(const int* order, int m, const int* xRank, const int* yRank, int yDistinct,
                  const double* x, const double* y, double meanX, double meanY, bool mirror,
                  Mu2TreeNode* tree) {
    std::fill(tree, tree + yDistinct + 1, Mu2TreeNode{0.0, 0.0, 0.0, 0.0});
    // The tree position of a case: prefix(position) covers exactly the y values on the side.
    auto position = [&](int k) { return mirror ? yRank[k] : yDistinct - 1 - yRank[k]; };
    auto centredY = [&](int k) { return mirror ? meanY - y[k] : y[k] - meanY; };
    double q = 0.0;
    int start = 0;
    while (start < m) {
        const int end = TieGroupEnd(order, m, xRank, start);
        for (int p = start; p < end; ++p) {
            const int k = order[p];
            const Mu2TreeNode side = Mu2TreePrefix(tree, position(k));
            if (side.count == 0.0) continue;
            const double a = x[k] - meanX;
            const double b = centredY(k);
            q += a * (side.sumB - side.count * b) + (b * side.sumA - side.sumAB);
        }
        for (int p = start; p < end; ++p) {
            const int k = order[p];
            Mu2TreeAdd(tree, yDistinct, position(k), x[k] - meanX, centredY(k));
        }
        start = end;
    }
    return q;
}

}  // namespace

void CountConcordance(const int* order, int m, const int* xRank, const int* yRank, int yDistinct,
                      int* tree, std::int64_t& concordant, std::int64_t& discordant) {
    std::fill(tree, tree + yDistinct + 1, 0);
    std::int64_t c = 0;
    std::int64_t d = 0;
    int inserted = 0;
    int start = 0;
    while (start < m) {
        const int end = TieGroupEnd(order, m, xRank, start);
        for (int p = start; p < end; ++p) {
            const int r = yRank[order[p]];
            c += CountTreePrefix(tree, r);
            d += inserted - CountTreePrefix(tree, r + 1);
        }
        for (int p = start; p < end; ++p) CountTreeAdd(tree, yDistinct, yRank[order[p]]);
        inserted += end - start;
        start = end;
    }
    concordant = c;
    discordant = d;
}

bool SumMu2(const int* order, int m, const int* xRank, const int* yRank, int yDistinct,
            const double* x, const double* y, Mu2TreeNode* tree, double& sumS, double& sumA) {
    sumS = 0.0;
    sumA = 0.0;
    if (m < 2 || xRank[order[0]] == xRank[order[m - 1]]) return false;
    double totalX = 0.0;
    double totalY = 0.0;
    int lowY = yRank[order[0]];
    int highY = lowY;
    for (int p = 0; p < m; ++p) {
        const int k = order[p];
        totalX += x[k];
        totalY += y[k];
        lowY = std::min(lowY, yRank[k]);
        highY = std::max(highY, yRank[k]);
    }
    if (lowY == highY) return false;
    const double meanX = totalX / m;
    const double meanY = totalY / m;
    double cross = 0.0;
    for (int p = 0; p < m; ++p) {
        const int k = order[p];
        cross += (x[k] - meanX) * (y[k] - meanY);
    }
    const double s = static_cast<double>(m) * cross;
    const bool mirror = s < 0.0;
    const double q = SumOneSide(order, m, xRank, yRank, yDistinct, x, y, meanX, meanY, mirror,
                                tree);
    sumS = s;
    sumA = (mirror ? -s : s) + 2.0 * q;
    return true;
}
