// A real browser draws the pictures: headless Chromium takes a screenshot of an SVG file
// written through CORR, and the PNG (decoded here with zlib) must show the quick plot's marks
// and density squares where the SVG puts them, the heatmap's cells in their colours, the
// text, and the white page. Runs only where Chromium is installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/orvgraph/svg_tree.h"
#include "tests/support/module_harness.h"

namespace {

namespace fs = std::filesystem;
using orv::test::ModuleHarness;
using orv::test::XmlElement;
using orv::test::XmlReader;

// Reads in binary mode, so that the bytes of a PNG arrive unchanged. A file that cannot be opened
// gives an empty string, which decodePng then rejects as no PNG.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Searches the folders of PATH in order and tries both names in each before it moves on. The empty
// string means not found, and each test then skips itself.
std::string findChromium() {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');)
        for (const char* name : {"chromium", "chromium-browser"}) {
            const fs::path candidate = fs::path(folder) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
    return {};
}

// Runs a program with its output in `log`; its exit status, or -1 when it had to be stopped
// after `limit` (the browser and the helpers it started, as one process group).
int runWithTimeout(const std::vector<std::string>& argv, const std::string& log,
                   std::chrono::seconds limit) {
    return orv::test::runWithDeadline(argv, log, limit).code();
}

// Holds three bytes for each pixel whatever the file had; decodePng drops the alpha channel.
struct Image {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // 3 bytes per pixel, row by row
    // Gives the red, green and blue bytes of one pixel, without a range check. In an image 100
    // wide, pixel (2, 1) starts at byte (100 + 2) x 3 = 306.
    const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
        return &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    }
};

std::uint32_t bigEndian(const std::string& s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) |
           (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// Picks the neighbour closest to a + b - c; ties go to a, then b, and PNG depends on this order.
// With a = 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and b is chosen.
int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// A PNG reader for what a browser's screenshot holds: 8-bit RGB or RGBA, not interlaced.
// Checks every chunk's CRC. Returns false with `error` set for anything else.
bool decodePng(const std::string& file, Image& image, std::string& error) {
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    if (file.size() < 8 || file.compare(0, 8, kSignature, 8) != 0)
        return error = "not a PNG", false;
    std::string compressed;
    int colourType = -1;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = bigEndian(file, at);
        if (at + 12 + length > file.size()) return error = "truncated chunk", false;
        const std::string type = file.substr(at + 4, 4);
        const auto* bytes = reinterpret_cast<const Bytef*>(file.data() + at + 4);
        if (crc32(0, bytes, 4 + length) != bigEndian(file, at + 8 + length))
            return error = "bad CRC in " + type, false;
        const std::string data = file.substr(at + 8, length);
        if (type == "IHDR") {
            image.width = bigEndian(data, 0);
            image.height = bigEndian(data, 4);
            colourType = std::uint8_t(data[9]);
            if (std::uint8_t(data[8]) != 8 || (colourType != 2 && colourType != 6) || data[12] != 0)
                return error = "unsupported PNG layout", false;
        } else if (type == "IDAT") {
            compressed += data;
        } else if (type == "IEND") {
            break;
        }
        at += 12 + length;
    }
    if (colourType < 0 || image.width == 0 || image.height == 0) return error = "no IHDR", false;
    const std::size_t channels = colourType == 6 ? 4 : 3;
    const std::size_t stride = image.width * channels;
    std::vector<std::uint8_t> raw((stride + 1) * image.height);
    uLongf rawSize = raw.size();
    if (uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(compressed.data()),
                   compressed.size()) != Z_OK ||
        rawSize != raw.size())
        return error = "bad image data", false;
    std::vector<std::uint8_t> previous(stride, 0), row(stride);
    image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t filter = raw[y * (stride + 1)];
        const std::uint8_t* in = &raw[y * (stride + 1) + 1];
        for (std::size_t i = 0; i < stride; ++i) {
            const int a = i >= channels ? row[i - channels] : 0;
            const int b = previous[i];
            const int c = i >= channels ? previous[i - channels] : 0;
            int predictor = 0;
            switch (filter) {
                case 0: predictor = 0; break;
                case 1: predictor = a; break;
                case 2: predictor = b; break;
                case 3: predictor = (a + b) / 2; break;
                case 4: predictor = paeth(a, b, c); break;
                default: return error = "bad filter", false;
            }
            row[i] = static_cast<std::uint8_t>(in[i] + predictor);
        }
        for (std::uint32_t x = 0; x < image.width; ++x)
            for (int k = 0; k < 3; ++k)
                image.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3 + k] =
                    row[x * channels + k];
        previous.swap(row);
    }
    return true;
}

// Chromium's screenshot of the SVG file at the document's own size in pixels, decoded; false
// (with a test failure saying why) when the browser failed or the PNG cannot be read.
bool screenshot(const std::string& chromium, const std::string& svg, const XmlElement& root,
                ModuleHarness& h, Image& image) {
    const long width = std::lround(std::stod(root.attributeOr("width")) + 0.5);
    const long height = std::lround(std::stod(root.attributeOr("height")) + 0.5);
    const std::string profile = h.path("profile");
    fs::remove_all(profile);
    fs::create_directories(profile);  // a new, empty profile for this run only
    const std::string png = h.path("shot.png");
    fs::remove(png);
    std::vector<std::string> argv = {
        chromium,
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--hide-scrollbars",
        "--force-device-scale-factor=1",
        "--user-data-dir=" + profile,
        "--screenshot=" + png,
        "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back("file://" + svg);
    const std::string log = h.path("chromium.log");
    const int status = runWithTimeout(argv, log, std::chrono::seconds(120));
    EXPECT_EQ(status, 0) << "chromium failed or hung:\n" << slurp(log);
    if (status != 0 || !fs::exists(png)) {
        ADD_FAILURE() << "no screenshot: " << slurp(log);
        return false;
    }
    std::string error;
    if (!decodePng(slurp(png), image, error)) {
        ADD_FAILURE() << error;
        return false;
    }
    EXPECT_EQ(image.width, static_cast<std::uint32_t>(width));
    EXPECT_EQ(image.height, static_cast<std::uint32_t>(height));
    return image.width == static_cast<std::uint32_t>(width) &&
           image.height == static_cast<std::uint32_t>(height);
}

// The mark colour #1f5fa8 at 60% over the panel (about 119, 157, 201; darker where marks
// overlap) and the bar colour #a9bfd8 (169, 191, 216) are told apart by their red.
bool markColoured(const std::uint8_t* p) { return p[2] > p[0] + 50 && p[0] < 150; }
// With a tolerance below 20 the red of a bar is at least 150, while markColoured wants less than
// 150, so no pixel counts as both.
bool barColoured(const std::uint8_t* p) {
    return std::abs(p[0] - 169) < 20 && std::abs(p[1] - 191) < 20 && std::abs(p[2] - 216) < 20;
}
bool white(const std::uint8_t* p) { return p[0] > 245 && p[1] > 245 && p[2] > 245; }
// All three channels must be low. The mark colour has a blue of 168 even at full strength, so
// marks do not count as text.
bool dark(const std::uint8_t* p) { return p[0] < 110 && p[1] < 110 && p[2] < 110; }

TEST(BrowserRender, ChromiumDrawsTheMarksWhereTheSvgPutsThem) {
    const std::string chromium = findChromium();
    if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed";

    ModuleHarness h;
    std::ostringstream csv;
    csv << "HEIGHT,WEIGHT,AGE\n";
    for (int i = 0; i < 40; ++i)
        csv << 150 + i << ',' << 50 + (i * 7) % 31 << ',' << 20 + (i * 13) % 45 << '\n';
    ASSERT_FALSE(h.use("people.csv", csv.str()).empty());
    const std::string svg = h.path("plot.svg");
    orv::kernel::settings().graphics = true;
    orv::kernel::settings().graphicsPath = svg;
    h.run("PEARSON HEIGHT WEIGHT AGE");
    ASSERT_TRUE(fs::exists(svg));

    const std::string document = slurp(svg);
    XmlReader reader(document);
    const auto root = reader.parse();
    ASSERT_TRUE(root) << reader.error();
    Image image;
    ASSERT_TRUE(screenshot(chromium, svg, *root, h, image));

    // Not blank: a white page with text on it, and marks in the scatter panels.
    std::size_t whites = 0, darks = 0;
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t* p = image.at(x, y);
            whites += white(p);
            darks += dark(p);
        }
    const double pixels = static_cast<double>(image.width) * image.height;
    EXPECT_GT(whites / pixels, 0.3) << "the page is not white";
    EXPECT_LT(whites / pixels, 0.98) << "the page is (almost) blank";
    EXPECT_GT(darks, 200u) << "no text";
    EXPECT_TRUE(white(image.at(2, 2))) << "the background is not white";
    std::size_t markPixels = 0;
    for (const XmlElement* panel : root->withClass("scatter")) {
        double px = 0, py = 0;
        std::sscanf(panel->attributeOr("transform").c_str(), "translate(%lf,%lf)", &px, &py);
        const double size = std::stod(panel->withClass("frame").at(0)->attributeOr("width"));
        for (auto y = static_cast<std::uint32_t>(py + 2); y + 2 < py + size; ++y)
            for (auto x = static_cast<std::uint32_t>(px + 2); x + 2 < px + size; ++x)
                markPixels += markColoured(image.at(x, y));
    }
    // A mark of radius 1.8 to 2.4 covers about 10 to 18 pixels; overlaps share some.
    EXPECT_GT(markPixels, 6u * 40u * 5u) << "too few mark pixels";

    // Every mark's centre, as the SVG places it, is drawn in the mark colour.
    std::size_t marks = 0, onMark = 0;
    for (const XmlElement* panel : root->withClass("scatter")) {
        double px = 0, py = 0;
        ASSERT_EQ(
            std::sscanf(panel->attributeOr("transform").c_str(), "translate(%lf,%lf)", &px, &py),
            2);
        for (const XmlElement* m : panel->withClass("mark")) {
            const double x = px + std::stod(m->attributeOr("cx"));
            const double y = py + std::stod(m->attributeOr("cy"));
            ++marks;
            onMark += markColoured(
                image.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)));
        }
    }
    EXPECT_EQ(marks, 6u * 40u);
    EXPECT_GE(onMark, marks * 95 / 100)
        << onMark << " of " << marks << " marks are where the SVG puts them";
    // And the centre of the first diagonal panel is no mark: the histogram is drawn there.
    const XmlElement* diagonal = root->withClass("diagonal").at(0);
    double dx = 0, dy = 0;
    std::sscanf(diagonal->attributeOr("transform").c_str(), "translate(%lf,%lf)", &dx, &dy);
    const double size = std::stod(diagonal->withClass("frame").at(0)->attributeOr("width"));
    std::size_t barPixels = 0;
    for (int k = 1; k < 10; ++k) {
        const std::uint8_t* p = image.at(static_cast<std::uint32_t>(dx + size * k / 10),
                                         static_cast<std::uint32_t>(dy + size - 3));
        barPixels += barColoured(p);
    }
    EXPECT_GE(barPixels, 5u) << "no histogram bars along the bottom of the diagonal panel";
}

// Runs the command on the data with graphics on (GRAPH plot.svg) and reads the picture
// `file` it wrote; null (with a test failure) when there is none.
std::unique_ptr<XmlElement> pictureOf(ModuleHarness& h, const std::string& csv,
                                      const std::string& command, const std::string& file) {
    // A null result has already been recorded as a failure, so callers need only stop on it.
    if (h.use("data.csv", csv).empty()) {
        ADD_FAILURE() << "the data file was not opened";
        return nullptr;
    }
    orv::kernel::settings().graphics = true;
    orv::kernel::settings().graphicsPath = h.path("plot.svg");
    h.run(command);
    // The name can differ from the one in the settings: the heatmap is read from plot-heatmap.svg
    // in the same folder.
    const std::string document = slurp(h.path(file));
    XmlReader reader(document);
    auto root = reader.parse();
    EXPECT_TRUE(root) << file << ": " << reader.error();
    return root;
}

// "#rrggbb" -> 0xrr, 0xgg, 0xbb
std::array<int, 3> rgbOf(const std::string& hex) {
    // The first character is the # and is skipped; the rest is read as one number, so "#1f5fa8"
    // becomes 31, 95 and 168.
    const unsigned long v = std::stoul(hex.substr(1), nullptr, 16);
    return {static_cast<int>(v >> 16 & 0xff), static_cast<int>(v >> 8 & 0xff),
            static_cast<int>(v & 0xff)};
}

TEST(BrowserRender, ChromiumColoursEachHeatmapCellAsTheSvgSays) {
    const std::string chromium = findChromium();
    if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed";

    ModuleHarness h;
    std::ostringstream csv;
    csv << "A,B,C,D\n";
    for (int i = 0; i < 30; ++i)
        csv << i << ',' << (i * 7) % 13 << ',' << 30 - i + (i % 4) << ',' << (i * i) % 11 << '\n';
    const auto root = pictureOf(h, csv.str(), "PEARSON A B C D", "plot-heatmap.svg");
    ASSERT_TRUE(root);
    Image image;
    ASSERT_TRUE(screenshot(chromium, h.path("plot-heatmap.svg"), *root, h, image));

    // A point of each cell clear of its printed value and of the grid lines shows the cell's
    // fill, within the browser's rounding.
    const auto cells = root->withClass("cell");
    ASSERT_EQ(cells.size(), 16u);
    for (const XmlElement* cell : cells) {
        const double x = std::stod(cell->attributeOr("x")), y = std::stod(cell->attributeOr("y"));
        const double size = std::stod(cell->attributeOr("width"));
        const std::uint8_t* p = image.at(static_cast<std::uint32_t>(x + size * 0.15),
                                         static_cast<std::uint32_t>(y + size * 0.15));
        const auto want = rgbOf(cell->attributeOr("fill"));
        for (int k = 0; k < 3; ++k)
            EXPECT_LE(std::abs(p[k] - want[k]), 3)
                << cell->attributeOr("data-row") << "/" << cell->attributeOr("data-column")
                << " channel " << k << ": " << int(p[k]) << " for " << cell->attributeOr("fill");
    }
    // The colour bar runs from red at the bottom through near-white to blue at the top.
    const XmlElement* bar = root->withClass("colour-bar").at(0)->named("rect").at(0);
    const double bx = std::stod(bar->attributeOr("x")) + std::stod(bar->attributeOr("width")) / 2;
    const double top = std::stod(bar->attributeOr("y"));
    const double bottom = top + std::stod(bar->attributeOr("height"));
    const std::uint8_t* high = image.at(static_cast<std::uint32_t>(bx),
                                        static_cast<std::uint32_t>(top + 3));
    const std::uint8_t* middle = image.at(static_cast<std::uint32_t>(bx),
                                          static_cast<std::uint32_t>((top + bottom) / 2));
    const std::uint8_t* low = image.at(static_cast<std::uint32_t>(bx),
                                       static_cast<std::uint32_t>(bottom - 3));
    EXPECT_GT(high[2], high[0] + 40) << "the top of the bar is not blue";
    EXPECT_GT(low[0], low[2] + 40) << "the bottom of the bar is not red";
    EXPECT_TRUE(middle[0] > 230 && middle[1] > 230 && middle[2] > 230) << "0 is not near-white";
}

TEST(BrowserRender, ChromiumShadesTheDensitySquaresWhereTheSvgPutsThem) {
    const std::string chromium = findChromium();
    if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed";

    // 600 cases in two tight clusters: most of each panel is empty.
    ModuleHarness h;
    std::ostringstream csv;
    csv << "X,Y\n";
    for (int i = 0; i < 600; ++i)
        csv << (i % 2 ? 10.0 : 0.0) + (i % 7) * 0.01 << ',' << (i % 2 ? 0.0 : 10.0) + (i % 5) * 0.01
            << '\n';
    const auto root = pictureOf(h, csv.str(), "PEARSON X Y", "plot.svg");
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->withClass("mark").empty());
    Image image;
    ASSERT_TRUE(screenshot(chromium, h.path("plot.svg"), *root, h, image));

    std::size_t squares = 0, shaded = 0;
    for (const XmlElement* panel : root->withClass("scatter")) {
        double px = 0, py = 0;
        ASSERT_EQ(
            std::sscanf(panel->attributeOr("transform").c_str(), "translate(%lf,%lf)", &px, &py),
            2);
        const double size = std::stod(panel->withClass("frame").at(0)->attributeOr("width"));
        const int bins = std::stoi(
            panel->withClass("density-bins").at(0)->attributeOr("data-bins"));
        const double side = size / bins;
        std::vector<bool> filled(static_cast<std::size_t>(bins * bins), false);
        for (const XmlElement* path : panel->withClass("density")) {
            const std::string d = path->attributeOr("d");
            for (std::size_t at = d.find('M'); at != std::string::npos; at = d.find('M', at + 1)) {
                double x = 0, y = 0;
                ASSERT_EQ(std::sscanf(d.c_str() + at, "M%lf %lf", &x, &y), 2);
                ++squares;
                // The centre of a square is shaded blue over the light panel.
                const std::uint8_t* p = image.at(static_cast<std::uint32_t>(px + x + side / 2),
                                                 static_cast<std::uint32_t>(py + y + side / 2));
                shaded += p[2] > p[0] + 15 && p[0] < 230;
                filled[static_cast<std::size_t>(std::lround(y / side) * bins +
                                                std::lround(x / side))] = true;
            }
        }
        // The centre of the panel is empty: it shows the panel's own light fill.
        const std::uint8_t* centre = image.at(static_cast<std::uint32_t>(px + size / 2),
                                              static_cast<std::uint32_t>(py + size / 2));
        EXPECT_FALSE(filled[static_cast<std::size_t>(bins / 2 * bins + bins / 2)]);
        EXPECT_TRUE(centre[0] > 240 && centre[1] > 240 && centre[2] > 240)
            << int(centre[0]) << "," << int(centre[1]) << "," << int(centre[2]);
    }
    EXPECT_GE(squares, 4u) << "two clusters in each of two panels";
    EXPECT_EQ(shaded, squares) << "a square is not drawn where the SVG puts it";
}

}  // namespace
