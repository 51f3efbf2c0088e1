// ZQGTrace: the trace view (see ZQGTrace.h).
#include "ZQGTrace.h"

#include <QFontDatabase>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include "ZQGApp.h"

int GuiTraceDrop(int count) {
    if (count <= GUI_TRACE_LIMIT) return 0;
    const int blocks = (count + GUI_TRACE_BLOCK - GUI_TRACE_LIMIT - 1) / GUI_TRACE_BLOCK;
    return blocks * GUI_TRACE_BLOCK;
}

QFont GuiFixedFont() {
    QFont f(QStringLiteral("Noto Sans Mono CJK JP"), 9);
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    if (!QFontInfo(f).fixedPitch()) {
        QFont sys = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        sys.setPointSize(9);
        return sys;
    }
    return f;
}

TraceView::TraceView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setUndoRedoEnabled(false);
    setFont(GuiFixedFont());
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

bool TraceView::ScrollHeld() const {
    return verticalScrollBar()->isSliderDown() || horizontalScrollBar()->isSliderDown();
}

void TraceView::AppendBytes(const std::string& bytes) {
    Append(GuiText(bytes));
}

void TraceView::Append(const QString& raw) {
    if (raw.isEmpty()) return;
    QString text = raw;
    text.remove(QLatin1Char('\r'));
    setUpdatesEnabled(false);
    QScrollBar* bar = verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    const int keep = bar->value();

    const int added = int(text.count(QLatin1Char('\n')));
    const bool held = ScrollHeld();
    if (!held) {
        // A batch that the trim would remove whole, and the old lines with it: only the lines that stay
        // are laid out. After a stall of the window thread the batch can hold many times the limit, and
        // laying out all of it would stall the thread again.
        const int drop = GuiTraceDrop(lines_ + added);
        if (drop >= lines_ && lines_ + added > GUI_TRACE_LIMIT) {
            int skip = drop - lines_;
            int from = 0;
            while (skip-- > 0 && from >= 0) {
                from = int(text.indexOf(QLatin1Char('\n'), from));
                if (from >= 0) ++from;
            }
            text = from >= 0 ? text.mid(from) : QString();
            clear();
            lines_ = 0;
            QTextCursor c(document());
            c.insertText(text);
            lines_ = int(text.count(QLatin1Char('\n')));
            if (atEnd)
                bar->setValue(bar->maximum());
            else
                bar->setValue(std::min(keep, bar->maximum()));
            setUpdatesEnabled(true);
            return;
        }
    }

    // The document's last block is the empty line after the last line end: insert there.
    QTextCursor c(document());
    c.movePosition(QTextCursor::End);
    c.insertText(text);
    lines_ += added;

    if (!held) {
        const int drop = GuiTraceDrop(lines_);
        if (drop > 0) {
            const QTextBlock cut = document()->findBlockByNumber(drop);
            QTextCursor d(document());
            d.setPosition(0);
            d.setPosition(cut.isValid() ? cut.position() : document()->characterCount() - 1,
                          QTextCursor::KeepAnchor);
            d.removeSelectedText();
            lines_ -= drop;
        }
    }
    if (atEnd)
        bar->setValue(bar->maximum());
    else
        bar->setValue(std::min(keep, bar->maximum()));
    setUpdatesEnabled(true);
}

void TraceView::Clear() {
    clear();
    lines_ = 0;
}

void TraceView::ScrollToEnd() {
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void TraceView::focusInEvent(QFocusEvent* e) {
    QPlainTextEdit::focusInEvent(e);
    if (!focused_) {
        focused_ = true;
        GuiClearSelection(this);
    }
}

void GuiClearSelection(QPlainTextEdit* edit) {
    QTextCursor c = edit->textCursor();
    c.clearSelection();
    edit->setTextCursor(c);
}
