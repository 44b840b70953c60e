// The JSON lines of `orv --json` as a reader of docs/output.md relies on them: every line is one
// object with exactly the documented keys of its type, each command's items follow a "command"
// item naming the line and its source, and every matrix says what it holds ("statistic") and,
// when one case count holds for all of it, that count ("n").
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/run_orv.h"
#include "tests/support/json_reader.h"

namespace {

using orv::test::Json;
using orv::test::JsonReader;
using orv::test::runOrv;
using orv::test::TempFolder;

// The path is written into the scripts and also into the expected command texts, so both sides
// have to use this one string.
const std::string kIris = std::string(ORV_EXAMPLES_DIR) + "/iris.csv";

// Each line gets a reader of its own, so an object spread over two lines would not be read as one.
// Blank lines are not skipped but handed to the reader like the others.
std::vector<Json> parseOutput(const std::string& text) {
    std::vector<Json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(JsonReader(line).document());
    return out;
}

// A set leaves the order of the keys out of the comparison. Only the top level is looked at, not
// the keys of nested objects.
std::set<std::string> keysOf(const Json& item) {
    std::set<std::string> keys;
    for (const auto& [key, value] : item.object()) keys.insert(key);
    return keys;
}

// A small file with a hole, so that PAIRWISE has pair counts that differ.
const std::string kHoles =
    "X,Y,Z,B1,B2\n"
    "1,2,1,0,1\n"
    "2,1,3,1,1\n"
    "3,4,2,0,0\n"
    "4,3,5,1,0\n"
    "5,,4,1,1\n"
    "6,5,6,0,1\n";

TEST(JsonSchema, EveryItemHasTheDocumentedKeys) {
    TempFolder folder("schema");
    // The unknown command is there to produce an error item, and HELP after it shows that a script
    // goes on past an error. The texts and line numbers expected below follow this script line by
    // line, so a change here has to be made there as well.
    const std::string commands = folder.file("job.cmd",
                                             "USE " + kIris +
                                                 "\n"
                                                 "PRINT LONG\n"
                                                 "PEARSON SEPALLEN SEPALWID / PROB\n"
                                                 "# a comment is no command\n"
                                                 "BY SPECIES\n"
                                                 "CITY SEPALLEN PETALLEN / LISTWISE PAIRWISE\n"
                                                 "BY\n"
                                                 "NOSUCHCOMMAND\n"
                                                 "HELP\n");
    const auto run = runOrv({"--json", commands});
    const std::map<std::string, std::set<std::string>> documented = {
        {"message", {"type", "catalog", "number", "text", "integers", "doubles"}},
        {"error", {"type", "catalog", "number", "text", "integers", "doubles"}},
        {"warning", {"type", "catalog", "number", "text", "integers", "doubles"}},
        {"matrix", {"type", "title", "statistic", "n", "rows", "columns", "values"}},
        {"table", {"type", "rows"}},
        {"group", {"type", "text", "values"}},
        {"text", {"type", "text"}},
        {"command", {"type", "text", "source"}},
    };
    std::set<std::string> seen;
    std::vector<std::string> commandTexts, commandSources;
    for (const Json& item : parseOutput(run.out)) {
        const std::string type = item["type"].text();
        // This has to be an assertion that stops the test, since documented.at(type) on the next
        // line would throw for a type that is not in the map.
        ASSERT_EQ(documented.count(type), 1u) << "undocumented item type " << type;
        // The sets must be equal, so a missing key fails as much as an extra one. A matrix without
        // a common case count must therefore still carry "n", with null as its value.
        EXPECT_EQ(keysOf(item), documented.at(type)) << "keys of a " << type << " item";
        seen.insert(type);
        if (type == "command") {
            commandTexts.push_back(item["text"].text());
            commandSources.push_back(item["source"].text());
        }
    }
    // The type table is accepted above when it occurs but is not demanded of this script. Without
    // this loop, a run that printed too little would pass, because only items that appear are
    // checked.
    for (const char* type : {"message", "error", "warning", "matrix", "group", "text", "command"})
        EXPECT_EQ(seen.count(type), 1u) << "the run shows no " << type << " item";
    const std::vector<std::string> expectedTexts = {"USE " + kIris,
                                                    "PRINT LONG",
                                                    "PEARSON SEPALLEN SEPALWID / PROB",
                                                    "BY SPECIES",
                                                    "CITY SEPALLEN PETALLEN / LISTWISE PAIRWISE",
                                                    "BY",
                                                    "NOSUCHCOMMAND",
                                                    "HELP"};
    EXPECT_EQ(commandTexts, expectedTexts);
    const std::vector<int> lineNumbers = {1, 2, 3, 5, 6, 7, 8, 9};
    // The loop indexes both vectors with k, so unequal sizes have to stop the test first.
    ASSERT_EQ(commandSources.size(), lineNumbers.size());
    for (std::size_t k = 0; k < lineNumbers.size(); ++k)
        EXPECT_EQ(commandSources[k], commands + ":" + std::to_string(lineNumbers[k]));
}

// Which items a command's "command" item heads: everything up to the next one.
std::vector<std::vector<Json>> itemsByCommand(const std::vector<Json>& items) {
    std::vector<std::vector<Json>> out;
    for (const Json& item : items) {
        if (item["type"].text() == "command") out.emplace_back();
        // The command item is put into the group it opens, so no group is empty and front() is the
        // command itself. Items ahead of the first command belong to no group and are dropped.
        if (!out.empty()) out.back().push_back(item);
    }
    return out;
}

TEST(JsonSchema, MatricesSayWhatTheyHoldAndTheirCaseCount) {
    TempFolder folder("schema");
    const std::string holes = folder.file("holes.csv", kHoles);
    // The counts follow from the hole in kHoles: one of its six cases lacks Y, so commands using Y
    // have 5 cases and those on X, Z, B1 or B2 have 6. Under PAIRWISE, X with Y has 5 cases but X
    // with Z has 6, so no single count holds, "n" is null and a count matrix is added. X and Z
    // alone agree on 6, and no count matrix appears.
    struct Case {
        const char* fault;
        std::string command;
        std::vector<std::string> statistics;  // of the command's matrices, in order
        std::vector<long> counts;             // their "n", -1 for null
    } cases[] = {
        {"sscp with its means", "SSCP X Y Z", {"means", "sscp"}, {5, 5}},
        {"covariance with its means", "COVARIANCE X Y", {"means", "covariance"}, {5, 5}},
        {"probabilities after the correlations",
         "PEARSON X Z / PROB",
         {"means", "correlation", "probability"},
         {6, 6, 6}},
        {"a distance, no means", "EUCLIDEAN X Y", {"distance"}, {5}},
        {"a similarity", "S2 B1 B2", {"similarity"}, {6}},
        {"a rank correlation", "SPEARMAN X Y", {"correlation"}, {5}},
        {"pairwise counts that differ",
         "PEARSON X Y Z / PAIRWISE",
         {"means", "correlation", "count"},
         {-1, -1, -1}},
        {"pairwise counts that agree", "PEARSON X Z / PAIRWISE", {"means", "correlation"}, {6, 6}},
    };
    std::string script = "USE " + holes + "\nPRINT LONG\n";
    for (const Case& c : cases) script += c.command + "\n";
    const auto run = runOrv({"--json", folder.file("job.cmd", script)});
    const auto groups = itemsByCommand(parseOutput(run.out));
    // USE and PRINT LONG head groups of their own, which makes the 2 here and the offset in
    // groups[k + 2]. A wrong number of groups stops the test before that index could run past the
    // end.
    ASSERT_EQ(groups.size(), std::size(cases) + 2) << run.out;
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        const std::vector<Json>& items = groups[k + 2];
        // Confirms that group and case belong together before their matrices are compared.
        EXPECT_EQ(items.front()["text"].text(), c.command) << c.fault;
        std::vector<std::string> statistics;
        std::vector<long> counts;
        for (const Json& item : items) {
            if (item["type"].text() != "matrix") continue;
            statistics.push_back(item["statistic"].text());
            // Both vectors grow once per matrix, so equal positions describe the same matrix. No
            // case count is negative, which leaves -1 free to stand for null.
            counts.push_back(item["n"].isNull() ? -1 : static_cast<long>(item["n"].number()));
        }
        // Order and length count too: an extra matrix fails just as a wrong name does.
        EXPECT_EQ(statistics, c.statistics) << c.fault;
        EXPECT_EQ(counts, c.counts) << c.fault;
    }
}

// The printed probability of a near-certain correlation shows the bound, JSON the full value.
TEST(JsonSchema, TinyProbabilitiesPrintAsABoundAndKeepTheirDigitsInJson) {
    TempFolder folder("schema");
    // The same script is run as text and as JSON, so both checks look at one and the same
    // probability.
    const std::string commands = folder.file(
        "job.cmd", "USE " + kIris + "\nPEARSON PETALLEN PETALWID / PROB\n");
    const auto text = runOrv({commands});
    // The diagonal is no test: `.`.
    EXPECT_NE(text.out.find("PETALWID         <.0001          ."), std::string::npos) << text.out;
    const auto json = runOrv({"--json", commands});
    bool sawProbability = false;
    for (const Json& item : parseOutput(json.out)) {
        // The means and the correlation matrix come by here too and are passed over.
        if (item["type"].text() != "matrix" || item["statistic"].text() != "probability") continue;
        sawProbability = true;
        // R: with(iris, cor.test(Petal.Length, Petal.Width))$p.value is 4.675004e-86.
        const double p = item["values"][1][0].number();
        // The ratio is compared, not the difference: a difference from a number this small would
        // be within nearly any tolerance, even if p were 0. As a ratio, 0 is off by 1 and fails,
        // and 1e-5 allows for the rounded digits of the reference.
        EXPECT_NEAR(p / 4.675004e-86, 1.0, 1e-5) << json.out;
        // The diagonal carries no probability: null.
        EXPECT_TRUE(item["values"][0][0].isNull()) << json.out;
        EXPECT_TRUE(item["values"][1][1].isNull()) << json.out;
    }
    // Without this flag, output that held no probability matrix would pass with none of the checks
    // in the loop made.
    EXPECT_TRUE(sawProbability) << json.out;
}

}  // namespace
