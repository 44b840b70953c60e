// The module's three entry points, its command table, the module-wide state and the common exit
// of a command. CORR establishes the halt frame through which the kernel may abandon a command;
// every path out of a command, the jump back included, runs the same common exit.
#include <csetjmp>
#include <cstdint>
#include <cstring>

#include "module/command_codes.h"
#include "module/command_parsing.h"
#include "module/kernel_calls.h"
#include "module/module_memory.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "module/run_driver.h"
#include "module/run_state.h"
#include "platform/kernel_services.h"

ModuleState gModule;
RunState gRun;

namespace {

// Notification codes after which the module forgets its settings.
constexpr int kResetNotifications[] = {
    kNotifyDataFileOpened, kNotifyDataFileClosed, kNotifyByChanged,    kNotifyFrequencyChanged,
    kNotifyWeightChanged,  kNotifyIdChanged,      kNotifySettingsReset};

// The command table handed to the host: names and enabled flags, 1-based position = CommandCode.
const char* gCommandNames[kCommandCount] = {
    "SSCP",  "COVARIANCE", "PEARSON", "EUCLIDEAN", "CITY", "QSK",        "BC", "TETRACHORIC",
    "S2",    "S3",         "S4",      "S5",        "S6",   "POLYCHORIC", "",   "SPEARMAN",
    "GAMMA", "MU2",        "TAU",     ""};
std::int32_t gCommandFlags[kCommandCount] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                             1, 1, 1, 1, 0, 1, 1, 1, 1, 0};

// Kernel shared values: a record with four area addresses, and a fifth area.
KernelStateArea gStateAreas[5];
KernelSharedRecord gSharedRecord;

// State of the CORR call in progress. Static, so that it survives a jump back to the frame.
std::jmp_buf gHaltFrame;
int gCallFileId = -1;
bool gCallHasFileId = false;
bool gCallHalted = false;
unsigned char gFileStateSnapshot[kFileStateSnapshotBytes];

bool isResetNotification(int code) {
    for (const int reset : kResetNotifications)
        if (code == reset) return true;
    return false;
}

// The command preamble: checks the data file and the host arguments, asks for the special
// variables. Returns false when the command cannot go on (the reason is printed).
bool commandPreamble(const int* host5, const int* host6, const int* host7, const int* host8) {
    ReleaseBuffers();
    gCallFileId = INQKS_EX();
    gCallHasFileId = true;
    if (gCallFileId < 0) {
        ModuleError(gModule.commonCatalog, kCommonErrNoDataFile);
        return false;
    }
    if (*host5 != 1) {
        ModuleError(gModule.commonCatalog, kCommonErrHostArgument, host5);
        return false;
    }
    gRun.fileId = gCallFileId;
    gRun.frequencyVariable = INQIFR_EX(&gRun.fileId);
    gRun.weightVariable = INQIWT_EX(&gRun.fileId);
    gRun.idVariable = INQIID_EX(&gRun.fileId);
    gRun.fileVariables = INQFNV_EX(&gRun.fileId);
    if (GETLABC_EX(host5, host6, host7, host8, &gRun.fileVariables, &gModule.maxFileColumns,
                   &gRun.fileId) == 0) {
        ModuleError(gModule.commonCatalog, kCommonErrLabels);
        RaisePendingError();
        ReleaseBuffers();
        return false;
    }
    return true;
}

// Everything of one CORR call between the halt frame and the common exit.
void runCorrCall(int commandCode, char* nameBuffer, int* variableList, const int* host5,
                 const int* host6, const int* host7, const int* host8) {
    RefreshKernelValues();
    if (commandCode <= 0) {
        if (isResetNotification(commandCode)) ResetSettings();
        return;
    }
    if (!commandPreamble(host5, host6, host7, host8)) return;
    INQSTATE_EX(&gRun.fileId, gFileStateSnapshot);
    gRun.commandCode = commandCode;
    gRun.nameBuffer = nameBuffer;
    gRun.variableList = variableList;
    if (!ParseCommand(gRun)) return;
    RunCommand(gRun, gFileStateSnapshot);
}

void commonExit() {
    if (gCallHasFileId && gCallFileId > 0) clear_sample(&gCallFileId);
    end_output_batch();
    ReleaseBuffers();
}

}  // namespace

void ReleaseBuffers() {
    ModuleBuffers& b = gModule.buffers;
    ReleaseModuleArray(b.caseRow);
    ReleaseModuleArray(b.resultMatrix);
    ReleaseModuleArray(b.caseMatrix);
    ReleaseModuleArray(b.workE);
    ReleaseModuleArray(b.workF);
    ReleaseModuleArray(b.workA);
    ReleaseModuleArray(b.workC);
    ReleaseModuleArray(b.workB);
    ReleaseModuleArray(b.workD);
    ReleaseModuleArray(b.intWorkA);
    ReleaseModuleArray(b.intWorkB);
    ReleaseModuleArray(b.caseLabels);
    ReleaseModuleArray(b.auxMatrix);
    ReleaseModuleArray(b.columnList);
    ReleaseModuleArray(b.rowList);
    ReleaseModuleArray(b.probabilities);
    ReleaseModuleArray(b.lowerLimits);
    ReleaseModuleArray(b.upperLimits);
    ReleaseModuleArray(b.variableMoments);
    ReleaseModuleArray(b.heldCaseExponents);
    ReleaseModuleArray(b.heldScaledVariances);
}

void ResetSettings() {
    ReleaseBuffers();
    ClearSignificanceSettings();
}

void ClearSignificanceSettings() {
    gModule.prob = gModule.bonferroni = gModule.dunnSidak = gModule.holm = gModule.fdr = 0;
    gModule.ci = 0;
    gModule.ciLevel = kDefaultConfidenceLevel;
}

void RefreshKernelValues() {
    for (int a = 0; a < 4; ++a) gSharedRecord.areas[a] = &gStateAreas[a];
    GetGlobalVars(&gSharedRecord, &gStateAreas[4], &gModule.nameWidth, &gModule.maxVariables,
                  &gModule.nameBufferBytes);
    gModule.maxFileColumns = gModule.nameBufferBytes / gModule.nameWidth;
    gModule.commonCatalog = gSharedRecord.commonCatalog;
}

std::string InsertName(int variable, int fileId) {
    const int width = gModule.nameWidth < kNameInsertBytes - 1 ? gModule.nameWidth
                                                               : kNameInsertBytes - 1;
    return VariableName(variable, width, fileId);
}

void VariableNameInsert(int variable, int fileId, char (&name)[kNameInsertBytes]) {
    std::memset(name, 0, sizeof name);
    const std::string text = InsertName(variable, fileId);
    std::memcpy(name, text.data(), text.size());
}

void ReportInterrupt(const int* integerInsert) {
    ModuleError(gModule.commonCatalog, kCommonMsgInterrupted, integerInsert);
}

bool PollInterrupt(const int* integerInsert) {
    if (!InterruptRequested()) return false;
    ReportInterrupt(integerInsert);
    return true;
}

extern "C" {

[[gnu::visibility("default")]] int InitEntry(int* status, unsigned char* hostRecord) {
    gModule.missingCode = MissingCode();
    RefreshKernelValues();
    gModule.buffers = ModuleBuffers{};
    // The host's record layout is fixed by offset; memcpy keeps the writes free of alignment
    // and aliasing assumptions.
    const char** names = gCommandNames;
    std::int32_t* flags = gCommandFlags;
    const std::int32_t count = kCommandCount;
    const std::int32_t zeros[3] = {0, 0, 0};
    std::memcpy(hostRecord + kHostRecordNamesOffset, &names, sizeof names);
    std::memcpy(hostRecord + kHostRecordFlagsOffset, &flags, sizeof flags);
    std::memcpy(hostRecord + kHostRecordCountOffset, &count, sizeof count);
    std::memcpy(hostRecord + kHostRecordZerosOffset, zeros, sizeof zeros);
    ResetSettings();
    *status = 0;
    return 0;
}

[[gnu::visibility("default")]] int CORR(const int* commandCode, const int* /*unused*/,
                                        char* nameBuffer, int* variableList, const int* host5,
                                        const int* host6, const int* host7, const int* host8) {
    gCallHasFileId = false;
    gCallFileId = -1;
    gCallHalted = false;
    if (setjmp(gHaltFrame) == 0) {
        set_halt_ex(&gHaltFrame);
        runCorrCall(*commandCode, nameBuffer, variableList, host5, host6, host7, host8);
    } else {
        gCallHalted = true;
    }
    commonExit();
    // A halt jumps over the release of any scratch array a measure routine held; the module
    // keeps no memory between calls, so everything the kernel still holds for it goes now.
    if (gCallHalted) FreeModuleMemory(kModuleNumber);
    return remove_halt_ex();
}

[[gnu::visibility("default")]] int FreeEntry(void) {
    int fileId = INQKS_EX();
    if (fileId > 0) {
        const int everything = 1;
        FRECAT_EX(&fileId, &everything);
    }
    ReleaseBuffers();
    return FreeModuleMemory(kModuleNumber);
}

}  // extern "C"
