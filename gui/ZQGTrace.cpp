// ZQGTrace: the trace view (see ZQGTrace.h).
#include "ZQGTrace.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include "ZQGApp.h"

// The excess over the limit is rounded up to whole blocks. With count 10001 the result is
// (10001+999-10000)/1000 = 1 block, so 1000 lines drop and 9001 remain. With count 11001, 2 blocks
// drop and 9001 remain.
int GuiTraceDrop(int count) {
    if (count <= GUI_TRACE_LIMIT) return 0;
    const int blocks = (count + GUI_TRACE_BLOCK - GUI_TRACE_LIMIT - 1) / GUI_TRACE_BLOCK;
    return blocks * GUI_TRACE_BLOCK;
}

QFont GuiFixedFont() {
    QFont f(QStringLiteral("Noto Sans Mono CJK JP"), 9);
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    // The CJK monospace family has half-width Latin and full-width Japanese glyphs, so columns of
    // mixed text line up; Qt does not call it fixed pitch (its glyphs have two widths), so the family
    // itself is checked. Without it, the system's fixed font.
    const QFontInfo got(f);
    // The fallback is taken only when both tests fail, so a font that matches the requested family
    // is kept even though Qt does not report it as fixed pitch.
    if (!got.fixedPitch() && got.family() != f.family()) {
        QFont sys = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        sys.setPointSize(9);
        return sys;
    }
    return f;
}

TraceView::TraceView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    // Without undo history, large appends and trims keep no copies of the removed text.
    setUndoRedoEnabled(false);
    setFont(GuiFixedFont());
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    AddTools();
}

void TraceView::AddTools() {
    // Each action is added to the widget, so its shortcut works while the view or a child has
    // focus. It is also kept in tools_, which is the context menu's list.
    auto add = [this](const QString& text, const QKeySequence& key, auto&& fn) {
        auto* a = new QAction(text, this);
        a->setShortcut(key);
        a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        connect(a, &QAction::triggered, this, fn);
        addAction(a);
        tools_.push_back(a);
    };
    add(tr("コピー(&C)"), QKeySequence::Copy, [this] { copy(); });
    add(tr("すべて選択(&A)"), QKeySequence::SelectAll, [this] { selectAll(); });
    add(tr("検索(&F)..."), QKeySequence::Find, [this] { OpenFind(); });
    add(tr("次を検索(&N)"), QKeySequence::FindNext, [this] {
        // F3 and Shift+F3 with no text to find open the find box instead of searching.
        if (findEdit && !findEdit->text().isEmpty())
            FindText(findEdit->text());
        else
            OpenFind();
    });
    add(tr("前を検索(&P)"), QKeySequence::FindPrevious, [this] {
        if (findEdit && !findEdit->text().isEmpty())
            FindText(findEdit->text(), true);
        else
            OpenFind();
    });
    add(tr("名前を付けて保存(&S)..."), QKeySequence::Save, [this] { SaveAs(); });
}

void TraceView::contextMenuEvent(QContextMenuEvent* e) {
    QMenu menu(this);
    menu.addActions(tools_);
    menu.exec(e->globalPos());
}

void TraceView::OpenFind() {
    // The box is built once and parented to the view; later calls reuse it, and reuse the last
    // text typed in it.
    if (!findBox) {
        findBox = new QDialog(this);
        findBox->setWindowTitle(tr("検索"));
        findEdit = new QLineEdit(findBox);
        findNote = new QLabel(findBox);
        auto* next = new QPushButton(tr("次を検索(&N)"), findBox);
        auto* previous = new QPushButton(tr("前を検索(&P)"), findBox);
        next->setDefault(true);
        connect(next, &QPushButton::clicked, this, [this] { FindText(findEdit->text()); });
        connect(previous, &QPushButton::clicked, this, [this] { FindText(findEdit->text(), true); });
        auto* row = new QHBoxLayout;
        row->addWidget(findEdit, 1);
        row->addWidget(next);
        row->addWidget(previous);
        auto* v = new QVBoxLayout(findBox);
        v->addLayout(row);
        v->addWidget(findNote);
    }
    const QString selected = textCursor().selectedText();
    // A selection fills the find field only when it is a single line; selectedText marks line
    // breaks with U+2029.
    if (!selected.isEmpty() && !selected.contains(QChar::ParagraphSeparator)) findEdit->setText(selected);
    findEdit->selectAll();
    findBox->show();
    findBox->raise();
    findBox->activateWindow();
    findEdit->setFocus();
}

bool TraceView::FindText(const QString& text, bool backward) {
    if (text.isEmpty()) return false;
    // Highlighting runs before the cursor moves, so every match is marked whether or not the
    // search below succeeds.
    Highlight(text);
    const QTextDocument::FindFlags flags =
        backward ? QTextDocument::FindBackward : QTextDocument::FindFlags();
    bool found = find(text, flags);
    if (!found) {  // wrap around once
        QTextCursor c = textCursor();
        // The retry starts from the document start (or from its end when searching backward); if
        // it also misses, the cursor stays at that end.
        c.movePosition(backward ? QTextCursor::End : QTextCursor::Start);
        setTextCursor(c);
        found = find(text, flags);
    }
    if (findNote) findNote->setText(found ? QString() : tr("見つかりません: %1").arg(text));
    return found;
}

void TraceView::Highlight(const QString& text) {
    // Every match, up to a bound that keeps a full view (10,000 lines) quick to redraw.
    constexpr int kMaxHighlights = 2000;
    QList<QTextEdit::ExtraSelection> marks;
    QTextCursor c(document());
    while (marks.size() < kMaxHighlights) {
        // Each search starts from the previous match's cursor and so continues after it; the loop
        // ends at the first null cursor or at kMaxHighlights.
        c = document()->find(text, c);
        if (c.isNull()) break;
        QTextEdit::ExtraSelection m;
        m.cursor = c;
        m.format.setBackground(QColor(255, 235, 120));
        marks.push_back(m);
    }
    setExtraSelections(marks);
}

void TraceView::SaveAs() {
    QFileDialog dialog(this, tr("通信トレースの保存"), QString(),
                       tr("テキスト ファイル (*.txt *.log);;すべてのファイル (*)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    // Cancelling, or accepting with no file, does nothing.
    if (GuiExec(&dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    const QString path = dialog.selectedFiles().first();
    if (!WriteTo(path))
        GuiBox(this, BoxIcon::Warning, QStringLiteral("Error"), tr("保存できませんでした: %1").arg(path));
}

bool TraceView::WriteTo(const QString& path) const {
    QFile f(path);
    // Truncate replaces the contents of an existing file.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    const QByteArray bytes = toPlainText().toUtf8();
    // Success needs every byte written and a successful flush.
    return f.write(bytes) == bytes.size() && f.flush();
}

bool TraceView::ScrollHeld() const {
    return verticalScrollBar()->isSliderDown() || horizontalScrollBar()->isSliderDown();
}

void TraceView::AppendBytes(const std::string& bytes) {
    Append(GuiText(bytes));
}

void TraceView::Append(const QString& raw) {
    // Empty input returns before updates are disabled, so the view is left untouched.
    if (raw.isEmpty()) return;
    QString text = raw;
    text.remove(QLatin1Char('\r'));
    setUpdatesEnabled(false);
    QScrollBar* bar = verticalScrollBar();
    // The end position is measured before inserting: a view at the end follows new lines, and any
    // other view returns to keep, clamped to the new maximum.
    const bool atEnd = bar->value() >= bar->maximum();
    const int keep = bar->value();

    // Lines are counted by LF after the CRs are removed; a batch without a final LF adds its
    // characters but no line to lines_.
    const int added = int(text.count(QLatin1Char('\n')));
    const bool held = ScrollHeld();
    if (!held) {
        // A batch that the trim would remove whole, and the old lines with it: only the lines that stay
        // are laid out. After a stall of the window thread the batch can hold many times the limit, and
        // laying out all of it would stall the thread again.
        const int drop = GuiTraceDrop(lines_ + added);
        // This path is taken only when the trim would remove every old line. For example, with
        // lines_ 500 and 30000 added, drop is 21000, so 20500 batch lines are skipped and 9500 are
        // laid out.
        if (drop >= lines_ && lines_ + added > GUI_TRACE_LIMIT) {
            int skip = drop - lines_;
            int from = 0;
            // Each pass moves past one LF; if the batch runs out of line ends first, from becomes
            // -1 and nothing is kept.
            while (skip-- > 0 && from >= 0) {
                from = int(text.indexOf(QLatin1Char('\n'), from));
                if (from >= 0) ++from;
            }
            text = from >= 0 ? text.mid(from) : QString();
            clear();
            lines_ = 0;
            QTextCursor c(document());
            c.insertText(text);
            // lines_ is recounted from the kept text rather than derived, so it matches what was
            // actually inserted.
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
            // Block number drop is the first line that stays, so removing from position 0 to its
            // start deletes exactly drop lines; when that block is missing, everything but the
            // final position goes.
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
    // focused_ is never reset, so only the first focus clears the selection; later focus keeps
    // what the operator selected.
    if (!focused_) {
        focused_ = true;
        GuiClearSelection(this);
    }
}

void GuiClearSelection(QPlainTextEdit* edit) {
    QTextCursor c = edit->textCursor();
    c.clearSelection();
    // textCursor returns a copy, so the cleared cursor must be set back for the change to take
    // effect.
    edit->setTextCursor(c);
}
