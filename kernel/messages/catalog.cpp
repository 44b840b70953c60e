// Loading of the message catalogues and expansion of their inserts.
#include "kernel/messages/catalog.h"

#include <dlfcn.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kernel/core/constants.h"
#include "kernel/output/number_format.h"

namespace orv::kernel {
namespace {

namespace fs = std::filesystem;

// State shared by all the lookups: the catalogues parsed so far and the folder that replaces the
// search path when it is not empty. Lookups go through loadedCatalog, which fills `loaded` on
// demand; resetCatalogs alone empties it.
struct CatalogStore {
    std::map<int, CatalogContent> loaded;
    std::string onlyFolder;
};

// A local static is built on the first call, so the store is ready even when a lookup runs during
// the initialisation of other static objects.
CatalogStore& store() {
    static CatalogStore s;
    return s;
}

std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// Dropping '\r' as well lets files with CRLF line ends read like those with LF.
std::string_view trimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Only a backslash followed by 'n' is replaced; any other backslash, also one at the very end, is
// copied as it stands.
std::string unescapeLineBreaks(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The folder of the loaded libkernorv.so, found through the address of one of its functions.
std::string libraryFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&catalogSearchPath), &info) == 0 || !info.dli_fname)
        return {};
    std::error_code error;
    // Symbolic links are resolved, so the catalogues are sought beside the real library and not
    // beside a link to it. The error code keeps a file system failure from throwing.
    const fs::path library = fs::weakly_canonical(fs::path(info.dli_fname), error);
    if (error) return {};
    return library.parent_path().string();
}

// A catalogue without a file is stored too, as empty content, so the folders are not searched
// again at each lookup; a file added later is seen only after resetCatalogs.
const CatalogContent& loadedCatalog(int catalog) {
    CatalogStore& s = store();
    auto found = s.loaded.find(catalog);
    if (found != s.loaded.end()) return found->second;
    CatalogContent content;
    const std::string path = catalogFile(catalog);
    if (!path.empty()) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        content = parseCatalog(text.str());
    }
    // References into a std::map survive later insertions, so what is returned stays valid until
    // resetCatalogs clears the map.
    return s.loaded.emplace(catalog, std::move(content)).first->second;
}

// The value of insert `name` ("i", "i:s", "s", "s2", "d1", "d2", with an optional ":N" or ":g"
// after a double), or nothing when `name` is not an insert.
std::optional<std::string> insertValue(std::string_view name, const MessageInserts& inserts) {
    // "?" and an empty optional mean different things: "?" is a known insert without a value,
    // while the empty optional tells expandInserts to leave the braces in the text.
    if (name == "i") return inserts.integer ? std::to_string(*inserts.integer) : "?";
    // "{i:s}": the plural ending of the word before it, none for one ("1 variable").
    if (name == "i:s")
        return inserts.integer && (*inserts.integer == 1 || *inserts.integer == -1) ? "" : "s";
    if (name == "s") return inserts.text ? *inserts.text : "?";
    if (name == "s2") return inserts.secondText ? *inserts.secondText : "?";
    if (name.size() < 2 || name[0] != 'd' || (name[1] != '1' && name[1] != '2')) return {};
    const std::size_t which = name[1] == '1' ? 0 : 1;
    const std::string_view format = name.substr(2);
    int decimals = -2;  // -2: the message default
    if (format == ":g") {
        decimals = -1;
    } else if (!format.empty()) {
        if (format.size() < 2 || format[0] != ':') return {};
        int n = 0;
        const auto [end, error] = std::from_chars(format.data() + 1, format.data() + format.size(),
                                                  n);
        // The digits must fill the rest of the name and give at most 15: "d1:3" is accepted,
        // "d1:3x" and "d1:16" are not inserts and stay in the text.
        if (error != std::errc() || end != format.data() + format.size() || n > 15) return {};
        decimals = n;
    }
    // Tested after the format, so a malformed insert stays literal whether or not its value was
    // given.
    if (which >= inserts.doubles.size()) return "?";
    const double value = inserts.doubles[which];
    if (decimals == -2) return formatForMessage(value);
    // Only an explicit format gets here; without one, formatForMessage above receives the value as
    // it is, the missing-value code included.
    if (value == kMissingCode) return "undefined";
    return formatDecimals(value, decimals);
}

// "{d1?TEXT}": TEXT (with its own inserts) when the insert before the '?' was given, else
// nothing, so that one message can add a clause only when it applies.
struct ConditionalPart {
    std::string_view shown;  // empty when the insert was not given
    std::size_t close;       // the position of the closing brace
};

// The doubles are given by position, so "d2" counts as given only when there are at least two of
// them.
bool insertGiven(std::string_view name, const MessageInserts& inserts) {
    if (name == "i") return inserts.integer.has_value();
    if (name == "s") return inserts.text.has_value();
    if (name == "d1") return !inserts.doubles.empty();
    if (name == "d2") return inserts.doubles.size() > 1;
    return false;
}

// Returns nothing when the brace does not open a conditional part or is never closed;
// expandInserts then tries it as a plain insert.
std::optional<ConditionalPart> conditionalPart(std::string_view text, std::size_t open,
                                               const MessageInserts& inserts) {
    const std::size_t question = text.find('?', open + 1);
    // The names have at most two characters, so the '?' is at most 3 places after the brace, as in
    // "{d1?". A '?' farther on belongs to the ordinary text.
    if (question == std::string_view::npos || question - open > 3) return std::nullopt;
    const std::string_view name = text.substr(open + 1, question - open - 1);
    if (name != "i" && name != "s" && name != "d1" && name != "d2") return std::nullopt;
    // Counts open braces so that inner inserts do not end the part: in "{d1? ({d1:0} left out)}"
    // the first '}' takes the depth from 2 to 1, the last one to 0.
    int depth = 1;
    for (std::size_t k = question + 1; k < text.size(); ++k) {
        if (text[k] == '{') ++depth;
        if (text[k] == '}' && --depth == 0) {
            const std::string_view inner = text.substr(question + 1, k - question - 1);
            // `close` is set even when nothing is shown, because the caller has to skip the whole
            // part either way.
            return ConditionalPart{insertGiven(name, inserts) ? inner : std::string_view(), k};
        }
    }
    return std::nullopt;
}

// Gives an empty string when there are no inserts, so the fallback of messageText ends without
// empty parentheses.
std::string describeInserts(const MessageInserts& inserts) {
    std::string out;
    const auto add = [&](const std::string& part) { out += out.empty() ? part : ", " + part; };
    if (inserts.integer) add("integer " + std::to_string(*inserts.integer));
    if (inserts.text) add("text \"" + *inserts.text + "\"");
    if (inserts.secondText) add("text \"" + *inserts.secondText + "\"");
    for (double d : inserts.doubles) add("number " + formatForMessage(d));
    return out.empty() ? out : " (" + out + ")";
}

// "H WORD text": the first line of a word is its description, the later ones its explanation
// (an H line with the word alone is an empty line of it).
void addHelpLine(CatalogContent& catalog, std::string_view line) {
    const std::size_t blank = line.find_first_of(" \t");
    const std::string word(line.substr(0, blank));
    // One blank separates the word from the text; more blanks indent the text (examples).
    const std::string text = blank == std::string_view::npos ? std::string()
                                                             : std::string(line.substr(blank + 1));
    // A linear search in a vector keeps the topics in file order. Lines of one word need not be
    // adjacent, and the word is compared with its case.
    for (HelpTopic& topic : catalog.help) {
        if (topic.word != word) continue;
        topic.lines.push_back(text);
        return;
    }
    catalog.help.push_back({word, text, {}});
}

}  // namespace

// A line that cannot be read is noted in `problems` and skipped, so one bad line does not cost the
// rest of the catalogue.
CatalogContent parseCatalog(std::string_view content) {
    CatalogContent catalog;
    int lineNumber = 0;
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        std::string_view line = trimRight(content.substr(0, end));
        // The last line may lack its line break; the whole remainder is then consumed, which ends
        // the loop.
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        ++lineNumber;
        const std::string_view body = trimLeft(line);
        if (body.empty() || body.front() == '#') continue;
        const auto problem = [&](const std::string& what) {
            catalog.problems.push_back("line " + std::to_string(lineNumber) + ": " + what);
        };
        const char space = body.front();
        if (space == 'H' && body.size() > 2 && (body[1] == ' ' || body[1] == '\t')) {
            addHelpLine(catalog, trimLeft(body.substr(2)));
            continue;
        }
        if ((space != 'E' && space != 'W' && space != 'M') || body.size() < 2 ||
            (body[1] != ' ' && body[1] != '\t')) {
            problem(
                "expected 'E <number> <text>', 'W <number> <text>', 'M <number> <text>' or "
                "'H <word> <text>'");
            continue;
        }
        // std::from_chars skips no leading blanks, so they are removed first.
        std::string_view rest = trimLeft(body.substr(2));
        int number = 0;
        const auto [numberEnd, error] = std::from_chars(rest.data(), rest.data() + rest.size(),
                                                        number);
        const std::size_t digits = static_cast<std::size_t>(numberEnd - rest.data());
        // The number must end at a blank or at the end of the line: "12abc" is refused, as are
        // negative numbers and those too large for an int.
        if (error != std::errc() || number < 0 ||
            (digits < rest.size() && rest[digits] != ' ' && rest[digits] != '\t')) {
            problem("the number is missing or malformed");
            continue;
        }
        // Blanks are trimmed before the line breaks are put in, so a text can begin or end with a
        // written "\n" and keep it.
        const std::string text = unescapeLineBreaks(trimLeft(rest.substr(digits)));
        if (text.empty()) {
            problem("number " + std::to_string(number) + " has no text");
            continue;
        }
        // E and W lines share one number space: "E 5" and "W 5" in the same file clash, while "M
        // 5" is separate.
        const bool errorSpace = space != 'M';
        auto& texts = errorSpace ? catalog.errors : catalog.messages;
        if (!texts.emplace(number, text).second) {
            problem(std::string(errorSpace ? "error " : "message ") + std::to_string(number) +
                    " is given twice; the first text is kept");
            continue;
        }
        // Reached only when the text was stored, so a repeated W line cannot turn an error already
        // kept into a warning.
        if (space == 'W') catalog.warnings.insert(number);
    }
    return catalog;
}

// Works from left to right in one pass. Inserted values are appended without being scanned again,
// so braces inside a given text are printed as they are.
std::string expandInserts(std::string_view text, const MessageInserts& inserts) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{') {
            // The conditional form is tried first: the plain search below stops at the nearest
            // '}', which may belong to an insert inside the part.
            if (const auto part = conditionalPart(text, i, inserts)) {
                out += expandInserts(part->shown, inserts);
                // The loop's ++i then steps past the closing brace.
                i = part->close;
                continue;
            }
            const std::size_t close = text.find('}', i + 1);
            if (close != std::string_view::npos) {
                if (auto value = insertValue(text.substr(i + 1, close - i - 1), inserts)) {
                    out += *value;
                    i = close;
                    continue;
                }
            }
        }
        // A brace that starts no insert is copied alone and the scan goes on right after it, so
        // with the integer 3 "{x{i}}" becomes "{x3}".
        out += text[i];
    }
    return out;
}

// The text is returned as a copy, so it outlives a later resetCatalogs.
std::optional<std::string> catalogText(int catalog, MessageSpace space, int number) {
    const CatalogContent& content = loadedCatalog(catalog);
    const auto& texts = space == MessageSpace::Error ? content.errors : content.messages;
    const auto found = texts.find(number);
    if (found == texts.end()) return std::nullopt;
    return found->second;
}

// The reference points into the store and must not be kept across resetCatalogs.
const std::vector<HelpTopic>& helpTopics(int catalog) { return loadedCatalog(catalog).help; }

bool isWarning(int catalog, int number) {
    return loadedCatalog(catalog).warnings.count(number) != 0;
}

// Never fails for an unknown number: with the integer 3, message 99 of catalogue 6 gives "message
// 6/99 has no text (integer 3)".
std::string messageText(int catalog, MessageSpace space, int number,
                        const MessageInserts& inserts) {
    if (auto text = catalogText(catalog, space, number)) return expandInserts(*text, inserts);
    return std::string(space == MessageSpace::Error ? "error " : "message ") +
           std::to_string(catalog) + "/" + std::to_string(number) + " has no text" +
           describeInserts(inserts);
}

std::vector<std::string> catalogSearchPath() {
    // The folder set by resetCatalogs stands alone, so neither the environment nor an installed
    // catalogue can slip in.
    if (!store().onlyFolder.empty()) return {store().onlyFolder};
    std::vector<std::string> folders;
    // A variable that is set but empty counts as not set.
    if (const char* env = std::getenv("ORV_CATALOG_DIR"); env && *env) folders.emplace_back(env);
    if (const std::string library = libraryFolder(); !library.empty()) {
        folders.push_back((fs::path(library) / "catalogs").string());
        folders.push_back((fs::path(library) / ".." / "share" / "orv" / "catalogs").string());
    }
#ifdef ORV_CATALOG_INSTALL_DIR
    folders.emplace_back(ORV_CATALOG_INSTALL_DIR);
#endif
#ifdef ORV_CATALOG_SOURCE_DIR
    folders.emplace_back(ORV_CATALOG_SOURCE_DIR);
#endif
    return folders;
}

// The first folder that has the file wins and files are not merged, so a copy in an earlier folder
// must hold all the texts.
std::string catalogFile(int catalog) {
    const std::string name = "catalog" + std::to_string(catalog) + ".txt";
    for (const std::string& folder : catalogSearchPath()) {
        std::error_code error;
        const fs::path candidate = fs::path(folder) / name;
        // With the error code, a folder that is missing or cannot be read is passed over instead
        // of throwing.
        if (fs::is_regular_file(candidate, error)) return candidate.string();
    }
    return {};
}

// The loaded catalogues must go together with the change of folder, as loadedCatalog would
// otherwise keep answering from the old files.
void resetCatalogs(const std::string& onlyFolder) {
    store().loaded.clear();
    store().onlyFolder = onlyFolder;
}

}  // namespace orv::kernel
