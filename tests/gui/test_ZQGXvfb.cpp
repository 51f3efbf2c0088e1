// End to end under Xvfb: the real Pelkara program on an X display of its own, started on the example
// files as equipment and selected by a console host; its window is read back as a screenshot
// (ImageMagick "import -window root") and the keys an operator presses are sent with xdotool.
//
// Ownership: the fixture owns the X server, the Pelkara process and the host console; TearDown ends
// Pelkara with SIGTERM (it stops its simulation and closes), then the host and the X server, killing
// what has not ended within its time, and reaps all of them.
#include <QImage>
#include <set>

#include "../console/test_ConsoleKit.h"
#include "GuiTestKit.h"

namespace gui_test {
namespace {

// The full path of a program on PATH, "" when there is none.
std::string Which(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        const fs::path p = fs::path(dir) / name;
        if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p.string();
    }
    return {};
}

// Runs a program to its end within ms (killed after that); its exit status (-1 when killed or not
// started) and its output.
int RunTool(const std::vector<std::string>& argv, std::string* output, int ms) {
    console_test::Program p;
    if (!p.Start(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), "")) return -1;
    const int st = p.Wait(ms);
    if (output) *output = p.Output();
    if (st < 0) p.Stop(0);
    return st;
}

class XvfbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "xdotool", "import"}) {
            tools_[tool] = Which(tool);
            ASSERT_FALSE(tools_[tool].empty())
                << tool << " is missing (bash scripts/setup.sh --tests installs it)";
        }
        scratch_ = std::make_unique<GuiScratch>("xvfb");
        // -displayfd: the server picks a free display and writes its number to our pipe.
        ASSERT_TRUE(xserver_.Start(
            tools_["Xvfb"], {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, ""));
        // Its standard error joins the output too: the display is the line that is a number.
        ASSERT_TRUE(WaitUntil(
            [&] {
                for (const std::string& l : xserver_.OutputLines())
                    if (!l.empty() && l.find_first_not_of("0123456789") == std::string::npos)
                        display_ = ":" + l;
                return !display_.empty();
            },
            20000))
            << "Xvfb gave no display: " << xserver_.Output();
        const char* old = std::getenv("DISPLAY");
        oldDisplay_ = old ? old : "";
        setenv("DISPLAY", display_.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);  // for the children; this process stays offscreen
        setenv("PELKARA_CONFIG_DIR", scratch_->ConfigDir().c_str(), 1);
    }
    void TearDown() override {
        if (pelkara_) {
            pelkara_->Signal(SIGTERM);
            EXPECT_GE(pelkara_->Wait(30000), 0) << "Pelkara did not end on SIGTERM";
            pelkara_->Stop(1000);
        }
        host_.reset();
        pelkara_.reset();
        xserver_.Signal(SIGTERM);
        xserver_.Stop(5000);
        if (oldDisplay_.empty())
            unsetenv("DISPLAY");
        else
            setenv("DISPLAY", oldDisplay_.c_str(), 1);
        unsetenv("PELKARA_CONFIG_DIR");
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        scratch_.reset();
    }

    // The settings file that the window starts with: the example files, section EQUIP.
    void Settings(int setup) {
        std::ofstream(scratch_->SettingsFile())
            << "[MainFrm]\nSave=1\nPos=0, 1000, 0, 740\nSetup=" << setup
            << "\n[MainView]\nPathIni=" << scratch_->Ini() << "\nPathSeq=pelkara.ssl\nIniSect=EQUIP\n";
    }

    // Starts Pelkara and presses Start in its window (the Start button has the focus at first).
    void StartWindow() {
        pelkara_ = std::make_unique<console_test::Program>();
        ASSERT_TRUE(
            pelkara_->Start(std::string(PELKARA_BINARY_DIR) + "/gui/Pelkara", {}, scratch_->Dir().string()));
        std::string out;
        ASSERT_EQ(RunTool({tools_["xdotool"], "search", "--sync", "--name", "^Pelkara SECS/HSMS Simulator"},
                          &out, 30000),
                  0)
            << out;
        window_ = out.substr(0, out.find('\n'));
        ASSERT_EQ(RunTool({tools_["xdotool"], "windowfocus", "--sync", window_}, &out, 10000), 0) << out;
        ASSERT_EQ(RunTool({tools_["xdotool"], "key", "space"}, &out, 10000), 0) << out;
    }

    void StartHost() {
        host_ = std::make_unique<console_test::Program>();
        ASSERT_TRUE(host_->Start(console_test::ConsoleProgram(),
                                 {"+h", "-c", "-i", scratch_->Ini(), "+s", "pelkara.ssl"},
                                 scratch_->Dir().string()));
        ASSERT_TRUE(host_->Saw("STATUS: 992 : Selected", 30000)) << host_->Output();
    }

    // Takes a screenshot of the whole display into `image`.
    bool Shot(QImage& image) {
        const std::string file = scratch_->Path("shot.png");
        std::string out;
        if (RunTool({tools_["import"], "-display", display_, "-window", "root", file}, &out, 20000) != 0)
            return false;
        return image.load(QString::fromStdString(file));
    }

    static int CountColour(const QImage& image, QRgb colour) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                n += (image.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF);
        return n;
    }

    std::map<std::string, std::string> tools_;
    std::unique_ptr<GuiScratch> scratch_;
    console_test::Program xserver_;
    std::unique_ptr<console_test::Program> pelkara_, host_;
    std::string display_, oldDisplay_, window_;
};

TEST_F(XvfbTest, EquipmentWindowSelectedByAConsoleHostShowsTheLinkAndAnswers) {
    Settings(SIM_OPT_AUTOREPLY);
    StartWindow();
    StartHost();

    // The link status turns to the selected colour within the window's poll.
    QImage image;
    const QRgb selected = qRgb(100, 255, 100);
    ASSERT_TRUE(WaitUntil([&] { return Shot(image) && CountColour(image, selected) > 500; }, 30000))
        << "no selected link on the screen";
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 8u) << "the screenshot is blank";

    // The window answers the host's S1F1 automatically (the reply goes through the window's decision).
    host_->Lines({"2", "1,1"});
    EXPECT_TRUE(host_->Saw("S1F2", 15000)) << host_->Output();
}

TEST_F(XvfbTest, OperatorAnswersAReceivedPrimaryThroughTheReplyDialog) {
    Settings(0);  // automatic reply off: the window asks
    StartWindow();
    StartHost();
    host_->Lines({"2", "1,1"});
    std::string out;
    ASSERT_EQ(RunTool({tools_["xdotool"], "search", "--sync", "--name", "２次メッセージの送信"}, &out, 30000),
              0)
        << out;
    const std::string dialog = out.substr(0, out.find('\n'));
    ASSERT_EQ(RunTool({tools_["xdotool"], "windowfocus", "--sync", dialog}, &out, 10000), 0) << out;
    // The suggested reply is selected: Enter sends it.
    ASSERT_EQ(RunTool({tools_["xdotool"], "key", "Return"}, &out, 10000), 0) << out;
    EXPECT_TRUE(host_->Saw("S1F2     XID", 15000)) << host_->Output();
}

}  // namespace
}  // namespace gui_test
