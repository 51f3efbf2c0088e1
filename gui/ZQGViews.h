// ZQGViews: the working views of the splitter besides the trace view: the message tree, the sequence
// view (the scenario with its current line) and the data view (the scenario's variables).
//
// Threads: window thread only. The views read the simulator information record only while a
// simulation runs (ZQGApp.h).
#pragma once

#include <QPlainTextEdit>
#include <QTreeWidget>
#include <QWidget>

// Message tree (the defined messages of the running simulation).
class MsgView : public QTreeWidget {
  public:
    explicit MsgView(QWidget* parent = nullptr);
    // Deletes all nodes and builds them again from the information record.
    void Rebuild();
};

// Sequence view: the script text, one view line per script line.
class SeqView : public QPlainTextEdit {
  public:
    explicit SeqView(QWidget* parent = nullptr);
    void Fill();
    // Moves the current-line mark: 0 end, 1 start (also scrolls), 2 step.
    void Mark(int how);
};

// Data view: the scenario's variables.
class DataView : public QWidget {
  public:
    explicit DataView(QWidget* parent = nullptr);
    void StartRefresh();
    void StopRefresh();
};
