// The state of one command: what parsing found and what the run driver derived from it.
#ifndef ORV_MODULE_RUN_STATE_H
#define ORV_MODULE_RUN_STATE_H

struct CommandOptions {
    int listwise = 1;
    int methodCode = 0;  // the CommandCode, +100 with HADI, +200 with EM
    int distributionGiven = 0;
    int normalGiven = 0;
    double normalValue1 = 0.0;
    double normalValue2 = 0.0;
    double tDegrees = 5.0;
    int iterations = 20;
    double convergence = 0.001;
    double tolerance = 0.0001;
    int maximumLikelihood = 0;  // EM's ML: the divisor W, not W - 1, in every pass
    // PARTIAL: the control variables, the last ones of the variable list while the by-group is
    // read and estimated (run.n counts them then); the results show the listed ones.
    int partialControls = 0;
};

struct RunState {
    int commandCode = 0;
    int fileId = -1;
    int frequencyVariable = 0;
    int weightVariable = 0;
    int idVariable = 0;
    int fileVariables = 0;
    char* nameBuffer = nullptr;   // the host's name buffer (CORR's third argument)
    int* variableList = nullptr;  // the host's variable list (CORR's fourth argument)
    int n = 0;                    // selected variables
    int nRows = 0;
    int nColumns = 0;
    int rectangularFlag = 0;  // 0 plain list, 2 after a '*' split
    CommandOptions options;
    // Derived by the run driver.
    int p = 0;  // n(n+1)/2
    int dispatchCode = 0;
    int skipIncomplete = 1;
    int expandByFrequency = 0;
    int saveUnit = -1;
    int saveForm = 0;         // kSaveFormLower, kSaveFormFull or kSaveFormLong
    int pearsonFromSums = 0;  // a listwise PEARSON accumulated as SSCP to keep the variances
    int fileCases = 0;        // N of the current by-group
    int blockCapacity = 0;    // L
    int casesTotal = 0;
    int hadiCount = 0;
};

extern RunState gRun;

#endif  // ORV_MODULE_RUN_STATE_H
