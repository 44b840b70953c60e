// Probabilities of correlations (PEARSON, SPEARMAN, TAU) with their adjustments for multiple
// tests, Fisher-z confidence limits (PEARSON, SPEARMAN) and Bartlett's test of sphericity.
#ifndef ORV_MODULE_SIGNIFICANCE_H
#define ORV_MODULE_SIGNIFICANCE_H

// Whether the command computes probabilities or limits under the present settings.
bool HasSignificance(int commandCode);
// Works on the run's state (gRun, gModule): fills the probability and limit buffers from the
// result matrix and the counts. TAU reads its ties from the cases, so this runs before anything
// reuses the CaseMatrix. False (the error printed) when memory ran out.
bool ComputeSignificance();
// Prints Bartlett's test (PEARSON with a probability option), the probability matrix and the
// matrices of lower and upper limits.
void PrintSignificance();

#endif  // ORV_MODULE_SIGNIFICANCE_H
