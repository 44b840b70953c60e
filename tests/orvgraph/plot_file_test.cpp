// Where quick plots go: numbered names in a folder of plots, the choice between one file and a
// folder, and replacing a file without ever leaving it half written.
#include "orvgraph/plot_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using orv::graphics::choosePlotTarget;
using orv::graphics::nextPlotNumber;
using orv::graphics::numberedPlotName;
using orv::graphics::TargetProblem;
using orv::graphics::writeFileReplacing;

// A scratch directory for one test: the constructor makes it and the destructor removes it with
// everything inside, so paths handed out by path() are good only while the object lives. Hold it
// as a local and don't copy it, since the copy's destructor would remove the directory under the
// original.
class Folder {
public:
    Folder() {
        // The process id keeps test programs running at the same time apart, and the counter
        // separates the folders made within one process, such as one for each row of a table.
        static int made = 0;
        path_ = fs::temp_directory_path() /
                ("orv-plot-file-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
        // A run that ended without its destructor may have left a directory under the same process
        // id; its files would be counted as plots.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~Folder() {
        // The overload taking an error code doesn't throw on a failed removal; an exception
        // leaving a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Without a name, joining the empty path leaves a separator at the end, so path() + "/" ends
    // in two of them.
    std::string path(const std::string& name = {}) const { return (path_ / name).string(); }
    // The stream is a temporary, so the file is closed and on disk before the next statement looks
    // at the folder.
    void touch(const std::string& name) const { std::ofstream(path(name)) << "x"; }
    // Bare names of files and subfolders alike, dot files included, so a stray temporary file
    // shows up. Sorted because directory iteration has no defined order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    fs::path path_;
};

// A file that can't be opened gives an empty string, so comparing with a non-empty text also fails
// when the file is missing.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(NumberedPlots, ContinueAfterTheHighestNumberInTheFolder) {
    struct Case {
        // Printed when the row fails, so it words the wrong behaviour that was seen, not the
        // expected one.
        const char* fault;
        std::vector<std::string> existing;
        long next;
    };
    // In the look-alike row each name misses the pattern in one way: a further suffix, a capital
    // letter, no digits, a letter after the digits, a second minus sign, another prefix. Counting
    // Quickplot-050 would give 51 instead of 1, and plot-090 would give 91.
    const Case cases[] = {
        {"an empty folder does not start at 1", {}, 1},
        {"the highest number is not the one continued",
         {"quickplot-002.svg", "quickplot-010.svg", "quickplot-003.svg"},
         11},
        {"numbers past three digits lost", {"quickplot-1000.svg"}, 1001},
        {"other files counted",
         {"quickplot-005.svg.bak", "Quickplot-050.svg", "quickplot-.svg", "quickplot-7x.svg",
          "quickplot--40.svg", "plot-090.svg"},
         1},
        {"a gap filled, so a later plot would sort before an earlier one",
         {"quickplot-001.svg", "quickplot-004.svg"},
         5},
    };
    for (const Case& c : cases) {
        // A new folder for each row, or the files of earlier rows would raise the highest number.
        Folder folder;
        for (const std::string& name : c.existing) folder.touch(name);
        EXPECT_EQ(nextPlotNumber(folder.path()), c.next) << c.fault;
    }
    // Three digits are a minimum width: 1 is padded to 001, while 1001 keeps all four digits.
    EXPECT_EQ(numberedPlotName(1), "quickplot-001.svg");
    EXPECT_EQ(numberedPlotName(1001), "quickplot-1001.svg");
}

// Plot after plot into one folder: the number goes on by one from the last plot written, and
// whatever else happened in the folder never makes a plot replace a file.
TEST(NumberedPlots, GoOnFromTheLastPlotWithoutReplacingAnything) {
    Folder folder;
    // Numbers 101 to 120 with the wrong extension: if only the stem were read, the next number
    // would be 121 instead of 1.
    for (int k = 1; k <= 20; ++k) folder.touch("quickplot-" + std::to_string(100 + k) + ".txt");
    EXPECT_EQ(nextPlotNumber(folder.path()), 1);
    folder.touch("quickplot-001.svg");
    EXPECT_EQ(nextPlotNumber(folder.path()), 2);
    folder.touch("quickplot-002.svg");
    EXPECT_EQ(nextPlotNumber(folder.path()), 3) << "the number after the last plot";
    // The plot of number 3 was never written (its write failed): 3 is handed out again.
    EXPECT_EQ(nextPlotNumber(folder.path()), 3) << "a number skipped after a failed write";
    folder.touch("quickplot-003.svg");
    // Someone else wrote 004 and 009 meanwhile: the folder is read again, 004 stays.
    folder.touch("quickplot-004.svg");
    // With 009 the highest number, 10 comes next; the gap from 005 to 008 stays open.
    folder.touch("quickplot-009.svg");
    EXPECT_EQ(nextPlotNumber(folder.path()), 10) << "a file written by someone else replaced";
    // Each kind counts on its own.
    EXPECT_EQ(nextPlotNumber(folder.path(), orv::graphics::PictureKind::Heatmap), 1);
}

TEST(ChoosePlotTarget, TellsAFileFromAFolderAndRefusesWhatMustNotBeReplaced) {
    Folder folder;
    folder.touch("data.csv");
    // Gives the outer folder 005 as its next number, while the empty plots folder starts at 001,
    // so a number taken from the wrong folder shows.
    folder.touch("quickplot-004.svg");
    // Serves two rows: as a setting that names a folder without a slash, and as the real folder
    // that plots/../data.csv passes through to reach the data file.
    fs::create_directories(folder.path("plots"));
    struct Case {
        const char* fault;
        std::string setting;
        TargetProblem problem;
        std::string path;  // the file chosen, when there is no problem
    };
    const Case cases[] = {
        {"a file not used as it is", folder.path("plot.svg"), TargetProblem::None,
         folder.path("plot.svg")},
        {"a file without .svg renamed", folder.path("plot"), TargetProblem::None,
         folder.path("plot")},
        {"a folder with '/' not numbered", folder.path() + "/", TargetProblem::None,
         folder.path("quickplot-005.svg")},
        {"an existing folder without '/' replaced", folder.path("plots"), TargetProblem::None,
         folder.path("plots/quickplot-001.svg")},
        {"a missing folder created or ignored", folder.path("none") + "/",
         TargetProblem::FolderMissing, ""},
        {"a file in a missing folder accepted", folder.path("none/plot.svg"),
         TargetProblem::FolderMissing, ""},
        {"the data file replaced", folder.path("data.csv"), TargetProblem::IsDataFile, ""},
        {"the data file replaced by another spelling", folder.path("plots/../data.csv"),
         TargetProblem::IsDataFile, ""},
        {"a device replaced", "/dev/null", TargetProblem::NotRegularFile, ""},
        {"no setting accepted", "", TargetProblem::NoPath, ""},
    };
    for (const Case& c : cases) {
        const auto target = choosePlotTarget(c.setting, folder.path("data.csv"));
        EXPECT_EQ(target.problem, c.problem) << c.fault;
        // Refused rows are checked for their problem only; what path holds then is not part of
        // this test.
        if (c.problem == TargetProblem::None) {
            // Compared as paths, element by element, so a doubled separator from path() + "/"
            // makes no difference.
            EXPECT_EQ(fs::path(target.path), fs::path(c.path)) << c.fault;
        }
    }
    // A relative file lies in the working folder.
    const auto relative = choosePlotTarget("plot.svg", folder.path("data.csv"));
    EXPECT_EQ(relative.problem, TargetProblem::None);
    // The setting comes back as typed, not made absolute, hence the plain string comparison.
    EXPECT_EQ(relative.path, "plot.svg");
}

// With a file as setting, the kind is added to its name; with a folder, the kind picks the series
// of numbers. The check against the data file applies to the name after the addition: data.csv is
// refused at the end because the heatmap would land on data-heatmap.csv, the data file there.
TEST(ChoosePlotTarget, EachKindOfPictureHasItsOwnFileAndItsOwnNumbers) {
    using orv::graphics::PictureKind;
    Folder folder;
    folder.touch("data.csv");
    // The highest numbers differ, 4, 2 and 9, so a wrong result tells whose series was read:
    // heatmaps must go on at 3, not 5 or 10. The probability file also begins with "heatmap-", so
    // matching the prefix alone would count it as a heatmap.
    folder.touch("quickplot-004.svg");
    folder.touch("heatmap-002.svg");
    folder.touch("heatmap-prob-009.svg");
    struct Case {
        const char* fault;
        std::string setting;
        PictureKind kind;
        std::string path;
    };
    // The addition goes before the extension, or at the end if there is none. Only a dot in the
    // last part of the path begins an extension: my.plots/plot becomes my.plots/plot-heatmap, and
    // the folder name stays whole.
    const Case cases[] = {
        {"the quick plot renamed", folder.path("plot.svg"), PictureKind::QuickPlot,
         folder.path("plot.svg")},
        {"the heatmap not beside the plot", folder.path("plot.svg"), PictureKind::Heatmap,
         folder.path("plot-heatmap.svg")},
        {"the probabilities overwrite the heatmap", folder.path("plot.svg"),
         PictureKind::ProbabilityHeatmap, folder.path("plot-heatmap-prob.svg")},
        {"the pair counts overwrite the heatmap", folder.path("plot.svg"),
         PictureKind::CountHeatmap, folder.path("plot-heatmap-counts.svg")},
        {"the lower limits overwrite the heatmap", folder.path("plot.svg"),
         PictureKind::LowerLimitHeatmap, folder.path("plot-heatmap-lower.svg")},
        {"the upper limits overwrite the heatmap", folder.path("plot.svg"),
         PictureKind::UpperLimitHeatmap, folder.path("plot-heatmap-upper.svg")},
        {"a name without extension loses its kind", folder.path("plot"), PictureKind::Heatmap,
         folder.path("plot-heatmap")},
        {"a dotted folder name taken for an extension", folder.path("my.plots/plot"),
         PictureKind::Heatmap, folder.path("my.plots/plot-heatmap")},
        {"the heatmaps share the quick plot's numbers", folder.path() + "/", PictureKind::Heatmap,
         folder.path("heatmap-003.svg")},
        {"the probabilities share the heatmaps' numbers", folder.path() + "/",
         PictureKind::ProbabilityHeatmap, folder.path("heatmap-prob-010.svg")},
        {"the pair counts share the probabilities' numbers", folder.path() + "/",
         PictureKind::CountHeatmap, folder.path("heatmap-counts-001.svg")},
    };
    // Must exist before the loop, since a file in a missing folder is refused with FolderMissing.
    fs::create_directories(folder.path("my.plots"));
    for (const Case& c : cases) {
        const auto target = choosePlotTarget(c.setting, folder.path("data.csv"), c.kind);
        EXPECT_EQ(target.problem, TargetProblem::None) << c.fault;
        EXPECT_EQ(fs::path(target.path), fs::path(c.path)) << c.fault;
    }
    // The data file is never replaced, whatever kind would land on it.
    EXPECT_EQ(choosePlotTarget(folder.path("data.csv"), folder.path("data-heatmap.csv"),
                               PictureKind::Heatmap)
                  .problem,
              TargetProblem::IsDataFile);
}

TEST(WriteFileReplacing, ReplacesWholeOrNotAtAll) {
    Folder folder;
    const std::string target = folder.path("plot.svg");
    std::string error;
    // ASSERT, because the checks that follow read the file this call must have written.
    ASSERT_TRUE(writeFileReplacing(target, "first", error)) << error;
    EXPECT_EQ(slurp(target), "first");
    ASSERT_TRUE(writeFileReplacing(target, "second, longer", error)) << error;
    EXPECT_EQ(slurp(target), "second, longer");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"plot.svg"}) << "a temporary file was left";

    // A rename that fails (a folder with content sits at the target) leaves the folder and no
    // temporary file, and says which file and why.
    fs::create_directories(folder.path("taken/inside"));
    // A file can't be renamed over a folder, so this call gets as far as its last step and then
    // has to clean up after itself.
    EXPECT_FALSE(writeFileReplacing(folder.path("taken"), "third", error));
    EXPECT_NE(error.find(folder.path("taken")), std::string::npos) << error;
    // The reason is expected in parentheses; its wording comes from the system, so only the
    // opening one is looked for.
    EXPECT_NE(error.find('('), std::string::npos) << "no reason given: " << error;
    EXPECT_TRUE(fs::is_directory(folder.path("taken/inside")));
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"plot.svg", "taken"}));

    // A folder that cannot hold files.
    EXPECT_FALSE(writeFileReplacing("/proc/orv-plot-file-test.svg", "x", error));
    // Linux lets nobody create files in /proc, not even root, so the call fails whoever runs the
    // test. Only the folder is looked for in the message.
    EXPECT_NE(error.find("/proc"), std::string::npos) << error;
}

// A picture aimed at a symbolic link replaces the link and leaves the file it named alone.
TEST(WriteFileReplacing, ReplacesASymbolicLinkItself) {
    Folder folder;
    const std::string named = folder.path("named.svg");
    const std::string link = folder.path("link.svg");
    std::string error;
    ASSERT_TRUE(writeFileReplacing(named, "named", error)) << error;
    fs::create_symlink(named, link);
    ASSERT_TRUE(writeFileReplacing(link, "picture", error)) << error;
    // Needed beside the next check: slurp follows links, so it would read "picture" even if the
    // text had gone through the link into named.svg.
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(slurp(link), "picture");
    EXPECT_EQ(slurp(named), "named");
}

// A replaced picture keeps the permissions its file had, not the 0600 of a temporary file; a
// new one gets what the umask allows of 0666.
TEST(WriteFileReplacing, KeepsThePermissionsOfTheFileItReplaces) {
    Folder folder;
    const std::string kept = folder.path("kept.svg");
    std::string error;
    ASSERT_TRUE(writeFileReplacing(kept, "first", error)) << error;
    // 0640 differs both from the 0600 of a temporary file and from the 0644 a new file gets under
    // a umask of 022, so neither can pass for the kept permissions.
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(writeFileReplacing(kept, "second", error)) << error;
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // The umask belongs to the whole process and varies between users. Fixing it at 022 makes the
    // result predictable: 0666 without the bits of 022 is 0644.
    const mode_t mask = ::umask(022);
    const std::string fresh = folder.path("fresh.svg");
    // Stored rather than asserted here, because a failing ASSERT returns at once and would leave
    // the changed umask to the tests that follow.
    const bool written = writeFileReplacing(fresh, "new", error);
    ::umask(mask);
    ASSERT_TRUE(written) << error;
    EXPECT_EQ(static_cast<unsigned>(fs::status(fresh).permissions() & fs::perms::all), 0644u);
}

}  // namespace
