// Numbers as text for the printed output: fixed decimals fitted into a field, the shortest form
// that reads back to the same double, and the forms used inside message texts.
#ifndef ORV_KERNEL_NUMBER_FORMAT_H
#define ORV_KERNEL_NUMBER_FORMAT_H

#include <string>

namespace orv::kernel {

// The shortest text that reads back to exactly `value`; whole numbers below 1e15 in magnitude
// are written as plain digits (100000, not 1e+05). NaN and infinities as "NaN", "Inf", "-Inf".
std::string formatShortest(double value);

// `value` with `decimals` decimals (decimals -1: formatShortest). The MissingCode is ".".
std::string formatDecimals(double value, int decimals);

// As formatDecimals, made to fit `width` characters when width > 0: a value too wide for its
// decimals loses decimals first, then is written in exponent form; a value that fits in no form
// fills the field with '*'. The result is never wider than width (when width > 0).
std::string formatInWidth(double value, int width, int decimals);

// A probability as formatInWidth shows it, except that a value below the smallest the decimals
// can show (10^-decimals, decimals >= 1) reads "<.0001" for 4 decimals instead of a rounded
// "0.0000" that would claim an impossible certainty.
std::string formatProbability(double value, int width, int decimals);

// A value in data units (a mean, a sum of squares, a covariance) as formatInWidth
// shows it, except that a nonzero value below 2^-256 in magnitude (data of that scale) whose
// fixed form would show only zeros ("0.0000", "-0.0000") is written in exponent form in the
// same room (the field, or without one the length of that fixed form), so that its magnitude
// shows: 2e-171 in a field of 10 with 4 decimals reads "2.000e-171". Every other value, the
// rounding residue of a mean of standardised data among them, reads exactly as formatInWidth
// gives it.
std::string formatMagnitude(double value, int width, int decimals);

// A double inserted into a message text: 4 decimals, or 4 significant digits in exponent form
// for magnitudes below 0.0001 or from 1e10 up; the MissingCode reads "undefined".
std::string formatForMessage(double value);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_NUMBER_FORMAT_H
