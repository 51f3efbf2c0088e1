// ZQGViews: message tree, sequence view and data view (see ZQGViews.h).
#include "ZQGViews.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QScrollBar>
#include <QTableWidget>
#include <QTextBlock>
#include <QVBoxLayout>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ZQGApp.h"
#include "ZQGBridge.h"
#include "ZQGDialogs.h"
#include "ZQGHost.h"
#include "ZQGItems.h"
#include "ZQGTrace.h"
#include "ZQSAppSScr.h"
#include "ZQWString.h"

namespace {

bool RunningNow() {
    // The run state is read with an atomic load; every operator action of these views is gated on
    // it.
    return App().runState.load() == RUN_RUNNING;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Message tree
// ---------------------------------------------------------------------------------------------

MsgView::MsgView(QWidget* parent, ViewHost& host) : QTreeWidget(parent), host_(host) {
    setHeaderHidden(true);
    setFont(GuiFixedFont());
    setContextMenuPolicy(Qt::DefaultContextMenu);
    // Double clicks do not expand nodes because mouseDoubleClickEvent uses them to send or to
    // edit.
    setExpandsOnDoubleClick(false);
}

int MsgView::MessageOf(const QTreeWidgetItem* node) {
    // The node data is (message+1)*MSGVIEW_NODE_MESSAGE, plus row+1 on item nodes. For example,
    // message 2 row 5 is stored as 3*N+6 and decodes to 2 and 5, which holds while row+1 < N. A
    // message node decodes to row -1, and a null node to -1.
    return node ? node->data(0, Qt::UserRole).toInt() / MSGVIEW_NODE_MESSAGE - 1 : -1;
}

int MsgView::RowOf(const QTreeWidgetItem* node) {
    return node ? node->data(0, Qt::UserRole).toInt() % MSGVIEW_NODE_MESSAGE - 1 : -1;
}

QTreeWidgetItem* MsgView::MessageNode(int message) const {
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (MessageOf(topLevelItem(i)) == message) return topLevelItem(i);
    return nullptr;
}

void MsgView::Rebuild() {
    clear();
    const ZQSSInfo& info = App().info;
    // Side 1 is the host and side 2 the equipment; these are the bits tested in mflags.
    const int side = (info.mode & SIM_MODE_EQUIP) ? 2 : 1;
    for (int m = 0; m < info.mssgCount && std::size_t(m) < info.messages.size(); ++m) {
        // Here the side bit only marks the label; CanSend applies the direction check separately.
        const bool sendable = std::size_t(m) < info.mflags.size() && (info.mflags[std::size_t(m)] & side);
        auto* node = new QTreeWidgetItem(this);
        node->setText(0, GuiText(GuiMessageLabel(info.messages[std::size_t(m)].data(), sendable)));
        node->setData(0, Qt::UserRole, (m + 1) * MSGVIEW_NODE_MESSAGE);
        BuildItems(node, m);
    }
}

void MsgView::BuildItems(QTreeWidgetItem* messageNode, int m) {
    const ZQSSInfo& info = App().info;
    if (std::size_t(m) >= info.mfirst.size() || std::size_t(m) >= info.mrows.size()) return;
    const int first = info.mfirst[std::size_t(m)];
    // parents[L] holds the latest node at level L, so a row at level L hangs under the latest row
    // at level L-1, and a level 0 row hangs under the message node.
    QTreeWidgetItem* parents[GUI_TREE_DEPTH + 1] = {};
    for (int k = 0; k < info.mrows[std::size_t(m)]; ++k) {
        if (first + k < 0 || std::size_t(first + k) >= info.items.size()) break;
        const ZQSSItem& r = info.items[std::size_t(first + k)];
        // Skipped rows still advance k, so the row number stored below stays the offset from
        // mfirst, which Edit and the menu use to find the item.
        if (r.fixed || r.level < 0 || r.level > GUI_TREE_DEPTH) continue;
        QTreeWidgetItem* parent = r.level == 0 ? messageNode : parents[r.level - 1];
        // A row whose parent level has no node, such as a level 2 row right after a level 0 row,
        // is dropped.
        if (!parent) continue;
        auto* node = new QTreeWidgetItem(parent);
        node->setText(0, GuiText(GuiItemLabel(r)));
        node->setData(0, Qt::UserRole, (m + 1) * MSGVIEW_NODE_MESSAGE + k + 1);
        node->setExpanded(true);
        parents[r.level] = node;
        // Clearing the deeper levels stops a later deep row from hanging under a stale branch.
        for (int d = r.level + 1; d <= GUI_TREE_DEPTH; ++d) parents[d] = nullptr;
    }
    // Items are expanded, but the message itself starts collapsed.
    messageNode->setExpanded(false);
}

bool MsgView::CanSend(int m) const {
    const ZQSSInfo& info = App().info;
    // Sending needs a running simulation and a selected link; the direction bit is checked only
    // when dirCheck is on.
    if (!RunningNow() || host_.LinkState() != LINK_SELECTED) return false;
    if (m < 0 || m >= info.mssgCount || std::size_t(m) >= info.mflags.size()) return false;
    if (!host_.Settings().dirCheck) return true;
    const int side = (info.mode & SIM_MODE_EQUIP) ? 2 : 1;
    return (info.mflags[std::size_t(m)] & side) != 0;
}

void MsgView::Error(const QString& format, int rc, int devid) {
    // When devid is given it is the format's first argument and rc the second.
    const QString text = devid >= 0 ? GuiFormat(format, devid, rc) : GuiFormat(format, rc);
    GuiBox(this, BoxIcon::Warning, QStringLiteral("Error"), text);
}

void MsgView::contextMenuEvent(QContextMenuEvent* e) {
    if (!RunningNow()) return;
    QTreeWidgetItem* node = itemAt(e->pos());
    if (!node) return;
    setCurrentItem(node);
    const int m = MessageOf(node), row = RowOf(node);
    QMenu menu(this);
    // A message node offers Send and the reset action; an item node offers Edit, enabled only for
    // an editable row.
    if (row < 0) {
        QAction* send = menu.addAction(tr("送信"));
        send->setEnabled(CanSend(m));
        connect(send, &QAction::triggered, this, [this, m] { Send(m); });
        QAction* init = menu.addAction(tr("初期化"));
        connect(init, &QAction::triggered, this, [this, m] { Reset(m); });
    } else {
        const ZQSSInfo& info = App().info;
        QAction* edit = menu.addAction(tr("編集"));
        const std::size_t at = std::size_t(info.mfirst[std::size_t(m)] + row);
        edit->setEnabled(at < info.items.size() && GuiRowEditable(info.items[at]));
        connect(edit, &QAction::triggered, this, [this, node] { Edit(node); });
    }
    menu.exec(e->globalPos());
}

void MsgView::mouseDoubleClickEvent(QMouseEvent* e) {
    // The base handler runs first so that currentItem is the node that was double-clicked.
    QTreeWidget::mouseDoubleClickEvent(e);
    if (!RunningNow()) return;
    QTreeWidgetItem* node = currentItem();
    if (!node) return;
    const int m = MessageOf(node), row = RowOf(node);
    if (row < 0) {
        if (CanSend(m)) Send(m);
        return;
    }
    const ZQSSInfo& info = App().info;
    const std::size_t at = std::size_t(info.mfirst[std::size_t(m)] + row);
    if (at < info.items.size() && GuiRowEditable(info.items[at])) Edit(node);
}

void MsgView::Send(int m) {
    if (!CanSend(m)) return;
    ZQSSInfo& info = App().info;
    // SimBuildItems builds the body into info.mbuf; a negative result is an error code.
    const int len = SimBuildItems(&info, m);
    if (len < 0) {
        Error(tr("SECS Message の構築処理でエラーが発生しました。(%d)"), len);
        return;
    }
    const char* name = info.messages[std::size_t(m)].data();
    const int sf = info.mcodes[std::size_t(m)];
    MessageHeader hd{};
    TcpSendOptions options{};
    bool test = false;
    int body = len;
    int flags = SIM_SEND_AUXLINE;
    int stream = 0, function = 0;
    const bool scenarioActive = host_.ScenarioBusy();
    // Test mode applies only with no scenario busy and an SxFy name that is not stream 9 and not
    // function 0. The header is then prepared, the operator may change the header, options and
    // body length in SendDialog, and the message is sent with SIM_SEND_ONLY.
    if (host_.Settings().test && !scenarioActive && std::sscanf(name, "S%dF%d", &stream, &function) == 2 &&
        stream != 9 && function != 0) {
        const int rc = SimSendMessage(SIM_SEND_AUXLINE | SIM_SEND_PREPARE, sf, &hd, nullptr, info.mbuf.data(),
                                      len, name);
        if (rc < 0) {
            Error(tr("SECS Message の送信ヘッダの取得処理でエラーが発生しました。(%d)"), rc);
            return;
        }
        SendDialog dialog(this, &hd, &options, &body, std::max(0, int(info.mbuf.size()) - 4),
                          (info.mode & SIM_MODE_HSMS) != 0);
        if (GuiExec(&dialog) != QDialog::Accepted) return;
        flags = SIM_SEND_AUXLINE | SIM_SEND_ONLY;
        test = true;
    }
    // The device id serves only the error texts below.
    const int devid = host_.SendDevice();
    const int rc = SimSendMessage(flags, sf, &hd, test ? &options : nullptr, info.mbuf.data(), body, name);
    // A result of 0 or more is success; three codes have their own texts, and any other negative
    // code uses the general text.
    if (rc >= 0) return;
    switch (rc) {
        case -19:
            Error(tr("指定 DeviceID (0x%04x) は処理対象ではありません。(%d)"), rc, devid);
            break;
        case -42:
            Error(tr("指定メッセージを送信するタイミングではありません。(%d)"), rc);
            break;
        case -8:
            Error(tr("指定 SessionID (0x%04x) は Select されていません。(%d)"), rc, devid);
            break;
        default:
            Error(tr("SECS Message 送信処理でエラーが発生しました。(%d)"), rc);
            break;
    }
}

void MsgView::Reset(int m) {
    if (!RunningNow()) return;
    const int rc = SimResetItems(&App().info, m);
    // An error is reported, but the branch is still rebuilt from whatever the tables now hold.
    if (rc < 0) Error(tr("メッセージの初期化処理でエラーが発生しました。(%d)"), rc);
    QTreeWidgetItem* node = MessageNode(m);
    if (!node) return;
    // takeChildren detaches the item nodes and qDeleteAll frees them before the rebuild.
    qDeleteAll(node->takeChildren());
    BuildItems(node, m);
    // Scrolling to the deepest last descendant and then to the message node brings as much of the
    // message into view as fits.
    if (node->childCount() > 0) {
        QTreeWidgetItem* last = node->child(node->childCount() - 1);
        while (last->childCount() > 0) last = last->child(last->childCount() - 1);
        scrollToItem(last);
    }
    scrollToItem(node);
}

void MsgView::Edit(QTreeWidgetItem* node) {
    if (!RunningNow() || !node) return;
    ZQSSInfo& info = App().info;
    const int m = MessageOf(node), row = RowOf(node);
    if (m < 0 || row < 0 || std::size_t(m) >= info.mfirst.size()) return;
    const std::size_t at = std::size_t(info.mfirst[std::size_t(m)] + row);
    if (at >= info.items.size()) return;
    // The dialog gets a copy of the row; list rows send only a count, and other rows send the
    // dialog's bytes.
    const ZQSSItem copy = info.items[at];
    EditDialog dialog(this, copy);
    if (GuiExec(&dialog) != QDialog::Accepted) return;
    const bool list = GuiRowIsList(copy);
    const int rc = list ? SimSetItemValue(&info, m, row, dialog.Count(), nullptr, 0)
                        : SimSetItemValue(&info, m, row, dialog.Count(), dialog.Bytes().data(),
                                          int(dialog.Bytes().size()));
    if (rc < 0) Error(tr("メッセージ項目の変更処理でエラーが発生しました。(%d)"), rc);
    // A list count can change the rows, so the whole message is rebuilt and expanded; other rows
    // only relabel their node from the updated table.
    if (list) {
        QTreeWidgetItem* message = MessageNode(m);
        if (!message) return;
        qDeleteAll(message->takeChildren());
        BuildItems(message, m);
        message->setExpanded(true);
        return;
    }
    const std::size_t now = std::size_t(info.mfirst[std::size_t(m)] + row);
    if (now < info.items.size()) node->setText(0, GuiText(GuiItemLabel(info.items[now])));
}

// Returns the body length copied into r->body, a SIM_REPLY_* code, BRIDGE_ASK_AGAIN, or -905 or
// -907 on failure.
int MsgView::ReplyDecision(ZQSSCBReply* r) {
    ZQSSInfo& info = App().info;
    // The default secondary code is the primary's code plus 1, the next function; rcode >> 8 is
    // the stream.
    r->scode = r->rcode + 1;
    bool chosen = false;
    const int side = (info.mode & SIM_MODE_EQUIP) ? 2 : 1;
    int message = -1;  // the definition chosen in the dialog
    // With no reply name set, the operator chooses one from the candidates in ReplyDialog.
    if (!r->reply[0]) {
        const bool host = side == 1;
        const GuiReplyList list =
            GuiReplyCandidates(info, r->scode, r->rcode >> 8, !host_.Settings().dirCheck, host,
                               (info.mode & SIM_MODE_HSMS) != 0, r->sname);
        ReplyDialog dialog(this, r->rcode, r->rname, list);
        const int result = GuiExec(&dialog);
        if (result == ReplyDialog::REPLY_REJECT) {
            r->header.function = 0;
            StatusFields f;
            f.session = r->header.devid;
            f.source = r->header.srcid;
            f.transaction = r->header.xid;
            StatusDialog status(this, STATUS_REJECT_PRIMARY, f);
            // Cancelling the status dialog returns BRIDGE_ASK_AGAIN; an accepted status goes into
            // the header's function byte.
            if (GuiExec(&status) != QDialog::Accepted) return BRIDGE_ASK_AGAIN;
            r->header.function = std::uint8_t(status.Fields().status);
            return SIM_REPLY_REJECT;
        }
        if (result != QDialog::Accepted) return SIM_REPLY_NONE;
        StrCopyField(r->reply, dialog.Chosen());
        const int row = dialog.ChosenRow();
        if (row >= 0 && std::size_t(row) < list.messages.size()) message = list.messages[std::size_t(row)];
        chosen = true;
    }
    int stream = 0, function = 0;
    // A parsed name sets scode to stream*256+function; for example, "S9F7" returns SIM_REPLY_ABORT
    // - 7, and function 0 returns SIM_REPLY_ABORT.
    if (std::sscanf(r->reply, "S%dF%d", &stream, &function) == 2) {
        r->scode = stream * 256 + function;
        if (stream == 9) return SIM_REPLY_ABORT - function;
        if (function == 0) return SIM_REPLY_ABORT;
    }
    // Built from the definition of this side when several share the name.
    if (message < 0) message = GuiMessageIndex(info, r->reply, side);
    // An unknown name, or a build error of E_NOENT, gives -905; other build errors, a missing body
    // or a body too small give -907.
    if (message < 0) return -905;
    int len = SimBuildItems(&info, message);
    if (len < 0) return len == E_NOENT ? -905 : -907;
    if (!r->body || len > r->bodySize || std::size_t(len) > info.mbuf.size()) return -907;
    std::memcpy(r->body, info.mbuf.data(), std::size_t(len));
    // The header can be changed only in test mode and only when the operator chose the reply in
    // the dialog.
    if (host_.Settings().test && chosen) {
        SendDialog dialog(this, &r->header, &r->xopt, &len, std::max(0, r->bodySize - 4),
                          (info.mode & SIM_MODE_HSMS) != 0);
        if (GuiExec(&dialog) != QDialog::Accepted) return SIM_REPLY_NONE;
    }
    return len;
}

// ---------------------------------------------------------------------------------------------
// Sequence view
// ---------------------------------------------------------------------------------------------

SeqView::SeqView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setUndoRedoEnabled(false);
    setFont(GuiFixedFont());
}

void SeqView::Fill() {
    mark_ = -1;
    const ZQSSInfo& info = App().info;
    std::string text;
    const int lines = info.lineCount ? info.lineCount->load() : 0;
    for (int i = 0; i < lines && info.script && info.lineTable; ++i) {
        const char* line = info.script + info.lineTable[i];
        const char* end = std::strchr(line, '\n');
        char head[16];
        // The "  %4d: " prefix leaves the first column blank for the '>' marker that SetFirst
        // writes.
        std::snprintf(head, sizeof head, "  %4d: ", i + 1);
        text += head;
        text.append(line, end ? std::size_t(end - line) : std::strlen(line));
        text += '\n';
    }
    // The last '\n' is dropped so that the document has no extra empty block after the last line.
    if (!text.empty()) text.pop_back();
    setPlainText(GuiText(text));
}

void SeqView::SetFirst(int line, QChar c) {
    const QTextBlock b = document()->findBlockByNumber(line);
    // Only the block's first character, the prefix's leading blank, is replaced; missing or empty
    // blocks are left alone.
    if (!b.isValid() || b.length() <= 1) return;
    QTextCursor cur(b);
    cur.movePosition(QTextCursor::Right, QTextCursor::KeepAnchor);
    cur.insertText(QString(c));
}

void SeqView::ClearMark() {
    if (mark_ >= 0) SetFirst(mark_, QLatin1Char(' '));
    mark_ = -1;
}

void SeqView::Mark(int how) {
    ClearMark();
    const ZQSSInfo& info = App().info;
    const int line = info.nextLine ? info.nextLine->load() : -1;
    // The marker is set only when the next line exists in the document; otherwise mark_ stays -1.
    if (line >= 0 && line < document()->blockCount() && !toPlainText().isEmpty()) {
        SetFirst(line, QLatin1Char('>'));
        mark_ = line;
    }
    // With how 1 the marked line scrolls to the top, since this view's vertical scroll value
    // counts lines.
    if (how == 1 && mark_ >= 0) verticalScrollBar()->setValue(mark_);
}

void SeqView::focusInEvent(QFocusEvent* e) {
    QPlainTextEdit::focusInEvent(e);
    // Unlike TraceView, every focus clears the selection here.
    GuiClearSelection(this);
}

// ---------------------------------------------------------------------------------------------
// Data view
// ---------------------------------------------------------------------------------------------

std::string GuiCellValue(int column, const std::string& raw, int* kind) {
    std::string t = raw;
    StrTrimLeft(t);
    StrTrimRight(t);
    char buf[64];
    switch (column) {
        case 1:
        case 2: {
            long long v = 0;
            // Column 1 reads decimal and column 2 hex (a 0x prefix is accepted); unreadable input
            // stores 0. For example, column 2 "ff" gives "255" with kind 1.
            if (std::sscanf(t.c_str(), column == 1 ? "%lld" : "%llx", &v) != 1) v = 0;
            *kind = 1;
            std::snprintf(buf, sizeof buf, "%lld", v);
            return buf;
        }
        case 3: {
            double v = 0;
            if (std::sscanf(t.c_str(), "%lf", &v) != 1) v = 0;
            *kind = 2;
            // Seventeen significant digits let the double read back unchanged.
            std::snprintf(buf, sizeof buf, "%.17g", v);
            return buf;
        }
        default:
            *kind = 0;
            // Other columns keep the trimmed text as a string, cut by StrCut to 250.
            return StrCut(t, 250);
    }
}

DataView::DataView(QWidget* parent) : QWidget(parent) {
    for (QLabel*& l : line) {
        l = new QLabel(this);
        l->setFont(GuiFixedFont());
        l->setTextFormat(Qt::PlainText);
        l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);  // it breaks itself to fit
    }
    // These lines show blank fields until the first refresh.
    SetLine(0, QString::asprintf("Variables   !DV=%6s   !SC=%5s   !FC=%5s   !SF=%6s       !CD=%s", "", "", "",
                                 "", ""));
    SetLine(1, QString::asprintf("!ER=%5s   !DX=%6s   !SD=%5s   !XD=%5s   !SX=%10s   !MN=%s", "", "", "", "",
                                 "", ""));
    grid = new DataGrid(SIM_VARS, 5, this);
    grid->setFont(GuiFixedFont());
    grid->verticalHeader()->setVisible(false);
    grid->setHorizontalHeaderLabels({QStringLiteral("No"), QStringLiteral("% (Dec)"),
                                     QStringLiteral("% (Hex)"), QStringLiteral("&"),
                                     QStringLiteral("      $")});
    // The widths of the original grid, widened where the font needs more for the column's texts.
    const int widths[5] = {35, 73, 73, 105, 373};
    const char* samples[5] = {"99", "-000000000", "0x00000000", "-0.00000000e+000", ""};
    const QFontMetrics fm(grid->font());
    // Each column's width is the larger of its scaled base width and its sample text's width plus
    // 10.
    for (int c = 0; c < 5; ++c)
        grid->setColumnWidth(
            c, std::max(GuiScaleX(widths[c]), fm.horizontalAdvance(QLatin1String(samples[c])) + 10));
    grid->verticalHeader()->setDefaultSectionSize(QFontMetrics(grid->font()).height() + 4);
    // AnyKeyPressed lets typing start an edit without a double click.
    grid->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                          QAbstractItemView::AnyKeyPressed);
    for (int r = 0; r < SIM_VARS; ++r) {
        auto* no = new QTableWidgetItem(QString::number(r));
        // The number column is enabled only, so it cannot be edited or selected.
        no->setFlags(Qt::ItemIsEnabled);
        no->setTextAlignment(Qt::Alignment(Qt::AlignCenter));
        no->setBackground(palette().color(QPalette::Button));
        grid->setItem(r, 0, no);
        for (int c = 1; c < 5; ++c) {
            auto* cell = new QTableWidgetItem;
            cell->setTextAlignment(c < 4 ? Qt::AlignRight | Qt::AlignVCenter
                                         : Qt::AlignLeft | Qt::AlignVCenter);
            grid->setItem(r, c, cell);
        }
    }
    // itemChanged also fires for Refresh's setText calls, which Store ignores through refreshing_.
    connect(grid, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* cell) { Store(cell); });
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(1);
    v->addWidget(line[0]);
    v->addWidget(line[1]);
    v->addWidget(grid, 1);
    timer_.setInterval(250);
    connect(&timer_, &QTimer::timeout, this, [this] { Refresh(); });
}

QString GuiFitFields(const QString& text, const std::function<int(const QString&)>& width, int room) {
    // The fields: each "!XX=" with the blanks before it (two or more) starts a new one.
    std::vector<QString> fields;
    int start = 0;
    for (int i = 2; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('!') || text[i - 1] != QLatin1Char(' ') || text[i - 2] != QLatin1Char(' '))
            continue;
        // The run of blanks before the "!" belongs to the new field; when it reaches back to the
        // field start, for example at leading blanks, there is no split.
        int blanks = i - 1;
        while (blanks > start && text[blanks - 1] == QLatin1Char(' ')) --blanks;
        if (blanks == start) continue;
        fields.push_back(text.mid(start, blanks - start));
        start = blanks;
    }
    fields.push_back(text.mid(start));
    QString out, row;
    for (const QString& f : fields) {
        // Fields are joined into a row while it fits in room, and a new row starts with the
        // trimmed field. For example, "A  !B=1  !C=2" becomes "A  !B=1\n!C=2" when C does not fit.
        // A first field wider than room still goes on its row.
        if (!row.isEmpty() && width(row + f) > room) {
            out += row + QLatin1Char('\n');
            row = f.trimmed();
        } else {
            row += f;
        }
    }
    return out + row;
}

void DataView::SetLine(int i, const QString& text) {
    // raw_ keeps the text before fitting so that resizeEvent can fit it again; room is the widget
    // width minus 4, at least 1.
    raw_[i] = text;
    const QFontMetrics fm(line[i]->font());
    line[i]->setText(GuiFitFields(
        text, [&fm](const QString& t) { return fm.horizontalAdvance(t); }, std::max(1, width() - 4)));
}

void DataView::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    for (int i = 0; i < 2; ++i)
        if (!raw_[i].isEmpty()) SetLine(i, raw_[i]);
}

void DataView::StartRefresh() {
    timer_.start();
}

void DataView::StopRefresh() {
    timer_.stop();
}

void DataView::Refresh() {
    ScrVariables v;
    // When ScrGetVariables fails, the previous display stays.
    if (ScrGetVariables(&v) < 0) return;
    SetLine(0, QString::asprintf("Variables   !DV=0x%04x   !SC=%5u   !FC=%5u   !SF=0x%04x      !CD=",
                                 unsigned(std::uint16_t(v.dv)), unsigned(v.sc), unsigned(v.fc),
                                 unsigned(std::uint16_t(v.sf))) +
                   GuiText(v.cd));
    // A negative DX is shown in decimal, any other value in hex.
    const QString dx = v.dx < 0 ? QString::asprintf("!DX=%6d", v.dx)
                                : QString::asprintf("!DX=0x%04x", unsigned(std::uint16_t(v.dx)));
    SetLine(1, QString::asprintf("!ER=%2d(%2d)  ", v.er, v.erLast) + dx +
                   QString::asprintf("   !SD=%5u   !XD=%5u   !SX=0x%08x  !MN=", unsigned(v.sd),
                                     unsigned(v.xd), v.sx) +
                   GuiText(v.mn));
    // The cell being edited keeps what the operator types.
    const bool editing = grid->Editing();
    const int er = grid->currentRow(), ec = grid->currentColumn();
    refreshing_ = true;
    // A simulation without a scenario has no variables to show: blanks, not the zeros of the tables
    // that no scenario has cleared.
    const ZQSSInfo& info = App().info;
    // While the simulation runs with no scenario lines, every integer and real cell shows blank.
    const bool scenario = !RunningNow() || (info.lineCount && info.lineCount->load() > 0);
    for (int r = 0; r < SIM_VARS; ++r) {
        // The UNSET markers produce empty cells.
        const std::int64_t i = scenario ? v.integer[r] : SCR_INT_UNSET;
        const double d = scenario ? v.real[r] : SCR_REAL_UNSET;
        const QString texts[4] = {
            i == SCR_INT_UNSET ? QString() : QString::asprintf("%10lld", static_cast<long long>(i)),
            i == SCR_INT_UNSET ? QString()
                               : QString::asprintf("0x%08llx", static_cast<unsigned long long>(i)),
            d == SCR_REAL_UNSET ? QString() : QString::asprintf("%16.8le", d),
            GuiText(std::string(v.str[r], strnlen(v.str[r], sizeof v.str[r]))),
        };
        for (int c = 1; c < 5; ++c) {
            if (editing && r == er && c == ec) continue;
            QTableWidgetItem* cell = grid->item(r, c);
            // Only changed cells are set, which limits itemChanged signals and redraws.
            if (cell->text() != texts[c - 1]) cell->setText(texts[c - 1]);
        }
    }
    refreshing_ = false;
}

void DataView::Store(QTableWidgetItem* cell) {
    // Column 0 and changes made by Refresh are not stored; other cells write their normalized
    // value to the variable of their row.
    if (refreshing_ || !cell || cell->column() < 1) return;
    int kind = 0;
    const std::string value = GuiCellValue(cell->column(), GuiBytes(cell->text()), &kind);
    ScrSetVariable(kind, cell->row(), value.c_str());
}
