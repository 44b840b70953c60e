// Parsing of a module command after its command word: the variable list, an optional second
// list after '*' that turns the square matrix into a rectangular section, and the options.
// Everything is read through the kernel's parsing routines.
#include "module/command_parsing.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "module/command_codes.h"
#include "module/kernel_calls.h"
#include "module/module_memory.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "platform/kernel_services.h"

namespace {

constexpr double kPercent = 100.0;

enum class Option {
    Pairwise,
    Listwise,
    Prob,
    Bonferroni,
    DunnSidak,
    Holm,
    Fdr,
    Ci,
    Hadi,
    Em,
    Normal,
    T,
    Iter,
    Convergence,
    Tolerance,
    Sample,
    Ml,
    Partial
};

// The option keywords in the order they are tried. Which words select a keyword is the
// kernel's rule for every option word (OPTMATCH_EX): PA, PAIR and PAIRWISE select PAIRWISE,
// PROBABILITIES selects PROB, only the one-letter word T selects T, and TO selects TOLERANCE.
struct OptionKeyword {
    const char* keyword;
    Option option;
};
constexpr OptionKeyword kOptionKeywords[] = {
    {"PAIRWISE", Option::Pairwise},
    {"LISTWISE", Option::Listwise},
    {"PROB", Option::Prob},
    {"BONFERRONI", Option::Bonferroni},
    {"BPROB", Option::Bonferroni},
    {"DUNN_SIDAK", Option::DunnSidak},
    {"HOLM", Option::Holm},
    {"FDR", Option::Fdr},
    {"CI", Option::Ci},
    {"HADI", Option::Hadi},
    {"EM", Option::Em},
    {"NORMAL", Option::Normal},
    {"T", Option::T},
    {"ITER", Option::Iter},
    {"CONVERGENCE", Option::Convergence},
    {"TOLERANCE", Option::Tolerance},
    {"SAMPLE", Option::Sample},
    {"ML", Option::Ml},
    {"PARTIAL", Option::Partial},
};
constexpr int kOptionKeywordCount = static_cast<int>(sizeof kOptionKeywords /
                                                     sizeof kOptionKeywords[0]);

// Room for the option words named in one warning or declared to the parser.
constexpr int kOptionTextBytes = 160;

// The options one command was given, for the warnings after the option loop.
struct OptionsSeen {
    char deletion[kOptionTextBytes] = {};      // LISTWISE, PAIRWISE and EM as given
    char significance[kOptionTextBytes] = {};  // PROB and the adjustments as given
    char emOnly[kOptionTextBytes] = {};        // NORMAL, T, ITER, CONVERGENCE and ML as given
    bool listwise = false;
    bool pairwise = false;
    bool em = false;
    bool tolerance = false;
};

// Whether an option may be used by this command in the present state of the options.
bool optionAccepted(Option option, const RunState& run) {
    const int code = run.commandCode;
    switch (option) {
        case Option::Pairwise:
        case Option::Listwise:
        case Option::Sample: return true;
        case Option::Prob:
            // POLYCHORIC: the standard errors.
            return code == kCommandPearson || code == kCommandSpearman || code == kCommandTau ||
                   code == kCommandPolychoric;
        case Option::Bonferroni:
        case Option::DunnSidak:
        case Option::Holm:
        case Option::Fdr:
            return code == kCommandPearson || code == kCommandSpearman || code == kCommandTau;
        case Option::Ci: return code == kCommandPearson || code == kCommandSpearman;
        case Option::Hadi:
        case Option::Em: return isMeanCommand(run.options.methodCode);
        default: return isMeanCommand(code);
    }
}

bool listContains(const int* list, int count, int value);
void copyList(const int* from, int* to, int count);
bool rejectStringVariables(const RunState& run);

// Whether the command's variable list is the default one (every numeric variable).
bool gDefaultList = false;

// PARTIAL var...: the control variables, read up to a '/' or the end and kept in the variable list
// after the listed ones, so that the cases are read and the matrix estimated over both; the run
// driver sweeps the controls out at the end. Given again, the later list holds. A default
// variable list leaves the controls out of its variables.
void readControls(RunState& run) {
    const int listed = run.n - run.options.partialControls;
    int* controls = run.variableList + listed;
    const int count = ReadVariableList(run.nameBuffer, controls, gModule.maxVariables - listed,
                                       gModule.nameWidth, gModule.nameBufferBytes);
    run.options.partialControls = 0;
    run.n = listed;
    if (ErrorPending()) return;
    if (count == 0) {
        ModuleError(kModuleNumber, kModuleErrPartialWithoutControls);
        return;
    }
    if (run.rectangularFlag != 0) {
        ModuleError(kModuleNumber, kModuleErrPartialWithSection);
        return;
    }
    int kept = listed;
    if (gDefaultList) {
        // The controls leave the default list (in the order of the file).
        kept = 0;
        for (int i = 0; i < listed; ++i)
            if (!listContains(controls, count, run.variableList[i]))
                run.variableList[kept++] = run.variableList[i];
        for (int c = 0; c < count; ++c) run.variableList[kept + c] = controls[c];
        controls = run.variableList + kept;
        run.nRows = run.nColumns = kept;
        copyList(run.variableList, gModule.buffers.rowList, kept);
        copyList(run.variableList, gModule.buffers.columnList, kept);
    }
    for (int c = 0; c < count; ++c) {
        const bool listedToo = listContains(run.variableList, kept, controls[c]);
        if (!listedToo && !listContains(controls, c, controls[c])) continue;
        const std::string name = InsertName(controls[c], run.fileId);
        ModuleError(kModuleNumber, kModuleErrPartialControlListed, nullptr, name.c_str());
        return;
    }
    if (kept == 0) {
        ModuleError(gModule.commonCatalog, kCommonErrNoVariables);
        return;
    }
    run.n = kept + count;
    run.options.partialControls = count;
    if (!rejectStringVariables(run)) run.options.partialControls = 0;
}

// The next number of the command line, 0 when none follows.
double readDouble() {
    double value = 0.0;
    ReadNumber(value);
    return value;
}

// The adjustments exclude each other: the last one named holds. Each asks for probabilities.
void chooseAdjustment(int& flag) {
    gModule.prob = 1;
    gModule.bonferroni = gModule.dunnSidak = gModule.holm = gModule.fdr = 0;
    flag = 1;
}

// CI [level]: a percentage (95) or a fraction (0.95); without a number the default level.
void readConfidenceLevel() {
    gModule.ci = 1;
    double level = 0.0;
    if (!ReadNumber(level)) return;
    if (level > 0.0 && level < 1.0)
        gModule.ciLevel = level * kPercent;
    else if (level >= 1.0 && level < kPercent)
        gModule.ciLevel = level;
    else
        ModuleError(kModuleNumber, kModuleErrConfidenceLevel, nullptr, nullptr, &level);
}

void applyOption(Option option, RunState& run) {
    CommandOptions& o = run.options;
    switch (option) {
        case Option::Pairwise:
            o.listwise = 0;
            if (isEmMethod(o.methodCode)) o.methodCode -= kMethodEm;  // EM needs listwise input
            break;
        case Option::Listwise: o.listwise = 1; break;
        case Option::Prob: gModule.prob = 1; break;
        case Option::Bonferroni: chooseAdjustment(gModule.bonferroni); break;
        case Option::DunnSidak: chooseAdjustment(gModule.dunnSidak); break;
        case Option::Holm: chooseAdjustment(gModule.holm); break;
        case Option::Fdr: chooseAdjustment(gModule.fdr); break;
        case Option::Ci: readConfidenceLevel(); break;
        case Option::Hadi: o.methodCode += kMethodHadi; break;
        case Option::Em:
            o.methodCode += kMethodEm;
            o.listwise = 1;
            break;
        case Option::Normal: {
            o.distributionGiven = 1;
            o.normalGiven = 1;
            const double proportion = readDouble();
            if (proportion > 0.0 && proportion < 1.0) o.normalValue1 = proportion;
            const double ratio = readDouble();
            if (ratio > 0.0) o.normalValue2 = ratio;
            break;
        }
        case Option::T: {
            o.distributionGiven = 1;
            const double degrees = readDouble();
            if (degrees > 0.0) o.tDegrees = degrees;
            break;
        }
        case Option::Iter: {
            int limit = 0;
            if (ReadInteger(limit)) {
                if (limit > 0) o.iterations = limit;
                break;
            }
            // A number that is no whole number of the int range: say what ITER takes, rather
            // than take the number for an unknown option word.
            double given = 0.0;
            if (ReadNumber(given)) {
                char text[32];
                std::snprintf(text, sizeof text, "%.17g", given);
                ModuleError(kModuleNumber, kModuleErrIterationRange, nullptr, text);
            }
            break;
        }
        case Option::Convergence: {
            const double criterion = readDouble();
            if (criterion > 0.0 && criterion < 1.0) o.convergence = criterion;
            break;
        }
        case Option::Tolerance: {
            const double tolerance = readDouble();
            if (tolerance > 0.0 && tolerance < 1.0) o.tolerance = tolerance;
            break;
        }
        case Option::Sample: parse_sample(&run.fileId); break;
        case Option::Ml: o.maximumLikelihood = 1; break;
        case Option::Partial: readControls(run); break;
    }
}

// Reports an option word that no keyword accepts: the error number depends on the command.
void reportUnrecognisedOption(const RunState& run, const char* word) {
    char text[64];
    const int width = gModule.nameWidth < 63 ? gModule.nameWidth : 63;
    std::memset(text, 0, sizeof text);
    std::memcpy(text, word, static_cast<std::size_t>(width));
    // The word arrives blank-padded; the message shows it without the padding.
    for (int k = width - 1; k >= 0 && text[k] == ' '; --k) text[k] = '\0';
    const int number = run.commandCode == kCommandPearson      ? kModuleErrOptionPearson
                       : isMeanCommand(run.commandCode)        ? kModuleErrOptionMoments
                       : run.commandCode == kCommandPolychoric ? kModuleErrOptionPolychoric
                                                               : kModuleErrOptionOther;
    ModuleError(kModuleNumber, number, nullptr, text);
}

bool obtainList(int*& list) {
    return ResizeModuleBuffer(list, static_cast<std::size_t>(gModule.maxVariables));
}

void copyList(const int* from, int* to, int count) {
    for (int i = 0; i < count; ++i) to[i] = from[i];
}

// Every numeric variable of the file that is neither the frequency nor the weight variable.
// A file with more of them than a list takes is refused, with how to choose: a list cut at the
// limit would analyse an arbitrary first part of a wide file. False after the refusal.
bool selectDefaultList(RunState& run) {
    int eligible = 0;
    for (int v = 1; v <= run.fileVariables; ++v) {
        if (VARTYPE_EX(&v, &run.fileId) == kVariableString) continue;
        if (v == run.frequencyVariable || v == run.weightVariable) continue;
        if (eligible++ < gModule.maxVariables) run.variableList[run.n++] = v;
    }
    if (eligible <= gModule.maxVariables) return true;
    run.n = 0;
    char count[16];
    std::snprintf(count, sizeof count, "%d", eligible);
    ModuleError(kModuleNumber, kModuleErrDefaultListTooLong, &gModule.maxVariables, count);
    return false;
}

// A string variable has no numeric value in any case: naming one would only end in "no cases",
// so it is reported by name. Returns false after the report.
bool rejectStringVariables(const RunState& run) {
    for (int k = 0; k < run.n; ++k) {
        const int v = run.variableList[k];
        if (VARTYPE_EX(&v, &run.fileId) != kVariableString) continue;
        const std::string name = InsertName(v, run.fileId);
        ModuleError(kModuleNumber, kModuleErrStringVariable, nullptr, name.c_str());
        return false;
    }
    return true;
}

bool listContains(const int* list, int count, int value) {
    for (int i = 0; i < count; ++i)
        if (list[i] == value) return true;
    return false;
}

// Appends a keyword to a blank-separated list of option words, each once, in the order of
// their last mention.
void appendKeyword(char* text, const char* keyword) {
    const std::size_t add = std::strlen(keyword);
    for (char* at = std::strstr(text, keyword); at; at = std::strstr(at + 1, keyword)) {
        const bool startsWord = at == text || at[-1] == ' ';
        const bool endsWord = at[add] == '\0' || at[add] == ' ';
        if (!startsWord || !endsWord) continue;
        // Given again: it moves to the end, so that the list shows the order that decides.
        char* from = at[add] == ' ' ? at + add + 1 : at + add;
        if (*from == '\0' && at > text) --at;  // the blank before the last word goes too
        std::memmove(at, from, std::strlen(from) + 1);
        break;
    }
    const std::size_t length = std::strlen(text);
    if (length + add + 2 > static_cast<std::size_t>(kOptionTextBytes)) return;
    if (length > 0) std::strcat(text, " ");
    std::strcat(text, keyword);
}

// Tells the kernel's parser which option words this command takes, so that one met in the
// variable list (a forgotten '/') and a mistyped one get their hints.
void DeclareOptionWords(const RunState& run) {
    RunState before = run;  // as the option loop starts: no method chosen yet
    before.options.methodCode = run.commandCode;
    char keywords[kOptionTextBytes] = {};
    for (const OptionKeyword& k : kOptionKeywords)
        if (optionAccepted(k.option, before)) appendKeyword(keywords, k.keyword);
    OPTWORDS_EX(keywords);
}

// Records an applied option for the warnings after the option loop.
void NoteOption(const OptionKeyword& k, OptionsSeen& seen) {
    switch (k.option) {
        case Option::Pairwise:
        case Option::Listwise:
        case Option::Em:
            appendKeyword(seen.deletion, k.keyword);
            if (k.option == Option::Pairwise) seen.pairwise = true;
            if (k.option == Option::Listwise) seen.listwise = true;
            if (k.option == Option::Em) seen.em = true;
            break;
        case Option::Prob:
        case Option::Bonferroni:
        case Option::DunnSidak:
        case Option::Holm:
        case Option::Fdr:
            // BPROB is BONFERRONI by another name: the warning names the option once.
            appendKeyword(seen.significance,
                          k.option == Option::Bonferroni ? "BONFERRONI" : k.keyword);
            break;
        case Option::Normal:
        case Option::T:
        case Option::Iter:
        case Option::Convergence:
        case Option::Ml: appendKeyword(seen.emOnly, k.keyword); break;
        case Option::Tolerance: seen.tolerance = true; break;
        case Option::Ci:
        case Option::Hadi:
        case Option::Sample:
        case Option::Partial: break;
    }
}

int wordCount(const char* text) {
    int count = 0;
    for (const char* c = text; *c; ++c)
        if (*c != ' ' && (c == text || c[-1] == ' ')) ++count;
    return count;
}

void warn(int number, const char* text) { ModuleError(kModuleNumber, number, nullptr, text); }

// Options that contradict each other say which one holds; options that the chosen method
// does not use say that they are ignored. The run goes on as the options were applied.
void WarnAboutOptions(const RunState& run, const OptionsSeen& seen) {
    if (seen.pairwise && (seen.listwise || seen.em)) warn(kModuleWarnLastOneHolds, seen.deletion);
    if (wordCount(seen.significance) > 1) warn(kModuleWarnAdjustmentHolds, seen.significance);
    const int m = run.options.methodCode;
    const bool em = isEmMethod(m);
    if (seen.tolerance && !em && !isHadiMethod(m)) warn(kModuleWarnOnlyWithHadiOrEm, "TOLERANCE");
    if (seen.emOnly[0] != '\0' && !em) warn(kModuleWarnOnlyWithEm, seen.emOnly);
}

}  // namespace

void SplitLists(int* variableList, int* rowList, int* columnList, int nRows, int nColumns, int& n) {
    // Column variables that are not row variables follow the row variables.
    for (int c = 0; c < nColumns; ++c)
        if (!listContains(rowList, nRows, columnList[c])) variableList[n++] = columnList[c];
    copyList(variableList, rowList, n);
    // A row variable not named after '*' is no column of the section.
    for (int i = 0; i < nRows; ++i)
        if (!listContains(columnList, nColumns, variableList[i])) rowList[i] = -variableList[i];
    for (int i = 0; i < n; ++i) {
        columnList[i] = rowList[i];
        rowList[i] = i < nRows ? variableList[i] : -variableList[i];
    }
}

bool ParseCommand(RunState& run) {
    ModuleBuffers& b = gModule.buffers;
    DeclareOptionWords(run);
    run.n = ReadVariableList(run.nameBuffer, run.variableList, gModule.maxVariables,
                             gModule.nameWidth, gModule.nameBufferBytes);

    if (!obtainList(b.rowList) || !obtainList(b.columnList)) {
        ModuleError(gModule.commonCatalog, kCommonErrNoMemory);
        return false;
    }
    run.nRows = run.nColumns = run.n;
    run.rectangularFlag = 0;
    copyList(run.variableList, b.rowList, run.n);
    copyList(run.variableList, b.columnList, run.n);

    if (INQEOL_EX() == 0) {
        // Step back so that the delimiter that ended the list is read again.
        const int location = INQLOC_EX() - 1;
        SETLOC_EX(&location);
        WORD_ORV_EX(run.nameBuffer, &gModule.nameWidth);
        if (run.nameBuffer[0] == '*') {
            // A '*' needs variables on both sides: without rows the matrix would be empty.
            if (run.n == 0) {
                if (!ErrorPending()) ModuleError(kModuleNumber, kModuleErrEmptyColumnList);
                ReleaseBuffers();
                return false;
            }
            run.nColumns = ReadVariableList(run.nameBuffer, b.columnList, gModule.maxVariables,
                                            gModule.nameWidth, gModule.nameBufferBytes);
            if (run.nColumns == 0) {
                if (!ErrorPending()) ModuleError(kModuleNumber, kModuleErrEmptyColumnList);
                ReleaseBuffers();
                return false;
            }
            SplitLists(run.variableList, b.rowList, b.columnList, run.nRows, run.nColumns, run.n);
            run.rectangularFlag = 2;
        }
    }

    gDefaultList = run.n == 0;
    if (run.n == 0) {
        if (!selectDefaultList(run)) return false;
        run.nRows = run.nColumns = run.n;
        copyList(run.variableList, b.rowList, run.n);
        copyList(run.variableList, b.columnList, run.n);
        if (run.n == 0) {
            ModuleError(gModule.commonCatalog, kCommonErrNoVariables);
            return false;
        }
    }
    if (ErrorPending()) return false;
    if (!rejectStringVariables(run)) {
        ReleaseBuffers();
        return false;
    }

    run.options = CommandOptions{};
    run.options.methodCode = run.commandCode;
    ClearSignificanceSettings();

    OptionsSeen seen;
    while (INQEOL_EX() == 0) {
        WORD_ORV_EX(run.nameBuffer, &gModule.nameWidth);
        int chosen = -1;
        for (int k = 0; k < kOptionKeywordCount && chosen < 0; ++k)
            if (OPTMATCH_EX(run.nameBuffer, &gModule.nameWidth, kOptionKeywords[k].keyword) != 0)
                chosen = k;
        if (chosen < 0 || !optionAccepted(kOptionKeywords[chosen].option, run)) {
            reportUnrecognisedOption(run, run.nameBuffer);
            OPTHINT_EX(run.nameBuffer, &gModule.nameWidth);
            ReleaseBuffers();
            return false;
        }
        applyOption(kOptionKeywords[chosen].option, run);
        NoteOption(kOptionKeywords[chosen], seen);
        if (ErrorPending()) return false;  // a bad SAMPLE selection, say
    }
    WarnAboutOptions(run, seen);
    return true;
}
