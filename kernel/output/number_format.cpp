// Numbers as text: fixed decimals fitted into a field, shortest round-trip forms, message forms.
#include "kernel/output/number_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "kernel/core/constants.h"

namespace orv::kernel {
namespace {

// Decimals beyond this carry no information for a double and would only blow up a field.
constexpr int kMaxDecimals = 30;

std::string nonFinite(double value) {
    if (std::isnan(value)) return "NaN";
    return value > 0 ? "Inf" : "-Inf";
}

std::string printfDouble(const char* format, int precision, double value) {
    char buffer[512];
    const int n = std::snprintf(buffer, sizeof buffer, format, precision, value);
    if (n < 0) return {};
    return std::string(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof buffer - 1)));
}

std::string fixed(double value, int decimals) {
    if (value == 0.0) value = 0.0;  // no "-0.0000" for a negative zero
    return printfDouble("%.*f", decimals, value);
}

}  // namespace

std::string formatShortest(double value) {
    if (!std::isfinite(value)) return nonFinite(value);
    if (value == 0.0) return "0";
    if (std::fabs(value) < 1e15 && value == std::trunc(value))
        return printfDouble("%.*f", 0, value);
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string formatDecimals(double value, int decimals) {
    if (value == kMissingCode) return ".";
    if (!std::isfinite(value)) return nonFinite(value);
    if (decimals < 0) return formatShortest(value);
    return fixed(value, std::min(decimals, kMaxDecimals));
}

std::string formatInWidth(double value, int width, int decimals) {
    std::string text = formatDecimals(value, decimals);
    if (width <= 0 || static_cast<int>(text.size()) <= width) return text;
    if (value == kMissingCode || !std::isfinite(value)) return std::string(width, '*');
    if (decimals < 0) {
        // Fewer significant digits, still the general form (whole numbers stay plain).
        for (int digits = 16; digits >= 1; --digits) {
            text = printfDouble("%.*g", digits, value);
            if (static_cast<int>(text.size()) <= width) return text;
        }
    } else {
        for (int d = std::min(decimals, kMaxDecimals) - 1; d >= 0; --d) {
            text = fixed(value, d);
            if (static_cast<int>(text.size()) <= width) return text;
        }
        for (int digits = std::min(decimals, 16); digits >= 0; --digits) {
            text = printfDouble("%.*e", digits, value);
            if (static_cast<int>(text.size()) <= width) return text;
        }
    }
    return std::string(width, '*');
}

std::string formatProbability(double value, int width, int decimals) {
    const bool shownAsNumber = value == kMissingCode || !std::isfinite(value) || decimals < 1 ||
                               value >= std::pow(10.0, -std::min(decimals, kMaxDecimals));
    if (shownAsNumber) return formatInWidth(value, width, decimals);
    std::string text = "<.";
    text.append(static_cast<std::size_t>(std::min(decimals, kMaxDecimals) - 1), '0');
    text.push_back('1');
    // A field too narrow for the bound keeps the number form, which always fits.
    if (width > 0 && static_cast<int>(text.size()) > width)
        return formatInWidth(value, width, decimals);
    return text;
}

// Below this magnitude a mean, sum of squares or covariance is the size of the data themselves,
// never the rounding residue of a statistic about zero: that residue is some 1e-16 of the data's
// own scale, and data this small are those the module accumulates scaled (beyond 2^-256).
constexpr double kTinyMagnitude = 0x1p-256;

std::string formatMagnitude(double value, int width, int decimals) {
    std::string text = formatInWidth(value, width, decimals);
    const bool onlyZeros = text.find('0') != std::string::npos &&
                           text.find_first_of("123456789") == std::string::npos;
    if (decimals < 0 || value == 0.0 || value == kMissingCode || !std::isfinite(value) ||
        !onlyZeros || std::fabs(value) >= kTinyMagnitude)
        return text;
    const int room = width > 0 ? width : static_cast<int>(text.size());
    for (int digits = std::min(decimals, 16); digits >= 0; --digits) {
        std::string exponent = printfDouble("%.*e", digits, value);
        if (static_cast<int>(exponent.size()) <= room) return exponent;
    }
    return text;
}

std::string formatForMessage(double value) {
    if (value == kMissingCode) return "undefined";
    if (!std::isfinite(value)) return nonFinite(value);
    const double magnitude = std::fabs(value);
    if (value != 0.0 && (magnitude < 1e-4 || magnitude >= 1e10))
        return printfDouble("%.*g", 4, value);
    return fixed(value, 4);
}

}  // namespace orv::kernel
