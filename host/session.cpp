// The host's command dispatcher: host commands are handled here, module command words go to
// CORR with the rest of the line set as the kernel's command line.
#include "host/session.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "host/help.h"
#include "host/host_messages.h"
#include "host/use_options.h"
#include "kernel/core/folders.h"
#include "kernel/command/command_lexer.h"
#include "kernel/command/command_line.h"
#include "kernel/command/option_words.h"
#include "kernel/command/suggestions.h"
#include "kernel/data/data_file.h"
#include "kernel/data/variable_summary.h"
#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/settings.h"
#include "kernel/core/thread_pool.h"
#include "kernel/matrix_file/matrix_file.h"
#include "kernel/output/output.h"
#include "orvgraph/result_pictures.h"
#include "platform/kernel_services.h"

namespace orv::host {
namespace {

using orv::kernel::CommandLexer;
using orv::kernel::kCommonCatalog;
using orv::kernel::MessageInserts;
using orv::kernel::Token;
using orv::kernel::TokenKind;

// formatCommand checks the width against this range first. The lower end also keeps the decimals
// limit positive: a width of 5 less kFieldOverhead leaves room for 2 decimals.
constexpr int kMinFieldWidth = 5;
constexpr int kMaxFieldWidth = 40;
// This cap takes over from the room in the field at width 18, where 18 - 3 is exactly 15. Wider
// fields gain no more decimals.
constexpr int kMaxDecimals = 15;
// Room that a field needs besides its decimals: a sign, a leading digit and the point.
constexpr int kFieldOverhead = 3;
// The level that PRINT without an argument selects; as an index into kPrintLevels it is MEDIUM.
constexpr int kDefaultPrintLevel = 2;
// The position of a word is its level, so the order matters: printCommand stores the index, and
// the last index (4) is the highest number it accepts.
constexpr std::array<const char*, 5> kPrintLevels = {"NONE", "SHORT", "MEDIUM", "LONG", "EXTENDED"};

// The options of SAVE: the EM-completed cases, or a form of the matrix file.
struct SaveOption {
    const char* word;
    bool dataMode;
    // Passed to requestSave for every entry, so the DATA row needs a value here too.
    int form;
};
constexpr SaveOption kSaveOptions[] = {
    {"DATA", true, kSaveFormLower}, {"FULL", false, kSaveFormFull}, {"LONG", false, kSaveFormLong}};

void error(int number) { orv::kernel::printError(kCommonCatalog, number); }

// For messages with inserts. An integer left out stays nullopt; formatCommand passes one to show
// the highest number of decimals that the chosen width allows.
void error(int number, std::string text, std::optional<int> integer = std::nullopt) {
    MessageInserts inserts;
    inserts.text = std::move(text);
    inserts.integer = integer;
    orv::kernel::printError(kCommonCatalog, number, inserts);
}

// Compares with four ASCII characters directly, so the result does not depend on the locale, and
// the bytes of a non-ASCII file name do not count as blanks.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a copy that no longer depends on the view passed in. For text of blanks alone the two
// ends meet and the result is empty, which callers use as the test for "no argument".
std::string trim(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

// Complains about anything left after a command's arguments.
bool expectNothingMore(std::string_view rest) {
    // Commands that change something call this before the change, so a line with extra text at its
    // end leaves the settings and the open file as they were.
    const std::string extra = trim(rest);
    if (extra.empty()) return true;
    error(kErrUnexpectedText, extra);
    return false;
}

// A path argument: quoted ("..." or '...', a doubled quote stands for itself) or a run of
// characters up to the next blank.
struct PathArgument {
    // The path ready for use: quotes removed, doubled quotes reduced to one, and a leading ~
    // replaced if it was not quoted.
    std::string path;
    // graphCommand needs this to tell the word NONE from a file that is called NONE.
    bool quoted = false;
    // The text after the path, still with its leading blanks; the commands read their options from
    // it.
    std::string rest;
};

// "~" and "~/..." name the home folder ($HOME), as in the shell; a quoted path is taken as it
// is written, so "~" in quotes still names a file called ~.
std::string withHomeFolder(const std::string& path) {
    // Other forms, such as ~name/file, come back unchanged.
    if (path != "~" && !path.starts_with("~/")) return path;
    const char* home = std::getenv("HOME");
    // With an empty home, "~/a.csv" would turn into "/a.csv" in the root folder, so the path stays
    // as typed.
    if (home == nullptr || *home == '\0') return path;
    // Drops just the tilde and keeps the slash: with HOME=/home/u, "~/a.csv" becomes
    // "/home/u/a.csv", and "~" alone becomes "/home/u".
    return std::string(home) + path.substr(1);
}

// Returns nullopt for blank text and for an empty quoted path, so a result always holds a path of
// at least one character. The text "a ""b"".csv" / PNG gives the path a "b".csv and the rest " /
// PNG". An unquoted path runs to the next blank and may contain slashes, so the slash that starts
// the options needs a blank before it.
std::optional<PathArgument> splitPath(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i == text.size()) return std::nullopt;
    PathArgument argument;
    const char quote = text[i];
    if (quote == '"' || quote == '\'') {
        argument.quoted = true;
        ++i;
        while (i < text.size()) {
            if (text[i] == quote) {
                // Two quotes in a row add one to the path and the scan goes on; a single one ends
                // the path. The other kind of quote is an ordinary character here.
                if (i + 1 < text.size() && text[i + 1] == quote) {
                    argument.path.push_back(quote);
                    i += 2;
                    continue;
                }
                // Steps over the closing quote, so that the rest starts after it.
                ++i;
                break;
            }
            argument.path.push_back(text[i++]);
        }
    } else {
        while (i < text.size() && !isBlank(text[i])) argument.path.push_back(text[i++]);
        argument.path = withHomeFolder(argument.path);
    }
    argument.rest = std::string(text.substr(i));
    // Reached with an empty path only for a pair of quotes with nothing between them, which the
    // callers report like a missing file name.
    if (argument.path.empty()) return std::nullopt;
    return argument;
}

// Accepts a number without a fraction from low to high, both included: 3 passes, 2.5 does not. The
// range is checked before the cast, because converting a double that does not fit an int is
// undefined. On failure `value` keeps what it had, which printCommand relies on while it goes on
// to try the level words.
bool wholeNumberIn(const Token& token, int low, int high, int& value) {
    if (token.kind != TokenKind::Number || !std::isfinite(token.number) ||
        std::floor(token.number) != token.number || token.number < low || token.number > high)
        return false;
    value = static_cast<int>(token.number);
    return true;
}

// Reads a variable list with the kernel's list reader (names, A TO C, variable numbers).
// Returns nullopt after an error (already printed).
std::optional<std::vector<int>> readVariables(std::string_view rest) {
    // IREAD_EX gets no text as an argument, so the list has to become the kernel's active command
    // line first. This replaces the line set before, which is why describeCommand sets its options
    // only after the list has been read.
    orv::kernel::setCommandLine(rest);
    for (const Token& token : orv::kernel::activeCommandLine().tokens()) {
        if (token.isDelimiter("/") || token.isDelimiter("*")) {
            // Shows the text from the offending token to the end: for "BY A / B" that is "/ B".
            error(kErrUnexpectedText, std::string(trim(rest.substr(token.begin))));
            return std::nullopt;
        }
    }
    if (!orv::kernel::dataFileOpen()) {
        error(kCommonErrNoDataFile);
        return std::nullopt;
    }
    // One slot of kNameWidth characters for each possible variable. The capacity, width and byte
    // count below describe these buffers to IREAD_EX, which takes them by address. The names
    // themselves are not used afterwards.
    std::vector<char> names(orv::kernel::kNameWidth * orv::kernel::kMaxVariables);
    std::vector<int> numbers(orv::kernel::kMaxVariables);
    const int capacity = orv::kernel::kMaxVariables;
    const int width = orv::kernel::kNameWidth;
    const int bytes = static_cast<int>(names.size());
    const int zero = 0;
    int count = 0;
    IREAD_EX(names.data(), numbers.data(), &capacity, &width, &bytes, &count, &zero, &zero);
    // The call's outcome is read from the pending error. That works because execute clears it
    // before each command, so no earlier command's error can be mistaken for a failure of this
    // list.
    if (orv::kernel::pendingError() != 0) return std::nullopt;
    // Cuts the buffer from its full capacity down to the numbers that were read.
    numbers.resize(static_cast<std::size_t>(count));
    return numbers;
}

}  // namespace

// The module is kept by reference, so it must outlive the session.
Session::Session(ModuleLibrary& module) : module_(module) {
    orv::graphics::watchResultsForPictures();
}

// Finds the first word with the lexer, then hands dispatch that word in capitals and the rest of
// the line as raw text, so that each command can split its arguments in its own way. Text that
// does not start with a word is reported without reaching dispatch.
bool Session::execute(std::string_view line, const LineOrigin& origin) {
    const std::string text = trim(line);
    // The text is already trimmed, so an indented # also starts a comment. Such lines are neither
    // echoed nor announced, and after QUIT they return false like any other line.
    if (text.empty() || text.front() == '#') return !quit_;
    if (echo_ && !orv::kernel::settings().jsonOutput) orv::kernel::printText("orv> " + text);
    orv::kernel::announceCommand(text, origin.source.empty()
                                           ? std::string()
                                           : origin.source + ":" + std::to_string(origin.line));

    // Each command starts clean: no error left by the previous one, no stale Ctrl-C.
    orv::kernel::clearPendingError();
    INTCHK();
    // Errors and warnings of a batch line are followed by where the line came from.
    const auto diagnostics = [] { return orv::kernel::errorCount() + orv::kernel::warningCount(); };
    // The counts are running totals, so only a rise from this value shows that this line caused an
    // error or warning.
    const long diagnosticsBefore = diagnostics();

    CommandLexer words;
    words.reset(text);
    if (words.unterminatedQuote()) {
        MessageInserts inserts;
        // The lexer's position counts from 0 and the message's from 1: in USE "a the quote is at
        // offset 4 and is shown as 5. Blanks before the command are not counted, as they have been
        // trimmed.
        inserts.integer = static_cast<int>(*words.unterminatedQuote()) + 1;
        orv::kernel::printError(kCommonCatalog, kErrUnclosedQuote, inserts);
    } else if (const Token* first = words.peek(); first->kind != TokenKind::Word) {
        error(kErrUnknownCommand, text.substr(first->begin, first->end - first->begin));
    } else {
        // The rest is a view into `text`, which lives until dispatch has returned.
        dispatch(orv::kernel::toUpperAscii(first->text), std::string_view(text).substr(first->end));
    }

    // At print level NONE only the errors themselves are shown, not where they came from.
    if (diagnostics() > diagnosticsBefore && !origin.source.empty() &&
        orv::kernel::settings().printLevel > 0) {
        MessageInserts inserts;
        inserts.text = origin.source;
        inserts.integer = static_cast<int>(origin.line);
        orv::kernel::printNote(kCommonCatalog, kMsgErrorLocation, inserts);
    }
    return !quit_;
}

// Host words are compared in full and come before the module's table, so a module command with the
// same name as a host command would not be reached.
void Session::dispatch(const std::string& word, std::string_view rest) {
    if (word == "USE") return useCommand(rest);
    if (word == "NEW") return newCommand(rest);
    if (word == "DESCRIBE") return describeCommand(rest);
    if (word == "BY") return byCommand(rest);
    if (word == "FREQUENCY")
        return singleVariableCommand(word, rest, orv::kernel::setFrequencyVariable,
                                     kNotifyFrequencyChanged);
    if (word == "WEIGHT")
        return singleVariableCommand(word, rest, orv::kernel::setWeightVariable,
                                     kNotifyWeightChanged);
    if (word == "ID")
        return singleVariableCommand(word, rest, orv::kernel::setIdVariable, kNotifyIdChanged);
    if (word == "SAVE") return saveCommand(rest);
    if (word == "PRINT") return printCommand(rest);
    if (word == "FORMAT") return formatCommand(rest);
    if (word == "SET") return setCommand(rest);
    if (word == "GRAPH") return graphCommand(rest);
    if (word == "HELP") return helpCommand(rest);
    if (word == "QUIT" || word == "EXIT") {
        // Only sets the flag; execute returns its negation, and it is up to the caller to stop
        // sending lines.
        quit_ = true;
        return;
    }
    // findCommand gives 0 for a word that is not an enabled command. Command codes are positive,
    // while codes of 0 and below are notifications sent through the same call.
    if (const int code = module_.findCommand(word); code > 0) {
        // Must come before the call, which passes on just the code: the module's command gets its
        // arguments from the kernel's command line.
        orv::kernel::setCommandLine(rest, word);
        module_.call(code);
        return;
    }
    unknownCommand(word);
}

void Session::unknownCommand(const std::string& word) {
    error(kErrUnknownCommand, word);
    // Looks for words of similar spelling first; only if there are none does it search the
    // descriptions of the commands for the word.
    std::vector<std::string> near = orv::kernel::closestWords(word,
                                                              commandWords(module_.commands()));
    if (near.empty()) near = commandsDescribedBy(word, module_.commands());
    orv::kernel::printDidYouMean(near);
}

void Session::notify(int code) { module_.call(code); }

void Session::useCommand(std::string_view rest) {
    const auto argument = splitPath(rest);
    if (!argument) return error(kErrNeedsFileName, "USE");
    const auto options = parseUseOptions(argument->rest);
    if (!options) return;
    // Copied before the attempt, because the messages below still need the old name when the file
    // has been closed. An empty string stands for "no file was open".
    const std::string before = orv::kernel::dataFileOpen() ? orv::kernel::dataFilePath() : "";
    if (!orv::kernel::useDataFile(argument->path, *options)) {
        if (before.empty()) return;
        MessageInserts open;
        open.text = before;
        if (!batch_) return orv::kernel::printNote(kCommonCatalog, kMsgDataFileStaysOpen, open);
        orv::kernel::closeDataFile();
        // Sent after the file is closed, so that the module hears of it in the state its next
        // command will find.
        notify(kNotifyDataFileClosed);
        orv::kernel::printNote(kCommonCatalog, kMsgDataFileClosedAfterFailedUse, open);
        return;
    }
    MessageInserts inserts;
    inserts.text = argument->path;
    inserts.integer = orv::kernel::variableCount();
    orv::kernel::printMessage(kCommonCatalog, kMsgDataFileOpen, inserts);
    orv::kernel::printDataFileNotes();
    notify(kNotifyDataFileOpened);
}

void Session::newCommand(std::string_view rest) {
    if (!expectNothingMore(rest)) return;
    orv::kernel::closeDataFile();
    notify(kNotifyDataFileClosed);
}

// DESCRIBE [variables] [/ SAMPLE selection]: the variables (all of them by default), one table
// per by-group.
void Session::describeCommand(std::string_view rest) {
    if (!orv::kernel::dataFileOpen()) return error(kCommonErrNoDataFile);
    CommandLexer words;
    words.reset(rest);
    // Without a slash the whole text is the variable list. With one, "A B / SAMPLE ..." is split
    // at the first slash, and neither part contains it.
    std::string_view list = rest, options;
    for (const Token& token : words.tokens()) {
        if (token.isDelimiter("/")) {
            list = rest.substr(0, token.begin);
            options = rest.substr(token.end);
            break;
        }
    }
    std::vector<int> variables;
    if (!trim(list).empty()) {
        const auto named = readVariables(list);
        if (!named) return;
        variables = *named;
    } else {
        // Variable numbers start at 1.
        for (int v = 1; v <= orv::kernel::variableCount(); ++v) variables.push_back(v);
    }
    int fileId = INQKS_EX();
    bool sampled = false;
    if (!trim(options).empty()) {
        orv::kernel::setCommandLine(options, "DESCRIBE");
        // Takes the word SAMPLE off the command line, so that parse_sample starts at the selection
        // itself.
        const Token* option = orv::kernel::activeCommandLine().next();
        if (!option || !option->isKeyword("SAMPLE"))
            return error(kErrUnexpectedText, trim(options));
        if (!parse_sample(&fileId)) return;
        // Set only once parse_sample has succeeded, so that the clean-up at the end runs just for
        // a selection that was made.
        sampled = true;
        if (!INQEOL_EX()) {
            // This return skips the clean-up at the end of the method, so the selection has to be
            // cleared here.
            clear_sample(&fileId);
            return error(kErrUnexpectedText, orv::kernel::remainingCommandLine());
        }
    }
    if (GETBY_EX(&fileId)) {
        // A distributed DESCRIBE hands each by-group's summary out, or prints the merged one
        // handed in (kernel/data/variable_summary.h).
        const int exchange = INQSTATEIO_EX();
        // Counted from 1 for every by-group. The number goes with each summary handed out or in,
        // so it has to advance in the same way in both modes.
        int group = 0;
        do {
            DISPBY_EX(&fileId);
            ++group;
            std::vector<orv::kernel::VariableSummary> summaries;
            // A failure leaves the loop, not the method, so that the sample is still cleared
            // below.
            if (!orv::kernel::summarizeVariables(variables, summaries)) break;
            if (exchange == kStatesOut) {
                if (!orv::kernel::SummaryToState(group, summaries)) break;
                // In a do-while loop this jumps to the condition, so NEXTBY_EX still moves on to
                // the next group; only the printing is skipped.
                continue;
            }
            if (exchange == kStatesIn && !orv::kernel::SummaryFromState(group, summaries)) break;
            orv::kernel::printVariableSummaries(summaries);
        } while (NEXTBY_EX(&fileId));
    } else {
        orv::kernel::printError(kCommonCatalog, orv::kernel::pendingError());
    }
    if (sampled) clear_sample(&fileId);
}

void Session::byCommand(std::string_view rest) {
    std::vector<std::string> names;
    if (!trim(rest).empty()) {
        const auto variables = readVariables(rest);
        if (!variables) return;
        // Goes from numbers back to names, because setByVariables takes names. A list such as A TO
        // C arrives there as its single variables. BY without arguments passes an empty list.
        for (int v : *variables) names.push_back(orv::kernel::variableName(v));
    }
    if (!orv::kernel::setByVariables(names)) return;
    // The module is told only of a change that setByVariables accepted.
    notify(kNotifyByChanged);
}

// The shared body of FREQUENCY, WEIGHT and ID, which differ in the setter and in the notification.
// Without an argument the setter gets an empty name.
void Session::singleVariableCommand(const std::string& word, std::string_view rest,
                                    bool (*setter)(const std::string&), int notification) {
    std::string name;
    if (!trim(rest).empty()) {
        const auto variables = readVariables(rest);
        if (!variables) return;
        // Counts variables and not words, so A TO C is refused as well when it covers more than
        // one.
        if (variables->size() != 1) return error(kErrOneVariable, word);
        name = orv::kernel::variableName(variables->front());
    }
    if (!setter(name)) return;
    notify(notification);
}

void Session::saveCommand(std::string_view rest) {
    const auto argument = splitPath(rest);
    if (!argument) return error(kErrNeedsFileName, "SAVE");
    CommandLexer options;
    options.reset(argument->rest);
    const auto& tokens = options.tokens();
    if (tokens.empty()) {
        // No form is given here, so the default declared with requestSave applies.
        orv::kernel::requestSave(argument->path, false);
        return;
    }
    // Exactly a slash and one word, so "/ FULL LONG" falls through to the error below, as does a
    // word that matches no entry of the table.
    if (tokens.size() == 2 && tokens[0].isDelimiter("/")) {
        for (const SaveOption& option : kSaveOptions) {
            if (!tokens[1].selectsOption(option.word)) continue;
            orv::kernel::requestSave(argument->path, option.dataMode, option.form);
            return;
        }
    }
    error(kErrSaveOptions, trim(argument->rest));
}

void Session::printCommand(std::string_view rest) {
    CommandLexer words;
    words.reset(rest);
    int level = kDefaultPrintLevel;
    if (const Token* token = words.next()) {
        // A number is tried first, then the words: PRINT 3 and PRINT LONG both give level 3.
        bool known = wholeNumberIn(*token, 0, static_cast<int>(kPrintLevels.size()) - 1, level);
        for (std::size_t i = 0; !known && i < kPrintLevels.size(); ++i) {
            if (token->isKeyword(kPrintLevels[i])) {
                level = static_cast<int>(i);
                known = true;
            }
        }
        if (!known) return error(kErrPrintLevel, token->text);
        if (!expectNothingMore(words.remaining())) return;
    }
    // Reached only when the whole line was valid, so a PRINT that fails keeps the old level.
    orv::kernel::settings().printLevel = level;
    notify(kNotifyOutputSettingsChanged);
}

void Session::formatCommand(std::string_view rest) {
    CommandLexer words;
    words.reset(rest);
    const Token* widthToken = words.next();
    if (!widthToken) return error(kErrFormatArguments);
    int width = 0;
    if (!wholeNumberIn(*widthToken, kMinFieldWidth, kMaxFieldWidth, width))
        return error(kErrFieldWidth, widthToken->text);
    // Starts from the current setting, so that FORMAT with a width alone changes the decimals only
    // if they no longer fit.
    int decimals = orv::kernel::settings().decimals;
    // Width 10 allows min(15, 7) = 7 decimals, and width 30 allows min(15, 27) = 15.
    const int maxDecimals = std::min(kMaxDecimals, width - kFieldOverhead);
    if (const Token* decimalsToken = words.next()) {
        if (!wholeNumberIn(*decimalsToken, 0, maxDecimals, decimals))
            return error(kErrDecimals, decimalsToken->text, maxDecimals);
    } else if (decimals > maxDecimals) {
        // Narrowing the field alone keeps the decimals that still fit.
        decimals = maxDecimals;
    }
    if (!expectNothingMore(words.remaining())) return;
    // Width and decimals are stored together after all the checks, so a bad second argument does
    // not leave a new width beside the old decimals.
    orv::kernel::settings().fieldWidth = width;
    orv::kernel::settings().decimals = decimals;
    notify(kNotifyOutputSettingsChanged);
}

// SET THREADS n: the thread pool's count for the loops that follow (0: the machine's again).
void Session::setCommand(std::string_view rest) {
    CommandLexer words;
    words.reset(rest);
    const Token* what = words.next();
    if (!what || !what->isKeyword("THREADS"))
        return error(kErrSetArguments, what ? what->text : "");
    const Token* count = words.next();
    int threads = 0;
    if (!count || !wholeNumberIn(*count, 0, orv::kernel::kMaxPoolThreads, threads))
        return error(kErrSetArguments, count ? count->text : "");
    if (!expectNothingMore(words.remaining())) return;
    orv::kernel::setPoolThreads(threads);
    MessageInserts inserts;
    // Reads the count back instead of repeating the argument, so that SET THREADS 0 reports the
    // number actually in use.
    inserts.integer = orv::kernel::poolThreads();
    orv::kernel::printMessage(kCommonCatalog, kMsgThreads, inserts);
}

// GRAPH path [/ PNG] checks at once that the pictures' folder exists and can be written to;
// a GRAPH that fails leaves the setting before it in force.
void Session::graphCommand(std::string_view rest) {
    const auto argument = splitPath(rest);
    if (!argument) return error(kErrNeedsFileName, "GRAPH");
    CommandLexer options;
    options.reset(argument->rest);
    const auto& tokens = options.tokens();
    bool png = false;
    if (tokens.size() == 2 && tokens[0].isDelimiter("/") && tokens[1].isKeyword("PNG")) {
        png = true;
    } else if (!tokens.empty()) {
        return error(kErrGraphOptions, trim(argument->rest));
    }
    auto& settings = orv::kernel::settings();
    // Only the unquoted word, in any case, turns the pictures off; a quoted "NONE" is taken as a
    // path.
    if (!argument->quoted && orv::kernel::toUpperAscii(argument->path) == "NONE") {
        settings.graphics = false;
        settings.graphicsPath.clear();
        settings.graphicsPng = false;
    } else {
        const std::string& path = argument->path;
        if (!orv::kernel::graphTargetAllowed(path)) return;
        // A path that ends in a slash or names an existing folder is itself the folder to check;
        // otherwise it is taken as a file, and the folder that holds it is checked. Calling back()
        // is valid because splitPath does not return an empty path.
        const bool folderOfPictures = path.back() == '/' || orv::kernel::isFolder(path);
        const std::string folder = folderOfPictures ? path : orv::kernel::folderOfFile(path);
        if (!orv::kernel::isFolder(folder)) return error(kErrGraphNoFolder, folder);
        if (!orv::kernel::isWritableFolder(folder)) return error(kErrGraphNotWritable, folder);
        // Stored after the last check, which is what keeps the earlier setting in force when a
        // GRAPH fails.
        settings.graphics = true;
        settings.graphicsPath = path;
        settings.graphicsPng = png;
    }
    notify(kNotifyOutputSettingsChanged);
}

void Session::helpCommand(std::string_view rest) {
    CommandLexer words;
    words.reset(rest);
    const Token* word = words.next();
    // HELP alone lists the commands; with an argument it looks up one topic.
    if (!word) return printCommandList(module_.commands());
    std::string topic = word->text;
    // HELP /PAIRWISE: the slash is a delimiter token of its own.
    if (word->isDelimiter("/") && words.peek()) topic = "/" + words.next()->text;
    if (!expectNothingMore(words.remaining())) return;
    printHelpTopic(topic, module_.commands());
}

}  // namespace orv::host
