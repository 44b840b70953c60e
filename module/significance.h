// Probabilities of correlations, their Bonferroni and Dunn-Sidak adjustments and Bartlett's
// test of sphericity.
#ifndef ORV_MODULE_SIGNIFICANCE_H
#define ORV_MODULE_SIGNIFICANCE_H

// Works on the run's state (gRun, gModule): overwrites the result matrix with the
// probabilities of the correlations, prints Bartlett's test and the probability matrix.
void CorrelationProbabilities();

#endif  // ORV_MODULE_SIGNIFICANCE_H
