// ZQGTrace: the trace view, a read-only line list of display lines that follows the end only while it
// is at the end and drops old lines in blocks: above GUI_TRACE_LIMIT lines the oldest are removed in
// whole GUI_TRACE_BLOCK-line blocks, but not while the operator holds a scroll bar (the next append
// after the release trims). Appends come in batches (one per event-loop turn, ZQGBridge.h) and are
// drawn once per batch. Used by the main window's upper-left pane and by the extended trace window.
//
// The operator's tools on it: find (Ctrl+F; F3 and Shift+F3 for the next and the previous match,
// every match highlighted), copy (Ctrl+C), select all (Ctrl+A) and save as (Ctrl+S, the text as
// UTF-8), as shortcuts of the view and in its context menu.
//
// Threads: window thread only. Input: display lines as the core gives them (CR LF ends, text in
// UTF-8 or Shift-JIS); they are converted for display and their CRs dropped.
#pragma once

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <string>

class QDialog;
class QLabel;
class QLineEdit;

constexpr int GUI_TRACE_LIMIT = 10000;
constexpr int GUI_TRACE_BLOCK = 1000;

// Lines to drop from the top for a line count: 0 up to the limit, else whole blocks so that at most
// limit - block + 1 ... limit lines remain.
int GuiTraceDrop(int count);

class TraceView : public QPlainTextEdit {
    Q_DECLARE_TR_FUNCTIONS(TraceView)

  public:
    explicit TraceView(QWidget* parent = nullptr);
    // Appends display text (one or more lines; core bytes).
    void AppendBytes(const std::string& bytes);
    void Append(const QString& text);
    void Clear();
    void ScrollToEnd();
    int LineCount() const { return lines_; }
    // True while the operator holds either scroll bar.
    bool ScrollHeld() const;

    // Find: opens the find box; FindText moves to the next (or previous) match of a text, wrapping
    // at the end, and highlights every match. False when there is none.
    void OpenFind();
    bool FindText(const QString& text, bool backward = false);
    // Save as: asks for a file and writes the text; WriteTo writes it (false on failure).
    void SaveAs();
    bool WriteTo(const QString& path) const;
    QDialog* findBox = nullptr;  // created on first use
    QLineEdit* findEdit = nullptr;
    QLabel* findNote = nullptr;

  protected:
    void focusInEvent(QFocusEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;

  private:
    void AddTools();
    void Highlight(const QString& text);
    QList<QAction*> tools_;
    int lines_ = 0;
    bool focused_ = false;
};

// Removes any selection of a text view (keeps the cursor where it is).
void GuiClearSelection(QPlainTextEdit* edit);

// The fixed-pitch font of the panel and the views.
QFont GuiFixedFont();
