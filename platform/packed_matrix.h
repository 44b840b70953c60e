// Indexing of a symmetric matrix stored as its lower triangle, row by row: one home for the
// module, which stores its matrices so, and the kernel, which prints them.
#ifndef ORV_PLATFORM_PACKED_MATRIX_H
#define ORV_PLATFORM_PACKED_MATRIX_H

#include <cstddef>

// Element (i, j) of a packed matrix, both counted from 1, i >= j: 0-based offset i(i-1)/2 + j - 1.
inline constexpr std::size_t packedIndex(int i, int j) {
    return static_cast<std::size_t>(i) * static_cast<std::size_t>(i - 1) / 2 +
           static_cast<std::size_t>(j) - 1;
}

// The same for any order of the two indices.
inline constexpr std::size_t packedIndexAny(int i, int j) {
    return i >= j ? packedIndex(i, j) : packedIndex(j, i);
}

// Number of elements of a packed matrix of order n.
inline constexpr std::size_t packedSize(int n) {
    return static_cast<std::size_t>(n) * static_cast<std::size_t>(n + 1) / 2;
}

// Sets every present diagonal element of a packed correlation matrix of order n to exactly 1.0:
// a variable's correlation with itself is 1 by definition, and the quotient that computed it
// may have rounded to 0.9999999999999998 or 1.0000000000000002. An undefined element (the
// MissingCode, say for a variable without spread) stays undefined.
inline void setUnitDiagonal(double* packed, int n, double missing) {
    for (int i = 1; i <= n; ++i) {
        double& element = packed[packedIndex(i, i)];
        if (element != missing) element = 1.0;
    }
}

// Element (row r, column c) of a column-major array with leading dimension ld, both from 1.
inline constexpr std::size_t columnMajorIndex(int r, int c, int ld) {
    return static_cast<std::size_t>(r - 1) +
           static_cast<std::size_t>(c - 1) * static_cast<std::size_t>(ld);
}

#endif  // ORV_PLATFORM_PACKED_MATRIX_H
