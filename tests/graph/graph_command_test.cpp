// The GRAPH command of the orv program with the quick plot behind it: off by default, one file
// or numbered files in a folder, GRAPH NONE, paths relative to the working folder, and what the
// user reads about each plot.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/orvgraph/svg_tree.h"
#include "tests/host/run_orv.h"

namespace {

namespace fs = std::filesystem;
using orv::test::contains;
using orv::test::runOrv;
using orv::test::slurp;
using orv::test::TempFolder;

// G splits the five rows into by-groups of three and two. A and B take many values while X and Y
// hold only 0 and 1, so the same data serves both the measurement commands and a binary one such
// as S2.
const char* kData =
    "G,A,B,X,Y\n"
    "1,1,2,0,1\n"
    "1,2,1,1,1\n"
    "1,3,4,0,0\n"
    "2,4,3,1,0\n"
    "2,5,6,1,1\n";

// Every file below the folder other than the data and command files, relative to it.
std::set<std::string> writtenFiles(const TempFolder& folder) {
    // Folders themselves are skipped, so the empty plots folders a session starts with do not
    // count as output. A set makes the comparison independent of the order in which the directory
    // is walked.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder.path())) {
        if (!e.is_regular_file()) continue;
        const std::string name = fs::relative(e.path(), folder.path()).string();
        // The names are relative, so only the two inputs at the top level are left out; a picture
        // in a subfolder keeps its prefix, as in plots/heatmap-001.svg.
        if (name != "data.csv" && name != "run.cmd") out.insert(name);
    }
    return out;
}

// The panels of a quick plot, or the cells of a heatmap.
std::size_t panelsIn(const std::string& path) {
    const std::string document = slurp(path);
    orv::test::XmlReader reader(document);
    const auto root = reader.parse();
    EXPECT_TRUE(root) << path << ": " << reader.error();
    // The kind of picture is told from the whole path, so a folder name containing "heatmap" would
    // make a quick plot be counted by its cells.
    const bool heatmap = path.find("heatmap") != std::string::npos;
    // A document that does not parse counts as 0, so the caller's comparison fails too instead of
    // dereferencing a null root.
    return root ? root->withClass(heatmap ? "cell" : "panel").size() : 0;
}

struct Session {
    const char* fault;
    std::vector<std::string> commands;  // after USE data.csv
    std::set<std::string> files;        // written, relative to the working folder
    std::vector<std::string> said;      // parts of the output
    int status;                         // orv's exit status
};

TEST(GraphCommand, WritesPlotsOnlyWhereTheUserAsked) {
    const Session sessions[] = {
        {"a plot written without GRAPH", {"PEARSON A B"}, {}, {}, 0},
        {"GRAPH file ignored",
         {"GRAPH plot.svg", "PEARSON A B"},
         {"plot.svg", "plot-heatmap.svg"},
         {"The quick plot was written to plot.svg.",
          "The heatmap was written to plot-heatmap.svg."},
         0},
        {"GRAPH NONE ignored", {"GRAPH plot.svg", "GRAPH NONE", "PEARSON A B"}, {}, {}, 0},
        {"graphics not on again after NONE",
         {"GRAPH NONE", "GRAPH again.svg", "SPEARMAN A B"},
         {"again.svg", "again-heatmap.svg"},
         {},
         0},
        {"a folder not numbered per by-group",
         {"GRAPH plots/", "BY G", "PEARSON A B", "COVARIANCE A B"},
         {"plots/quickplot-001.svg", "plots/quickplot-002.svg", "plots/quickplot-003.svg",
          "plots/quickplot-004.svg", "plots/heatmap-001.svg", "plots/heatmap-002.svg",
          "plots/heatmap-003.svg", "plots/heatmap-004.svg"},
         {"plots/quickplot-004.svg", "plots/heatmap-004.svg"},
         0},
        {"a quoted folder with a blank lost",
         {"GRAPH 'my plots/'", "PEARSON A B"},
         {"my plots/quickplot-001.svg", "my plots/heatmap-001.svg"},
         {},
         0},
        {"a binary command plotted, or its heatmap left out",
         {"GRAPH plot.svg", "S2 X Y"},
         {"plot-heatmap.svg"},
         {"No quick plot: the variables of this command hold 0 and 1"},
         0},
        {"a missing folder not reported at once",
         {"GRAPH nowhere/plot.svg", "PEARSON A B"},
         {},
         {"GRAPH cannot write pictures to the folder nowhere: it does not exist.",
          "Number of cases"},
         1},
        {"a missing folder of pictures not reported at once",
         {"GRAPH nowhere/", "PEARSON A B"},
         {},
         {"GRAPH cannot write pictures to the folder nowhere/: it does not exist."},
         1},
        {"a folder where no file can be created not reported at once",
         {"GRAPH /proc/plot.svg", "PEARSON A B"},
         {},
         {"GRAPH cannot write pictures to the folder /proc: no file can be created there."},
         1},
        {"a failed GRAPH switched the plots of the setting before off",
         {"GRAPH plot.svg", "GRAPH nowhere/", "PEARSON A B"},
         {"plot.svg", "plot-heatmap.svg"},
         {},
         1},
        {"an unknown option accepted",
         {"GRAPH plot.svg / JPEG", "PEARSON A B"},
         {},
         {"Unknown GRAPH option / JPEG; GRAPH path takes / PNG."},
         1},
        {"no PNG copies",
         {"GRAPH plot.svg / PNG", "PEARSON A B"},
         {"plot.svg", "plot-heatmap.svg", "plot.png", "plot-heatmap.png"},
         {"The PNG copy was written to plot.png.", "The PNG copy was written to plot-heatmap.png."},
         0},
        {"GRAPH without a path accepted",
         {"GRAPH", "PEARSON A B"},
         {},
         {"GRAPH needs a file name"},
         1},
    };
    for (const Session& s : sessions) {
        TempFolder folder("graph");
        folder.file("data.csv", kData);
        fs::create_directories(folder.path("plots"));
        fs::create_directories(folder.path("my plots"));
        std::string commands = "USE data.csv\n";
        for (const std::string& c : s.commands) commands += c + "\n";
        folder.file("run.cmd", commands);
        const auto run = runOrv({"run.cmd"}, {}, {}, folder.path());
        EXPECT_EQ(run.status, s.status) << s.fault << "\n" << run.out << run.err;
        EXPECT_EQ(writtenFiles(folder), s.files) << s.fault << "\n" << run.out << run.err;
        for (const std::string& part : s.said)
            EXPECT_TRUE(contains(run.out + run.err, part))
                << s.fault << ": no \"" << part << "\" in\n"
                << run.out << run.err;
        for (const std::string& plot : s.files) {
            if (plot.size() > 4 && plot.compare(plot.size() - 4, 4, ".png") == 0) {
                EXPECT_EQ(slurp(folder.path(plot)).substr(0, 8),
                          std::string("\x89PNG\r\n\x1a\n", 8))
                    << s.fault << ": " << plot;
                continue;
            }
            EXPECT_EQ(panelsIn(folder.path(plot)), 4u) << s.fault << ": " << plot;
        }
    }
}

}  // namespace

namespace {

// A variable renamed from its header is labelled with the header in the plot; one that kept
// its name with the name.
TEST(GraphCommand, LabelsRenamedVariablesWithTheirHeaders) {
    TempFolder folder("graph");
    folder.file("data.csv", "Sepal.Length,B\n1,2\n2,1\n3,4\n4,3\n");
    folder.file("run.cmd", "USE data.csv\nGRAPH plot.svg\nPEARSON SEPAL_LENGTH B\n");
    const auto run = runOrv({"run.cmd"}, {}, {}, folder.path());
    // A failed run stops the test here, before it reads a plot that may not exist.
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string svg = slurp(folder.path("plot.svg"));
    // The angle brackets make the match cover an element's entire text, so the name inside a
    // longer text does not count.
    EXPECT_TRUE(contains(svg, ">Sepal.Length<")) << "the header is not the label";
    EXPECT_FALSE(contains(svg, ">SEPAL_LENGTH<")) << "the made-up name is the label";
    EXPECT_TRUE(contains(svg, ">B<"));
}

}  // namespace

namespace {

// A picture's temporary file that a killed orv left beside it is removed when GRAPH next writes
// that picture, as SAVE does for its target; one of a running process (the parent of this test,
// older than the file) and one of another picture stay.
TEST(GraphCommand, TheNextPictureRemovesTemporariesOfEndedProcesses) {
    TempFolder folder("graph_stale");
    folder.file("data.csv", kData);
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string stale = folder.file(".plot.svg.orv" + std::to_string(gone) + ".Ab12Cd", "");
    const std::string live = folder.file(".plot.svg.orv" + std::to_string(::getppid()) + ".Ef34Gh",
                                         "");
    const std::string other = folder.file(".other.svg.orv" + std::to_string(gone) + ".Ij56Kl", "");
    const auto run = runOrv({"-e", "USE data.csv", "-e", "GRAPH plot.svg", "-e", "PEARSON A B"}, {},
                            {}, folder.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(fs::exists(folder.path("plot.svg")));
    EXPECT_FALSE(fs::exists(stale)) << "the temporary file of an ended process stayed";
    EXPECT_TRUE(fs::exists(live)) << "the temporary file of a running process was removed";
    EXPECT_TRUE(fs::exists(other)) << "a temporary file of another picture was removed";
}

}  // namespace
