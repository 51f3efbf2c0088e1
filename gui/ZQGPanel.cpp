// ZQGPanel: the control panel (see ZQGPanel.h).
//
// Layout: the strip's controls stand at the positions of the original panel, given in dialog units of
// its 9-point font (6 x 12 pixels at 96 dots per inch, so one unit is 1.5 pixels both ways, scaled by
// the screen). The three path edits stretch with the window and every control to their right moves
// with the right edge. The strip is 80 pixels high; the splitter fills the rest with a margin of 5.
#include "ZQGPanel.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSplitter>
#include <QStyle>
#include <QToolButton>
#include <filesystem>

#include "ZQGApp.h"
#include "ZQGBridge.h"
#include "ZQGHost.h"
#include "ZQGTrace.h"
#include "ZQGViews.h"
#include "ZQSAppSScr.h"
#include "ZQSCommErr.h"
#include "ZQWIni.h"
#include "ZQWString.h"
#include "ZQWText.h"

namespace {

// Pixel sizes at 96 dpi; they pass through GuiScaleX or GuiScaleY before use.
constexpr int kStripHeight = 80;
constexpr int kMargin = 5;
constexpr int kDesignWidth = 557;  // dialog units
constexpr int kPathRight = 277;    // right edge of the path edits, dialog units
// The least height of each view (pixels at 96 dpi, about three lines of the trace): the splitter
// never squeezes a view below it, and the panel (so the window) does not get lower than the strip
// and two rows of views.
constexpr int kViewMinHeight = 60;

// One dialog unit is 1.5 pixels, and an odd unit count rounds up: 3 units give 3 * 3 / 2 + 1 = 5
// pixels before the screen scaling.
int Dx(int dlu) {
    return GuiScaleX(dlu * 3 / 2 + (dlu & 1));
}
int Dy(int dlu) {
    return GuiScaleY(dlu * 3 / 2 + (dlu & 1));
}

QString Qs(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Trims white space, then converts to the byte form the simulation and profile calls take.
std::string Trimmed(const QString& s) {
    return GuiBytes(s.trimmed());
}

// The error_code overload keeps a bad path from throwing. An empty path is never a file.
bool IsFile(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// The panel icons (the originals are images; these are drawn).
QIcon PanelIcon(int id) {
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink(30, 30, 30);
    p.setPen(QPen(ink, 1.5));
    p.setBrush(ink);
    switch (id) {
        case 301:  // scenario stop
            p.setBrush(Qt::NoBrush);
            p.drawRect(QRectF(3.5, 3.5, 9, 9));
            break;
        case 302: {  // scenario run
            const QPointF t[3] = {{4, 2}, {13, 8}, {4, 14}};
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(20, 130, 40));
            p.drawPolygon(t, 3);
            break;
        }
        case 303:  // pause
            p.setPen(Qt::NoPen);
            p.drawRect(QRectF(4, 3, 3, 10));
            p.drawRect(QRectF(9, 3, 3, 10));
            break;
        case 304: {  // one statement
            const QPointF t[3] = {{3, 3}, {10, 8}, {3, 13}};
            p.setPen(Qt::NoPen);
            p.drawPolygon(t, 3);
            p.drawRect(QRectF(11, 3, 2, 10));
            break;
        }
        case 305:  // reload
            p.setBrush(Qt::NoBrush);
            p.drawArc(QRectF(3, 3, 10, 10), 60 * 16, 300 * 16);
            p.drawLine(QPointF(11, 2), QPointF(11.5, 5.5));
            p.drawLine(QPointF(11.5, 5.5), QPointF(8, 5));
            break;
        default:  // 306 last line
            p.drawLine(QPointF(8, 2), QPointF(8, 11));
            p.drawLine(QPointF(4, 7), QPointF(8, 11));
            p.drawLine(QPointF(12, 7), QPointF(8, 11));
            p.drawLine(QPointF(3, 14), QPointF(13, 14));
            break;
    }
    return QIcon(pm);
}

// Makes a caption fit its control: the panel's 9-point font, made smaller in half points (not below
// 6.5) while the text is wider than the control's room for it. Long captions (the English ones,
// "Deselect" in some fonts) stay readable instead of being cut.
void FitCaption(QWidget* w, const QString& text) {
    // Starting from the parent's font (the panel's 9 points) rather than the control's own lets a
    // caption grow back after a shorter text, as when "Stop" and "Start" alternate.
    QFont f = w->parentWidget() ? w->parentWidget()->font() : w->font();
    int pad = 4;
    // Push buttons reserve their style's margin and frame on both sides; labels use a fixed 4
    // pixels.
    if (qobject_cast<QPushButton*>(w))
        pad = 2 * (w->style()->pixelMetric(QStyle::PM_ButtonMargin) / 2 +
                   w->style()->pixelMetric(QStyle::PM_DefaultFrameWidth)) +
              2;
    while (f.pointSizeF() > 6.5 && QFontMetrics(f).horizontalAdvance(text) + pad > w->width())
        f.setPointSizeF(f.pointSizeF() - 0.5);
    w->setFont(f);
}

}  // namespace

// The device list is refreshed just before it drops down, so it shows the current ids and their
// select state.
void DeviceBox::showPopup() {
    if (beforePopup) beforePopup();
    QComboBox::showPopup();
}

// ---------------------------------------------------------------------------------------------
// Creation and layout
// ---------------------------------------------------------------------------------------------

ControlPanel::ControlPanel(QWidget* parent, ViewHost& host) : QWidget(parent), host_(host) {
    // The order matters. ReadKeys needs the controls made by Build. FillSections takes the section
    // ReadKeys put in the box as the one to keep. Redo and LayOut then need the filled controls.
    Build();
    ReadKeys();
    FillSections();
    linkTimer_.setInterval(250);
    // While running, the link state is polled every 250 ms. stopTimer_ polls at the same rate
    // during a stop until the scenario thread has ended.
    connect(&linkTimer_, &QTimer::timeout, this, [this] { Poll(); });
    stopTimer_.setInterval(250);
    connect(&stopTimer_, &QTimer::timeout, this, [this] { StopTick(); });
    Redo();
    LayOut();
}

ControlPanel::~ControlPanel() {
    // The scenario thread reaches the window only through the bridge, which the frame has closed by
    // now (its calls return at once); ask it to end and join it.
    scenario_.store(SCN_STOP);
    Wake();
    if (scenarioThread_.joinable()) {
        ScrRequestAbort();
        scenarioThread_.join();
    }
}

void ControlPanel::Build() {
    QFont font = QApplication::font();
    // All strip controls inherit this 9-point font, which FitCaption shrinks from per control.
    font.setPointSize(9);
    setFont(font);
    auto button = [this](const QString& text, const QString& tip) {
        auto* b = new QPushButton(text, this);
        b->setToolTip(tip);
        b->setAutoDefault(false);
        return b;
    };
    auto small = [this](int icon, const QString& text, const QString& tip) {
        auto* b = new QToolButton(this);
        b->setText(text);
        b->setIcon(PanelIcon(icon));
        b->setIconSize(QSize(16, 16));
        b->setToolTip(tip);
        b->setAutoRaise(false);
        return b;
    };
    auto edit = [this] {
        auto* e = new QLineEdit(this);
        e->setFont(GuiFixedFont());
        return e;
    };
    iniButton = button(tr("動作条件"), tr(".ini ファイル選択"));
    iniEdit = edit();
    endButton = small(306, tr("__"), tr("トレース最下行表示"));
    msgButton = button(tr("メッセージ"), tr(".sml ファイル選択"));
    msgEdit = edit();
    reloadMsgButton = small(305, tr("○"), tr(".sml ファイル再読込"));
    seqButton = button(tr("シーケンス"), tr(".ssl ファイル選択"));
    seqEdit = edit();
    reloadSeqButton = small(305, tr("○"), tr(".ssl ファイル再読込"));
    sectionLabel = new QLabel(QStringLiteral("Section"), this);
    sectionBox = new QComboBox(this);
    sectionBox->setToolTip(tr("実行セクション選択"));
    deviceLabel = new QLabel(QStringLiteral("DeviceID"), this);
    deviceBox = new DeviceBox(this);
    deviceBox->setEditable(true);
    deviceBox->setInsertPolicy(QComboBox::NoInsert);
    deviceBox->setToolTip(tr("送信デバイスＩＤ指定"));
    deviceBox->setFont(GuiFixedFont());
    programBox = new QComboBox(this);
    programBox->setToolTip(tr("実行スクリプト選択"));
    linkLabel = new QLabel(QStringLiteral("Not connect"), this);
    linkLabel->setAlignment(Qt::AlignCenter);
    linkLabel->setFrameShape(QFrame::Panel);
    linkLabel->setFrameShadow(QFrame::Sunken);
    linkLabel->setAutoFillBackground(true);
    startButton = button(tr("Start"), tr("シミュレーション開始/終了"));
    connectButton = button(tr("Connect"), tr("TCP/IP 接続/切断"));
    selectButton = button(tr("Select"), tr("HSMS Select"));
    deselectButton = button(tr("Deselect"), tr("HSMS Deselect"));
    scenarioGroup = new QGroupBox(this);
    scenarioLabel = new QLabel(tr("シナリオ"), this);
    runButton = small(302, tr("＞"), tr("スクリプト開始"));
    stopButton = small(301, tr("□"), tr("スクリプト終了"));
    pauseButton = small(303, tr("||"), tr("スクリプト一時停止"));
    stepButton = small(304, tr(">|"), tr("スクリプト１行実行"));
    // Kept below the scenario buttons, which lie inside its area.
    scenarioGroup->lower();

    // The four views.
    rows = new QSplitter(Qt::Vertical, this);
    upper = new QSplitter(Qt::Horizontal, rows);
    lower = new QSplitter(Qt::Horizontal, rows);
    trace = new TraceView(upper);
    tree = new MsgView(upper, host_);
    sequence = new SeqView(lower);
    data = new DataView(lower);
    // Views cannot collapse to nothing. Together with the least size, every view stays visible
    // when a splitter is dragged.
    for (QSplitter* s : {rows, upper, lower}) s->setChildrenCollapsible(false);
    for (QWidget* w : std::initializer_list<QWidget*>{trace, tree, sequence, data})
        w->setMinimumSize(10, GuiScaleY(kViewMinHeight));
    // The least height is the strip, two rows of views, the splitter handle and the top and bottom
    // margins.
    setMinimumHeight(GuiScaleY(kStripHeight) + 2 * GuiScaleY(kViewMinHeight) + rows->handleWidth() +
                     2 * GuiScaleX(kMargin));
    rows->setStretchFactor(0, 1);  // the upper row takes the whole height change
    rows->setStretchFactor(1, 0);
    for (QSplitter* s : {upper, lower}) {  // each column half of a width change
        s->setStretchFactor(0, 1);
        s->setStretchFactor(1, 1);
    }

    // Tab order along the strip, Start first among the buttons that run things.
    startButton->setFocus();

    ConnectControls();
}

void ControlPanel::ConnectControls() {
    // The indices 0, 1 and 2 pick the ini, message and sequence fields in ChooseFile.
    connect(iniButton, &QPushButton::clicked, this, [this] { ChooseFile(0); });
    connect(msgButton, &QPushButton::clicked, this, [this] { ChooseFile(1); });
    connect(seqButton, &QPushButton::clicked, this, [this] { ChooseFile(2); });
    connect(iniEdit, &QLineEdit::editingFinished, this, [this] { IniEdited(); });
    connect(endButton, &QToolButton::clicked, this, [this] { trace->ScrollToEnd(); });
    connect(reloadMsgButton, &QToolButton::clicked, this, [this] { ReloadMessages(); });
    connect(reloadSeqButton, &QToolButton::clicked, this, [this] { ReloadScenario(); });
    connect(startButton, &QPushButton::clicked, this, [this] { StartStop(); });
    connect(connectButton, &QPushButton::clicked, this, [this] { ConnectOrSeparate(); });
    connect(selectButton, &QPushButton::clicked, this, [this] { Select(); });
    connect(deselectButton, &QPushButton::clicked, this, [this] { Deselect(); });
    connect(runButton, &QToolButton::clicked, this, [this] { ScenarioButton(SCN_RUN); });
    connect(stepButton, &QToolButton::clicked, this, [this] { ScenarioButton(SCN_STEP); });
    connect(pauseButton, &QToolButton::clicked, this, [this] { ScenarioButton(SCN_PAUSE); });
    connect(stopButton, &QToolButton::clicked, this, [this] { ScenarioStopButton(); });
    // activated fires only on the user's choice, not when FillPrograms or RefreshDevices set the
    // index in code.
    connect(programBox, &QComboBox::activated, this, [this](int) { ChooseProgram(); });
    connect(deviceBox, &QComboBox::activated, this, [this](int) { ApplyDevice(); });
    deviceBox->beforePopup = [this] { RefreshDevices(); };
}

void ControlPanel::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    LayOut();
}

// Laying out again on show lets LayOut apply the saved splitter sizes, which it does only once the
// panel is visible.
void ControlPanel::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    LayOut();
}

void ControlPanel::LayOut() {
    // shift is how much wider the panel is than the design width. Controls right of kPathRight
    // move by it, and the path edits grow by it.
    const int shift = width() - Dx(kDesignWidth);
    auto place = [&](QWidget* w, int x, int y, int cx, int cy) {
        const bool right = x > kPathRight;
        w->setGeometry(Dx(x) + (right ? shift : 0), Dy(y), Dx(cx), Dy(cy));
    };
    auto path = [&](QWidget* w, int y) {
        // The path edits are Dx(226) plus shift wide, never less than Dx(20), so a narrow window
        // keeps them usable.
        w->setGeometry(Dx(51), Dy(y), std::max(Dx(20), Dx(226) + shift), Dy(14));
    };
    place(iniButton, 3, 3, 45, 14);
    path(iniEdit, 3);
    place(endButton, 281, 3, 14, 14);
    place(msgButton, 3, 19, 45, 14);
    path(msgEdit, 19);
    place(reloadMsgButton, 281, 19, 14, 14);
    place(seqButton, 3, 35, 45, 14);
    path(seqEdit, 35);
    place(reloadSeqButton, 281, 35, 14, 14);
    place(sectionLabel, 302, 6, 37, 8);
    place(sectionBox, 341, 3, 93, 14);
    place(deviceLabel, 302, 22, 38, 8);
    place(deviceBox, 341, 19, 93, 14);
    place(programBox, 299, 35, 135, 14);
    place(linkLabel, 438, 3, 77, 14);
    place(startButton, 517, 3, 37, 14);
    place(connectButton, 438, 18, 37, 14);
    place(selectButton, 477, 18, 37, 14);
    place(deselectButton, 517, 18, 37, 14);
    place(scenarioGroup, 437, 29, 116, 22);
    place(scenarioLabel, 444, 38, 33, 8);
    place(runButton, 481, 35, 14, 14);
    place(stopButton, 499, 35, 14, 14);
    place(pauseButton, 517, 35, 14, 14);
    place(stepButton, 535, 35, 14, 14);
    FitCaptions();
    // The splitter fills everything below the strip, with the margin on the left, right and
    // bottom.
    const int top = GuiScaleY(kStripHeight), m = GuiScaleX(kMargin);
    rows->setGeometry(m, top, std::max(0, width() - 2 * m), std::max(0, height() - top - m));
    if (!splitApplied_ && isVisible() && rows->height() > 40 && rows->width() > 40) {
        // The saved sizes, once the splitter has the size it is shown with (the panel's least size
        // before the window is shown would give the views the wrong shares).
        splitApplied_ = true;
        // The second pane of each splitter gets the rest, at least 10 pixels.
        rows->setSizes({split_[0], std::max(10, rows->height() - split_[0])});
        upper->setSizes({split_[1], std::max(10, rows->width() - split_[1])});
        lower->setSizes({split_[2], std::max(10, rows->width() - split_[2])});
    }
}

// Runs after every layout and every state change, since both widths and captions can change.
void ControlPanel::FitCaptions() {
    for (QPushButton* b :
         {iniButton, msgButton, seqButton, startButton, connectButton, selectButton, deselectButton})
        FitCaption(b, b->text());
    for (QLabel* l : {sectionLabel, deviceLabel, linkLabel, scenarioLabel}) FitCaption(l, l->text());
}

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------

void ControlPanel::ReadKeys() {
    const ProfileFile& p = App().profile;
    // The saved ini path is kept only if it still names an existing file.
    std::string ini = ProfileGetString(p, "MainView", "PathIni", "");
    if (!IsFile(ini)) ini.clear();
    const std::string iniDir = StrDirName(ini);
    // Message and sequence paths are checked against the ini file's directory when relative, but
    // kept as written. A path that names no file is dropped.
    auto checked = [&](const char* key) {
        const std::string v = ProfileGetString(p, "MainView", key, "");
        const std::string full = StrIsAbsolute(v) || iniDir.empty() ? v : StrJoinPath(iniDir, v);
        return IsFile(full) ? v : std::string();
    };
    iniEdit->setText(GuiText(ini));
    lastIni_ = iniEdit->text();
    msgEdit->setText(GuiText(checked("PathMsg")));
    seqEdit->setText(GuiText(checked("PathSeq")));
    const std::string sect = ProfileGetString(p, "MainView", "IniSect", "");
    // The saved section is put in as the only item, so that FillSections reads it as the one to
    // select again.
    sectionBox->addItem(GuiText(sect));  // replaced by the file's sections below
    deviceText_ = ProfileGetString(p, "MainView", "IniDId", "");
    // Only the part before " *" goes into the box; deviceText_ keeps the whole text for saving.
    const std::size_t star = deviceText_.find(" *");
    const std::string dev = star == std::string::npos ? deviceText_ : deviceText_.substr(0, star);
    deviceBox->addItem(GuiText(dev));
    deviceBox->setCurrentIndex(0);
    const std::string func = ProfileGetString(p, "MainView", "SeqFunc", "");
    programBox->addItem(GuiText(func));
    programBox->setCurrentIndex(0);
    // With saving on, the stored splitter sizes are used as they are (at least 10 pixels).
    // Otherwise defaults of 226 and 400 are scaled to the screen.
    if (host_.Settings().save) {
        split_[0] = std::max(10, ProfileGetInt(p, "MainView", "SplitH", 226));
        split_[1] = std::max(10, ProfileGetInt(p, "MainView", "SplitWU", 400));
        split_[2] = std::max(10, ProfileGetInt(p, "MainView", "SplitWL", 400));
    } else {
        split_[0] = GuiScaleY(226);
        split_[1] = split_[2] = GuiScaleX(400);
    }
}

void ControlPanel::SaveKeys() {
    ProfileFile& p = App().profile;
    ProfilePut(p, "MainView", "PathIni", Trimmed(iniEdit->text()));
    ProfilePut(p, "MainView", "PathMsg", Trimmed(msgEdit->text()));
    ProfilePut(p, "MainView", "PathSeq", Trimmed(seqEdit->text()));
    ProfilePut(p, "MainView", "IniSect", Trimmed(sectionBox->currentText()));
    // deviceText_ is stored whole, and ReadKeys cuts it at " *".
    ProfilePut(p, "MainView", "IniDId", deviceText_);
    ProfilePut(p, "MainView", "SeqFunc", Trimmed(programBox->currentText()));
    if (host_.Settings().save) SaveSplitter();
}

void ControlPanel::SaveSplitter() {
    ProfileFile& p = App().profile;
    // The first pane of each splitter is saved; value(0) gives 0 for a splitter with no panes.
    ProfilePutInt(p, "MainView", "SplitH", rows->sizes().value(0));
    ProfilePutInt(p, "MainView", "SplitWU", upper->sizes().value(0));
    ProfilePutInt(p, "MainView", "SplitWL", lower->sizes().value(0));
}

// ---------------------------------------------------------------------------------------------
// Files and sections
// ---------------------------------------------------------------------------------------------

void ControlPanel::FillSections() {
    // The current choice is read before the clear, so it can be selected again among the new
    // sections.
    const std::string want = Trimmed(sectionBox->currentText());
    sectionBox->clear();
    // Item 0 stays empty, meaning no section is chosen.
    sectionBox->addItem(QString());
    IniReader r;
    if (IniOpen(r, GuiBytes(iniEdit->text().trimmed()), "") == 0) {
        std::string s, k, v, last;
        int n = 0;
        while (n < SIM_SECTIONS && IniNext(r, s, k, v) == 0) {
            // IniNext returns one key at a time, so a section name is added only when it differs
            // from the one before. At most SIM_SECTIONS names are read.
            if (s == last) continue;
            last = s;
            sectionBox->addItem(GuiText(StrCut(s, SIM_NAMESZ - 1)));
            ++n;
        }
        IniClose(r);
    }
    int found = -1;
    // The comparison ignores case, and the loop does not stop, so the last equal name wins.
    // Without a match the empty item is chosen.
    for (int i = 1; i < sectionBox->count() && !want.empty(); ++i)
        if (sectionBox->itemText(i).compare(GuiText(want), Qt::CaseInsensitive) == 0) found = i;
    sectionBox->setCurrentIndex(found > 0 ? found : 0);
}

void ControlPanel::ChooseFile(int which) {
    static const char* const filters[3] = {
        QT_TRANSLATE_NOOP("ControlPanel", "動作条件ファイル (*.ini)"),
        QT_TRANSLATE_NOOP("ControlPanel", "SECS メッセージ定義ファイル (*.sml *.csv)"),
        QT_TRANSLATE_NOOP("ControlPanel", "シーケンス定義ファイル (*.ssl)")};
    static const char* const titles[3] = {
        QT_TRANSLATE_NOOP("ControlPanel", "動作条件ファイルの選択"),
        QT_TRANSLATE_NOOP("ControlPanel", "SECS メッセージ定義ファイルの選択"),
        QT_TRANSLATE_NOOP("ControlPanel", "シーケンス定義ファイルの選択")};
    static const char* const suffixes[3] = {"ini", "sml", "ssl"};
    QLineEdit* field = which == 0 ? iniEdit : which == 1 ? msgEdit : seqEdit;
    const std::string ini = Trimmed(iniEdit->text());
    const std::string iniDir = StrDirName(ini);
    std::string current = Trimmed(field->text());
    // A relative message or sequence path is taken from the ini file's directory, matching how
    // ReadKeys checks it.
    if (which != 0 && !current.empty() && !StrIsAbsolute(current) && !iniDir.empty())
        current = StrJoinPath(iniDir, current);
    std::string dir = StrDirName(current);
    // The dialog opens in the field's own directory, else in the ini file's directory, else in the
    // current one.
    if (dir.empty() || !std::filesystem::is_directory(dir)) dir = iniDir;
    if (dir.empty()) dir = ".";
    QFileDialog dialog(this, tr(titles[which]), GuiText(dir), tr(filters[which]));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setDefaultSuffix(QString::fromLatin1(suffixes[which]));
    if (!current.empty()) dialog.selectFile(GuiText(StrBaseName(current)));
    if (GuiExec(&dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    // The chosen file is stored as an absolute path. Only a new ini file refills the sections.
    field->setText(QFileInfo(dialog.selectedFiles().first()).absoluteFilePath());
    if (which == 0) {
        lastIni_ = field->text();
        FillSections();
    }
}

void ControlPanel::IniEdited() {
    const QString now = iniEdit->text().trimmed();
    // Compared after trimming, so editing that changes only white space does not reread the
    // sections.
    if (now == lastIni_.trimmed()) return;
    // An empty path is accepted and leaves only the empty section; a path that names no file is
    // not.
    if (!now.isEmpty() && !IsFile(GuiBytes(now))) {
        // Said, then put back: the sections shown belong to the file before.
        iniEdit->setText(lastIni_);
        Error(tr("ファイルが見つかりません: %1\n\n前のファイルに戻しました: %2")
                  .arg(now, lastIni_.trimmed().isEmpty() ? tr("(なし)") : lastIni_.trimmed()));
        return;
    }
    lastIni_ = iniEdit->text();
    FillSections();
}

// ---------------------------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------------------------

namespace {
// Wait cursor for the life of a scope.
struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};
}  // namespace

void ControlPanel::Error(const QString& text) {
    GuiBox(this, BoxIcon::Warning, QStringLiteral("Error"), text);
}

void ControlPanel::StartStop() {
    const int run = App().runState.load();
    // Start stops a running simulation. In RUN_STOPPING the click is ignored until FinishStop has
    // made the state idle.
    if (run == RUN_RUNNING) {
        StopSimulation();
        return;
    }
    if (run != RUN_IDLE) return;

    WaitCursor wait;
    std::string section = Trimmed(sectionBox->currentText());
    const std::string ini = Trimmed(iniEdit->text());
    std::string msg = Trimmed(msgEdit->text());
    const std::string seq = Trimmed(seqEdit->text());
    if (ini.empty()) {
        Error(tr("シミュレーション開始処理でエラーが発生しました") +
              tr("\n\n    SECS 通信条件設定ファイル (.ini) が指定されていません"));
        return;
    }
    // Saved because the start may change both fields (a section picked by side, definitions taken
    // from the ini file). A failed start and a later stop put them back.
    savedSection_ = sectionBox->currentIndex();
    savedMsgPath_ = msgEdit->text();

    // With no section chosen, the one named HOST or EQUIP (by the settings' side) is chosen when
    // the file has it. Otherwise the section stays empty.
    if (section.empty()) {
        const QString want = host_.Settings().host ? QStringLiteral("HOST") : QStringLiteral("EQUIP");
        for (int i = 1; i < sectionBox->count(); ++i) {
            if (sectionBox->itemText(i).compare(want, Qt::CaseInsensitive) != 0) continue;
            sectionBox->setCurrentIndex(i);
            section = GuiBytes(want);
            break;
        }
    }
    // With no definition file given, the one named by the ini section is shown in the field and
    // used.
    if (msg.empty()) msg = DefinitionsOf(ini, section);

    const int options = GuiOptionWord(host_.Settings()) | (host_.Settings().lengthBytes << SIM_OPT_LB_SHIFT);
    int step = 0;
    // step receives the stage the start reached; a negative rc is reported with that stage, its
    // error text and the detail.
    const int rc = ZQSProc(options, &step, ini.c_str(), msg.c_str(), seq.c_str(), section.c_str(), 0,
                           &App().info, BridgeDisplay, nullptr, BridgeReceive);
    if (rc < 0) {
        QString text = tr("\n\n    シミュレーション開始処理でエラーが発生しました") +
                       QString::asprintf(" (%d)", step) + tr(GuiStartStepText(step));
        const char* detail = CommErrorText(rc, App().english);
        text += QString::asprintf("\n\n    [%d] ", rc) + Qs(detail ? detail : "");
        const std::string culprit = SimStartDetail();  // the file, section or key at fault
        if (!culprit.empty()) text += Qs("\n\n    ") + Qs(culprit.c_str());
        Error(text);
        msgEdit->setText(savedMsgPath_);
        sectionBox->setCurrentIndex(savedSection_);
        return;
    }

    const ZQSSInfo& info = App().info;
    // After a successful start, the views are filled from the info the start produced, before the
    // state becomes RUN_RUNNING.
    mode_ = info.mode;
    tree->Rebuild();
    sequence->Fill();
    data->StartRefresh();
    BridgePost(BRIDGE_STATUS_SET, std::string(info.type) + '\t' + info.conn);
    FillPrograms();
    App().runState.store(RUN_RUNNING);
    link_ = SimLinkStatus();
    Redo();
    linkTimer_.start();
    // The device ids are read again from the ini file at the next refresh, since the file or
    // section may have changed.
    devices_.clear();
    devicesRead_ = false;
    ApplyDevice();
    host_.SimulationStarted();
}

std::string ControlPanel::DefinitionsOf(const std::string& ini, const std::string& section) {
    // The definitions named by the file; shown relative to the file's directory when below it
    // (relative names are taken from there by the start, so the field means what it shows).
    std::string msg, dir;
    // A lookup failure or an empty name gives an empty path and leaves the field as it is.
    if (SimConfigDefinitions(ini.c_str(), section.c_str(), msg, dir) != 0 || msg.empty()) return {};
    if (!dir.empty() && dir.back() != '/') dir += '/';
    // The prefix test ignores case. Example: dir "/cfg" becomes "/cfg/", and "/Cfg/x.sml" is shown
    // as "x.sml".
    std::string lowMsg = msg, lowDir = dir;
    StrSlashes(lowMsg);
    for (char& c : lowMsg) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : lowDir) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (!dir.empty() && lowMsg.rfind(lowDir, 0) == 0) msg = msg.substr(dir.size());
    msgEdit->setText(GuiText(msg));
    return msg;
}

void ControlPanel::StopSimulation() {
    if (App().runState.load() != RUN_RUNNING) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Each stop pushes a wait cursor; the count lets FinishStop pop exactly as many.
    ++restoreCursors_;
    linkTimer_.stop();
    data->StopRefresh();
    // RUN_STOPPING keeps StartStop and the scenario buttons from acting until FinishStop.
    App().runState.store(RUN_STOPPING);
    const int s = scenario_.load();
    // With a scenario active the stop waits: stopTimer_ calls StopTick until the thread has set
    // the scenario idle. Without one the stop finishes at once.
    if (s != SCN_IDLE || ScenarioThreadRunning()) {
        scenario_.store(SCN_STOP);  // before the abort (see ScenarioStopButton)
        if (s == SCN_RUN || s == SCN_STEP) ScrRequestAbort();
        Wake();
        Redo();
        stopTimer_.start();
    } else {
        FinishStop();
    }
    msgEdit->setText(savedMsgPath_);
    if (savedSection_ >= 0 && savedSection_ < sectionBox->count()) sectionBox->setCurrentIndex(savedSection_);
    host_.StateChanged();
}

void ControlPanel::StopTick() {
    if (scenario_.load() != SCN_IDLE) return;
    stopTimer_.stop();
    FinishStop();
}

void ControlPanel::FinishStop() {
    SimStop(0, &App().info);
    BridgePost(BRIDGE_STATUS_CLEAR);
    link_ = LINK_NONE;
    App().runState.store(RUN_IDLE);
    Redo();
    host_.StateChanged();
    while (restoreCursors_ > 0) {
        QApplication::restoreOverrideCursor();
        --restoreCursors_;
    }
}

void ControlPanel::Poll() {
    // Read every 250 ms while running. Redo follows each read, so the link label and buttons show
    // it.
    const int now = SimLinkStatus();
    if (now != link_) link_ = now;
    Redo();
}

// ---------------------------------------------------------------------------------------------
// Connection buttons
// ---------------------------------------------------------------------------------------------

void ControlPanel::ConnectOrSeparate() {
    // The chosen id is applied first so the call goes to it. dev only fills the error texts, and
    // no choice (-1) shows as 0.
    RefreshDevices();
    ApplyDevice();
    const int dev = std::max(0, ChosenDevice());
    // A link state of 0 means there is no connection to separate, so the button connects instead.
    if (link_ == 0) {
        const int rc = SimConnect();
        if (rc == 0) return;
        if (rc == -961)
            Error(GuiFormat(tr("Connect できませんでした (%d)"), rc));
        else
            Error(GuiFormat(tr("Connect 処理でエラーが発生しました (%d)"), rc));
        return;
    }
    const int rc = SimSeparate();
    if (rc >= 0) return;
    switch (rc) {
        case -19:
            Error(GuiFormat(tr("指定 DeviceID (0x%04x) は処理対象ではありません (%d)"), dev, rc));
            break;
        case -42:
            Error(GuiFormat(tr("指定メッセージを送信するタイミングではありません (%d)"), rc));
            break;
        case -8:
            Error(GuiFormat(tr("指定 SessionID (0x%04x) は Select されていません (%d)"), dev, rc));
            break;
        default:
            Error(GuiFormat(tr("Separate 処理でエラーが発生しました (%d)"), rc));
            break;
    }
}

void ControlPanel::Select() {
    RefreshDevices();
    ApplyDevice();
    const int dev = std::max(0, ChosenDevice());
    const int rc = SimSelect();
    if (rc >= 0) return;
    if (rc == -19)
        Error(GuiFormat(tr("指定 DeviceID (0x%04x) は処理対象ではありません (%d)"), dev, rc));
    else if (rc == -42)
        Error(GuiFormat(tr("指定 SessionID (0x%04x) は既に Select されています (%d)"), dev, rc));
    else
        Error(GuiFormat(tr("Select 処理でエラーが発生しました (%d)"), rc));
}

void ControlPanel::Deselect() {
    RefreshDevices();
    ApplyDevice();
    const int dev = std::max(0, ChosenDevice());
    const int rc = SimDeselect();
    if (rc >= 0) return;
    if (rc == -19)
        Error(GuiFormat(tr("指定 DeviceID (0x%04x) は処理対象ではありません (%d)"), dev, rc));
    else if (rc == -42)
        Error(GuiFormat(tr("指定メッセージを送信するタイミングではありません (%d)"), rc));
    else if (rc == -8)
        Error(GuiFormat(tr("指定 DeviceID (0x%04x) は Select されていません (%d)"), dev, rc));
    else
        Error(GuiFormat(tr("Deselect 処理でエラーが発生しました (%d)"), rc));
}

// ---------------------------------------------------------------------------------------------
// Device-id list
// ---------------------------------------------------------------------------------------------

int ControlPanel::ChosenDevice() const {
    // Entries may carry a suffix after a blank; only the id before it counts, so "12 *" gives 12.
    // An empty text or an unreadable id gives -1.
    std::string t = Trimmed(deviceBox->currentText());
    const std::size_t blank = t.find(' ');
    if (blank != std::string::npos) t.resize(blank);
    if (t.empty()) return -1;
    return int(TextToLong(t, -1));
}

void ControlPanel::ApplyDevice() {
    SimSetDeviceId(ChosenDevice());
}

void ControlPanel::RefreshDevices() {
    // Outside a simulation the box keeps what it shows.
    if (App().runState.load() == RUN_IDLE) return;
    // The id list is read from the ini file once per start. Each refresh rebuilds the entries, so
    // their select state is current.
    if (!devicesRead_) {
        devicesRead_ = true;
        devices_.clear();
        std::string section = Trimmed(sectionBox->currentText());
        if (section.empty()) section = host_.Settings().host ? "HOST" : "EQUIP";
        SimConfigDevices(Trimmed(iniEdit->text()).c_str(), section.c_str(), devices_);
    }
    const int chosen = ChosenDevice();
    const int position = deviceBox->currentIndex();
    deviceBox->clear();
    deviceBox->addItem(QString());
    int found = -1;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        const int id = devices_[i];
        deviceBox->addItem(GuiText(GuiDeviceEntry(id, SimDeviceStatus(id) == LINK_SELECTED)));
        // Ids are compared on their low 16 bits, so a typed 65537 selects id 1. found is i + 1
        // because item 0 is the empty entry.
        if (chosen >= 0 && std::uint16_t(id) == std::uint16_t(chosen)) found = int(i) + 1;
    }
    // When nothing valid is chosen, the earlier position is kept if it is still in range;
    // otherwise the empty entry is chosen.
    if (found < 0 && chosen < 0 && position >= 0 && position < deviceBox->count()) found = position;
    if (found >= 0) {
        deviceBox->setCurrentIndex(found);
        deviceText_ = Trimmed(deviceBox->currentText());
    } else {
        deviceBox->setCurrentIndex(0);
        deviceText_.clear();
    }
}

// ---------------------------------------------------------------------------------------------
// Programs and reloads
// ---------------------------------------------------------------------------------------------

void ControlPanel::FillPrograms() {
    const QString want = programBox->currentText();
    programBox->clear();
    const ZQSSInfo& info = App().info;
    for (int i = 0; i < info.progCount && std::size_t(i) < info.programs.size(); ++i)
        programBox->addItem(GuiText(info.programs[std::size_t(i)].data()));
    // The earlier program is kept by its text, else the first one is taken.
    const int at = programBox->findText(want);
    programBox->setCurrentIndex(at >= 0 ? at : 0);
    if (programBox->count() > 0) ChooseProgram();
}

void ControlPanel::ChooseProgram() {
    // Only while running and with no scenario thread. The start only finds the program's first
    // statement: it is aborted at once and that statement is marked.
    if (App().runState.load() != RUN_RUNNING || ScenarioThreadRunning()) return;
    const std::string name = Trimmed(programBox->currentText());
    if (name.empty()) return;
    const int rc = ScrStart(0, &App().info, name.c_str());
    if (rc < 0) {
        Error(GuiFormat(tr("関数の先頭位置取得処理でエラーが発生しました (%d)"), rc));
        return;
    }
    ScrAbort();
    sequence->Mark(1);
}

void ControlPanel::ReloadMessages() {
    if (App().runState.load() != RUN_RUNNING) return;
    const int rc = SimReloadMessages(Trimmed(msgEdit->text()).c_str(), &App().info);
    if (rc < 0)
        Error(GuiFormat(tr("SECS メッセージ定義ファイルの再読込処理でエラーが発生しました (%d)"), rc));
    // The tree is rebuilt even after a failed reload, so it shows whatever definitions are now
    // held.
    tree->Rebuild();
}

void ControlPanel::ReloadScenario() {
    // Refused while a scenario thread runs, since the thread steps through the loaded scenario.
    if (App().runState.load() != RUN_RUNNING || ScenarioThreadRunning()) return;
    const int rc = SimReloadScenario(Trimmed(seqEdit->text()).c_str(), &App().info);
    if (rc < 0) Error(GuiFormat(tr("シーケンス定義ファイルの再読込処理でエラーが発生しました (%d)"), rc));
    sequence->Fill();
    FillPrograms();
    Redo();
}

// ---------------------------------------------------------------------------------------------
// Scenario thread
// ---------------------------------------------------------------------------------------------

bool ControlPanel::ScenarioThreadRunning() const {
    return scenarioActive_.load();
}

void ControlPanel::Wake() {
    { std::lock_guard<std::mutex> lk(waitMutex_); }
    waitCv_.notify_all();
}

void ControlPanel::ScenarioButton(int newState) {
    if (App().runState.load() != RUN_RUNNING) return;
    const int was = scenario_.exchange(newState);
    Wake();
    // A thread is started only from idle and not by pause. A finished thread is joined first,
    // since assigning to a joinable std::thread ends the program.
    if (was == SCN_IDLE && newState != SCN_PAUSE && !ScenarioThreadRunning()) {
        if (scenarioThread_.joinable()) scenarioThread_.join();  // the last one has ended
        // Set before the thread starts, so a second click or ChooseProgram sees it as running at
        // once.
        scenarioActive_.store(true);
        scenarioThread_ =
            std::thread(&ControlPanel::ScenarioThread, this, Trimmed(programBox->currentText()), newState);
    }
    Redo();
}

void ControlPanel::ScenarioStopButton() {
    // The stop is stored before the abort is asked for, so that the scenario thread, woken by the
    // abort, sees that it was stopped (and clears the mark of the next statement).
    const int s = scenario_.exchange(SCN_STOP);
    if (s == SCN_RUN || s == SCN_STEP) ScrRequestAbort();
    Wake();
    Redo();
}

// Runs on its own thread. Every window call goes through BridgeCall, and the shared state is the
// atomic scenario_ plus the condition variable.
void ControlPanel::ScenarioThread(std::string program, int firstState) {
    scenarioError_.clear();
    int rc = ScrStart(firstState == SCN_STEP ? SCR_START_STEP : 0, &App().info, program.c_str());
    if (rc < 0) {
        scenarioError_ = GuiBytes(GuiFormat(tr("シーケンスの開始処理でエラーが発生しました (%d)"), rc));
    } else {
        // A start result of 1 leaves the scenario paused before its first step.
        if (rc == 1) scenario_.store(SCN_PAUSE);
        BridgeCall([this] { sequence->Mark(1); });
        while (scenario_.load() != SCN_STOP) {
            const int s = scenario_.load();
            if (s == SCN_RUN || s == SCN_STEP) {
                const int r = ScrStep(s == SCN_STEP ? SCR_STEP_SINGLE : 0, &App().info);
                if (r == SCR_STEP_ENDED) break;
                if (r == SCR_STEP_PAUSED) {
                    int expect = s;
                    // Pauses only if the state is still the one this step ran in, so a stop stored
                    // meanwhile is not overwritten.
                    scenario_.compare_exchange_strong(expect, SCN_PAUSE);
                    BridgeCall([this] { sequence->Mark(2); });
                } else {
                    const int now = scenario_.load();
                    // In step or pause the next statement is always marked. In run it is marked
                    // only when the display is not paused and the step was not quiet.
                    if (now == SCN_STEP || now == SCN_PAUSE ||
                        (!scriptDisplayPause.load() && r != SCR_STEP_QUIET))
                        BridgeCall([this] { sequence->Mark(2); });
                }
            } else {
                std::unique_lock<std::mutex> lk(waitMutex_);
                // The 250 ms limit lets the loop check BridgeClosed even when nobody wakes it.
                waitCv_.wait_for(lk, std::chrono::milliseconds(250),
                                 [this] { return scenario_.load() != SCN_PAUSE; });
            }
            if (BridgeClosed()) break;
        }
    }
    ScrAbort();
    // Stopped by the operator or by the stop of the simulation: no statement is next any more.
    const bool aborted = scenario_.load() == SCN_STOP;
    BridgeCall([this, aborted] {
        if (aborted)
            sequence->ClearMark();
        else
            sequence->Mark(0);
    });
    // If the window can no longer be reached, the state is set idle here, so that StopTick or the
    // destructor does not wait forever.
    if (!BridgeCall([this] { ScenarioEnded(); })) scenario_.store(SCN_IDLE);
    // Cleared last, after everything the thread touches, so ScenarioButton can join it safely.
    scenarioActive_.store(false);
}

void ControlPanel::ScenarioEnded() {
    // Runs on the window thread through the bridge. Setting idle here is what StopTick waits for.
    scenario_.store(SCN_IDLE);
    Redo();
    if (!scenarioError_.empty()) {
        const QString text = GuiText(scenarioError_);
        scenarioError_.clear();
        // Shown after the end notice has returned, so that the scenario thread is not held by the box.
        QTimer::singleShot(0, this, [this, text] { Error(text); });
    }
}

// ---------------------------------------------------------------------------------------------
// Enabling
// ---------------------------------------------------------------------------------------------

PanelState ControlPanel::State() const {
    PanelState s;
    s.run = App().runState.load();
    // The link shows as none whenever no simulation runs, whatever the last poll read.
    s.link = s.run == RUN_IDLE ? LINK_NONE : link_;
    s.scenario = scenario_.load();
    s.mode = mode_;
    // Programs count only while running and when the first entry is a real name.
    s.programs = s.run != RUN_IDLE && programBox->count() > 0 && !programBox->itemText(0).isEmpty();
    s.scenarioPath = !seqEdit->text().trimmed().isEmpty();
    return s;
}

void ControlPanel::Redo() {
    Show(State());
}

void ControlPanel::Show(const PanelState& state) {
    // Every enabling, text and colour comes from GuiPanelLook. This method only applies them.
    const PanelLook k = GuiPanelLook(state);
    startButton->setText(QString::fromLatin1(k.startText));
    startButton->setEnabled(k.start);
    for (QWidget* w : std::initializer_list<QWidget*>{iniButton, msgButton, seqButton, sectionBox})
        w->setEnabled(k.files);
    for (QLineEdit* e : {iniEdit, msgEdit, seqEdit}) e->setReadOnly(!k.pathsEditable);
    deviceBox->setEnabled(k.deviceBox);
    endButton->setEnabled(true);
    reloadMsgButton->setEnabled(k.reloadMessages);
    reloadSeqButton->setEnabled(k.reloadScenario);
    linkLabel->setText(QString::fromLatin1(k.linkText));
    QPalette pal = linkLabel->palette();
    // A negative colour index means the application's normal window colour.
    pal.setColor(QPalette::Window, k.linkColor >= 0 ? App().colors[k.linkColor]
                                                    : QApplication::palette().color(QPalette::Window));
    linkLabel->setPalette(pal);
    connectButton->setText(QString::fromLatin1(k.connectText));
    connectButton->setEnabled(k.connect);
    selectButton->setEnabled(k.select);
    deselectButton->setEnabled(k.deselect);
    runButton->setEnabled(k.run);
    stopButton->setEnabled(k.stop);
    pauseButton->setEnabled(k.pause);
    stepButton->setEnabled(k.step);
    programBox->setEnabled(k.programList);
    FitCaptions();  // the start, connect and link texts change with the state
}
