// The message catalogues: data files kernel/messages/catalogs/catalogN.txt with an error space (E
// lines) and a message space (M lines) each, loaded lazily, once per catalogue, on first use.
#ifndef ORV_KERNEL_CATALOG_H
#define ORV_KERNEL_CATALOG_H

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/output/output.h"

namespace orv::kernel {

enum class MessageSpace { Error, Message };

// A help text: a command word (PEARSON) or an option written with its slash (/PAIRWISE), its
// one-line description, then the lines of its explanation (syntax, options, defaults and an
// example).
struct HelpTopic {
    std::string word;
    std::string description;
    std::vector<std::string> lines;
    bool isOption() const { return !word.empty() && word.front() == '/'; }
};

struct CatalogContent {
    std::map<int, std::string> errors;
    std::map<int, std::string> messages;
    // Numbers of the error space given as W lines: texts a caller reports as errors although
    // its command goes on (a test that cannot be made, say); they print as warnings.
    std::set<int> warnings;
    // The help texts (H lines), in the order of the file.
    std::vector<HelpTopic> help;
    // Lines that could not be read, and numbers given twice (the first text is kept), as
    // "line 12: ..." descriptions.
    std::vector<std::string> problems;
};

// Reads the text of one catalogue file. "\n" in a text becomes a line break.
CatalogContent parseCatalog(std::string_view content);

// Replaces the inserts of a catalogue text: {i} the integer, {s} and {s2} the texts, {d1} and
// {d2} the doubles (4 decimals; {d1:N} with N decimals, {d1:g} the shortest exact form). An insert
// whose value was not given reads "?"; braces that are not an insert stay as they are.
// {i?TEXT}, {s?TEXT}, {d1?TEXT}, {d2?TEXT}: TEXT, with its own inserts, only when that insert
// was given ("Number of cases: {i}{d1? ({d1:0} with a missing value left out)}").
std::string expandInserts(std::string_view text, const MessageInserts& inserts);

// The raw text of a number of a catalogue, or nothing when the catalogue has no such text.
std::optional<std::string> catalogText(int catalog, MessageSpace space, int number);

// The help texts of a catalogue.
const std::vector<HelpTopic>& helpTopics(int catalog);

// Whether error `number` of a catalogue is a warning (a W line).
bool isWarning(int catalog, int number);

// The text of a message or error with its inserts expanded; an unknown number gives a clear
// fallback ("message 6/99 has no text") that still shows the inserts.
std::string messageText(int catalog, MessageSpace space, int number,
                        const MessageInserts& inserts = {});

// The folders searched for catalogue files, in order: $ORV_CATALOG_DIR, catalogs/ beside
// libkernorv.so, ../share/orv/catalogs from it, the install folder, the source folder.
std::vector<std::string> catalogSearchPath();

// The file a catalogue is read from (empty when none of the folders holds it).
std::string catalogFile(int catalog);

// Forgets every loaded catalogue; with a folder, reads catalogues only from it from now on
// (an empty folder restores the search path). For tests.
void resetCatalogs(const std::string& onlyFolder = {});

}  // namespace orv::kernel

#endif  // ORV_KERNEL_CATALOG_H
