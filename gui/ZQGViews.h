// ZQGViews: the working views of the splitter besides the trace view: the message tree (the defined
// messages of the running simulation with their items; send, initialise, edit; the reply decision
// for received primaries), the sequence view (the scenario with the mark on its next statement) and
// the data view (the scenario's system variables and its 100 integer, real and string variables,
// editable).
//
// Threads: window thread only. The views read the simulator information record only while a
// simulation runs (ZQGApp.h); the tree keeps its nodes after a stop but acts only while running. The
// data view reads the variables every 250 ms while its timer runs; the scenario thread may change
// them meanwhile (a refresh may show values of two consecutive statements).
//
// Errors: failing core calls are shown with the texts of the tree (translated for English).
#pragma once

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>
#include <functional>

#include "ZQSAppS.h"

class ViewHost;
class QLabel;

// Node data: (message index + 1) x MSGVIEW_NODE_MESSAGE, plus the row number from 1 for an item.
constexpr int MSGVIEW_NODE_MESSAGE = 0x10000;

constexpr int CMD_SEND = 32802;
constexpr int CMD_INITIALIZE = 32803;
constexpr int CMD_EDIT = 32804;

// Message tree (dialog resource 132).
class MsgView : public QTreeWidget {
    Q_DECLARE_TR_FUNCTIONS(MsgView)

  public:
    MsgView(QWidget* parent, ViewHost& host);
    // Deletes all nodes and builds them again from the information record.
    void Rebuild();
    // The reply decision for a received primary (the receive callback's answer).
    int ReplyDecision(ZQSSCBReply* reply);
    // The commands of the popup menus on a node.
    void Send(int message);
    void Reset(int message);
    void Edit(QTreeWidgetItem* node);
    // Sending is possible in link state 3 for a message this side may send (any with the direction
    // check off).
    bool CanSend(int message) const;
    // The message index and the row (from 0) of a node; -1 for none.
    static int MessageOf(const QTreeWidgetItem* node);
    static int RowOf(const QTreeWidgetItem* node);
    QTreeWidgetItem* MessageNode(int message) const;

  protected:
    void contextMenuEvent(QContextMenuEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

  private:
    void BuildItems(QTreeWidgetItem* messageNode, int message);
    void Error(const QString& format, int rc, int devid = -1);
    ViewHost& host_;
};

// Sequence view (dialog resource 133): the script text, one view line per script line.
class SeqView : public QPlainTextEdit {
  public:
    explicit SeqView(QWidget* parent = nullptr);
    void Fill();
    // Moves the current-line mark: 0 end, 1 start (also scrolls it to the top), 2 step.
    void Mark(int how);
    int MarkedLine() const { return mark_; }
    // Removes the mark (a scenario stopped before its end).
    void ClearMark();

  protected:
    void focusInEvent(QFocusEvent* e) override;

  private:
    void SetFirst(int line, QChar c);
    int mark_ = -1;
};

// The data view's grid: a table that tells whether one of its cells is being edited.
class DataGrid : public QTableWidget {
  public:
    using QTableWidget::QTableWidget;
    bool Editing() const { return state() == QAbstractItemView::EditingState; }
};

// Data view (dialog resource 134): two lines of system variables and a grid of the variables.
class DataView : public QWidget {
  public:
    explicit DataView(QWidget* parent = nullptr);
    void StartRefresh();
    void StopRefresh();
    void Refresh();
    QLabel* line[2] = {};      // 1011, 1012
    DataGrid* grid = nullptr;  // 1000: columns No, % (Dec), % (Hex), &, $

  protected:
    void resizeEvent(QResizeEvent* e) override;

  private:
    // Shows a variables line, broken between its fields where the view is too narrow for it.
    void SetLine(int i, const QString& text);
    QString raw_[2];
    void Store(QTableWidgetItem* cell);
    QTimer timer_;
    bool refreshing_ = false;
};

// A line of "!XX=value" fields as rows that fit `room` (width() measures a text): broken only before
// a field that begins after two or more blanks, the blanks dropped at the start of a row.
QString GuiFitFields(const QString& text, const std::function<int(const QString&)>& width, int room);

// The data view's cell edit: the text stored for column 1 (decimal integer), 2 (hexadecimal integer),
// 3 (real) or 4 (string, cut to 250 bytes); *kind is the ScrSetVariable kind (1, 1, 2, 0). A text
// that is no number stores 0.
std::string GuiCellValue(int column, const std::string& text, int* kind);
