// ZQGDialogs: status dialog and about box (see ZQGDialogs.h).
#include "ZQGDialogs.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "ZQGApp.h"
#include "ZQGTrace.h"
#include "ZQWCode.h"
#include "ZQWText.h"

namespace {

// The value is cut to 16 bits before formatting, so only the low four hex digits show: -1 gives
// "0xffff" and 0x12345 gives "0x2345".
QString Hex4(int v) {
    return QString::asprintf("0x%04x", unsigned(std::uint16_t(v)));
}

// A button row: the accepting button with its text, and "キャンセル".
QDialogButtonBox* Buttons(QDialog* d, const QString& acceptText) {
    // Only the rejected signal is connected here; each caller connects accepted itself, so
    // accepting can first read fields (FinishForm) or check a selection (ReplyDialog). The accept
    // button is the default, so Enter presses it.
    auto* box = new QDialogButtonBox(d);
    QPushButton* ok = box->addButton(acceptText, QDialogButtonBox::AcceptRole);
    box->addButton(QCoreApplication::translate("Dialogs", "キャンセル"), QDialogButtonBox::RejectRole);
    ok->setDefault(true);
    QObject::connect(box, &QDialogButtonBox::rejected, d, &QDialog::reject);
    return box;
}

// Lays out a header form with its "送信"/"キャンセル" row; "送信" reads the fields back and accepts.
void FinishForm(QDialog* d, QFormLayout* form, const std::function<void()>& read) {
    auto* box = Buttons(d, QCoreApplication::translate("Dialogs", "送信"));
    // The fields are read back before accept(), so after the dialog returns accepted the caller
    // sees the new values; cancelling never runs read and leaves them as they were.
    QObject::connect(box, &QDialogButtonBox::accepted, d, [d, read] {
        read();
        d->accept();
    });
    auto* v = new QVBoxLayout(d);
    v->addLayout(form);
    v->addWidget(box);
}

// Surrounding blanks are trimmed, and an empty field keeps the current value. Any other text goes
// to TextToLong together with the current value, and each caller then narrows the int result to
// its own field width.
int FieldValue(const QLineEdit* e, int current) {
    const std::string t = GuiBytes(e->text().trimmed());
    if (t.empty()) return current;
    return int(TextToLong(t, current));
}

}  // namespace

StatusDialog::StatusDialog(QWidget* parent, int kind, const StatusFields& fields)
    : QDialog(parent), fields_(fields) {
    setWindowTitle(QStringLiteral("Status code"));
    auto* form = new QFormLayout;
    const char* labels[4] = {"Status", "Device ID", "Source ID", "Transaction ID"};
    // Status shows as decimal of its low byte; the three ids show as 16-bit hex through Hex4.
    const QString texts[4] = {QString::number(fields.status & 0xFF), Hex4(fields.session),
                              Hex4(fields.source), Hex4(fields.transaction)};
    // Which fields can be edited, by kind: Linktest locks status and device id; Reject of a
    // primary leaves only status editable; every other kind can edit all four.
    const bool editable[4] = {kind != STATUS_LINKTEST,
                              kind != STATUS_LINKTEST && kind != STATUS_REJECT_PRIMARY,
                              kind != STATUS_REJECT_PRIMARY, kind != STATUS_REJECT_PRIMARY};
    for (int i = 0; i < 4; ++i) {
        edit[i] = new QLineEdit(texts[i], this);
        // A locked field is both read-only and disabled, but Read still parses it. Its text is
        // still the value formatted above, so it reads back to that same value.
        edit[i]->setReadOnly(!editable[i]);
        edit[i]->setEnabled(editable[i]);
        form->addRow(QString::fromUtf8(labels[i]), edit[i]);
    }
    FinishForm(this, form, [this] { Read(); });
}

void StatusDialog::Read() {
    // The casts cut each value to its field, so typing 300 as status stores 44 (300 - 256), and
    // 0x12345 as an id stores 0x2345.
    fields_.status = std::uint8_t(FieldValue(edit[0], fields_.status));
    fields_.session = std::uint16_t(FieldValue(edit[1], fields_.session));
    fields_.source = std::uint16_t(FieldValue(edit[2], fields_.source));
    fields_.transaction = std::uint16_t(FieldValue(edit[3], fields_.transaction));
}

QIcon GuiProgramIcon() {
    // The icon is painted on a transparent 32x32 pixmap (a rounded blue square with two white
    // arrows), so no image file is needed.
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(40, 90, 160));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(1, 1, 30, 30, 6, 6);
    p.setPen(QPen(Qt::white, 3));
    p.drawLine(8, 11, 24, 11);  // two arrows: a link in both directions
    p.drawLine(19, 6, 24, 11);
    p.drawLine(8, 21, 24, 21);
    p.drawLine(8, 21, 13, 26);
    return QIcon(pm);
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("バージョン情報 Pelkara"));
    auto* icon = new QLabel(this);
    icon->setPixmap(GuiProgramIcon().pixmap(32, 32));
    // The only text is GuiVersionLine, shown next to the icon; OK is the default button and
    // accepts.
    auto* text = new QLabel(QString::fromUtf8(GuiVersionLine()), this);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addWidget(text, 1);
    row->addWidget(ok);
    auto* v = new QVBoxLayout(this);
    v->addLayout(row);
}

// ---------------------------------------------------------------------------------------------
// Edit dialog
// ---------------------------------------------------------------------------------------------

EditDialog::EditDialog(QWidget* parent, const ZQSSItem& row) : QDialog(parent), row_(row) {
    setWindowTitle(tr("メッセージ編集"));
    const std::string value = GuiValueText(row);
    // If the value text is not valid UTF-8, it is taken as Shift-JIS, and ReadValue converts typed
    // text back to Shift-JIS before parsing it.
    sjis_ = !CodeIsUtf8(value);
    count_ = row.count;
    nameLabel = new QLabel(tr("項目名称   : ") + GuiText(row.name), this);
    formLabel = new QLabel(tr("形式コード : ") + QString::fromLatin1(GuiFormatName(row.form)), this);
    allowedLabel = new QLabel(QString::fromStdString(GuiAllowedCounts(row)), this);
    // For text rows the count field shows the text length, not row.count.
    countEdit = new QLineEdit(QString::number(GuiRowIsText(row) ? GuiTextLength(row) : row.count), this);
    // Fixed rows and text rows cannot have their count typed, because it follows from the row or
    // from the value; ReadValue rewrites it for text rows.
    countEdit->setReadOnly(GuiRowFixed(row) || GuiRowIsText(row));
    if (countEdit->isReadOnly()) {  // drawn as a read-only field: the window's background, no frame
        QPalette pal = countEdit->palette();
        pal.setColor(QPalette::Base, pal.color(QPalette::Window));
        countEdit->setPalette(pal);
        countEdit->setFrame(false);
    }
    valueEdit = new QPlainTextEdit(this);
    valueEdit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    valueEdit->setWordWrapMode(QTextOption::WrapAnywhere);
    // The value starts cut to GUI_VALUE_MAX characters, the same limit the textChanged handler
    // enforces on typing.
    valueEdit->setPlainText(GuiText(value).left(GUI_VALUE_MAX));
    // List rows cannot be edited here; ReadValue returns at once for them, so bytes_ stays empty.
    valueEdit->setEnabled(!GuiRowIsList(row));
    valueEdit->setMinimumWidth(GuiScaleX(360) + valueEdit->verticalScrollBar()->sizeHint().width());
    connect(valueEdit, &QPlainTextEdit::textChanged, this, [this] {
        const QString t = valueEdit->toPlainText();
        if (t.size() <= GUI_VALUE_MAX) return;
        // The signal blocker keeps setPlainText from re-entering this handler; the cursor then
        // goes to the end of the cut text.
        QSignalBlocker block(valueEdit);
        valueEdit->setPlainText(t.left(GUI_VALUE_MAX));
        valueEdit->moveCursor(QTextCursor::End);
    });
    // Both edits are filtered so that focus-out and Enter normalise them (eventFilter).
    valueEdit->installEventFilter(this);
    countEdit->installEventFilter(this);

    auto* grid = new QGridLayout;
    grid->addWidget(nameLabel, 0, 0, 1, 3);
    grid->addWidget(formLabel, 1, 0, 1, 3);
    grid->addWidget(new QLabel(tr("設定個数   :"), this), 2, 0);
    grid->addWidget(countEdit, 2, 1);
    grid->addWidget(allowedLabel, 2, 2);
    grid->addWidget(new QLabel(tr("項目値     :"), this), 3, 0, Qt::AlignTop);
    grid->addWidget(valueEdit, 3, 1, 1, 2);
    auto* set = new QPushButton(tr("設定"), this);
    auto* cancel = new QPushButton(tr("キャンセル"), this);
    // With auto-default off, Enter presses neither button on its own; eventFilter turns Enter in
    // either edit into Set().
    set->setAutoDefault(false);
    cancel->setAutoDefault(false);
    connect(set, &QPushButton::clicked, this, [this] { Set(); });
    connect(cancel, &QPushButton::clicked, this, [this] { QDialog::reject(); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(set);
    buttons->addWidget(cancel);
    auto* v = new QVBoxLayout(this);
    v->addLayout(grid);
    v->addLayout(buttons);
}

// Parses the typed value against the current count through GuiReadValue, then keeps the bytes and
// count, and writes the parsed text back into the edit. The signal blocker stops that rewrite from
// reaching the length-cutting handler.
void EditDialog::ReadValue() {
    if (GuiRowIsList(row_)) return;
    std::string text = GuiBytes(valueEdit->toPlainText());
    if (sjis_) text = CodeUtf8ToSjis(text);
    const GuiEditedValue v = GuiReadValue(row_, text, count_);
    bytes_ = v.bytes;
    count_ = v.count;
    QSignalBlocker block(valueEdit);
    valueEdit->setPlainText(GuiText(v.text));
    // The count field follows the parsed count for variable rows and for text rows; for a fixed
    // non-text row it is left alone.
    if (!GuiRowFixed(row_) || GuiRowIsText(row_)) countEdit->setText(QString::number(v.count));
}

void EditDialog::NormalizeCount() {
    bool ok = false;
    // Unparsable text counts as 0, and GuiClampCount brings it into the row's allowed range.
    const long long n = countEdit->text().trimmed().toLongLong(&ok);
    countEdit->setText(QString::number(GuiClampCount(row_, ok ? n : 0)));
}

void EditDialog::Set() {
    // The value is read first, since for text rows it rewrites the count field; the count is then
    // taken from that field and clamped.
    ReadValue();
    bool ok = false;
    const long long n = countEdit->text().trimmed().toLongLong(&ok);
    count_ = GuiClampCount(row_, ok ? n : 0);
    accept();
}

bool EditDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut) {
        if (watched == valueEdit) ReadValue();
        // The count is normalised only when it can be edited, so the count ReadValue writes for
        // text rows is not clamped a second time here.
        if (watched == countEdit && !countEdit->isReadOnly()) NormalizeCount();
    } else if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            if (watched == countEdit && !countEdit->isReadOnly()) NormalizeCount();
            Set();
            // Enter is consumed, so it never inserts a newline into the value edit.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void EditDialog::keyPressEvent(QKeyEvent* e) {
    // Escape is swallowed, so it does not reject the dialog; the Cancel button does.
    if (e->key() == Qt::Key_Escape) return;  // ignored
    QDialog::keyPressEvent(e);
}

// ---------------------------------------------------------------------------------------------
// Reply dialog
// ---------------------------------------------------------------------------------------------

ReplyDialog::ReplyDialog(QWidget* parent, int receivedCode, const char* receivedName,
                         const GuiReplyList& entries)
    : QDialog(parent) {
    setWindowTitle(tr("２次メッセージの送信"));
    // The heading shows the received primary as "S<stream>F<function> [name]".
    receivedLabel =
        new QLabel(QString::asprintf("S%dF%d [", MssgSFStream(receivedCode), MssgSFFunction(receivedCode)) +
                       GuiText(receivedName) + QStringLiteral("]"),
                   this);
    list = new QListWidget(this);
    list->setFont(GuiFixedFont());
    for (std::size_t i = 0; i < entries.entries.size(); ++i) {
        // Shown with its number when the name repeats; the entry itself is what is chosen.
        auto* item =
            new QListWidgetItem(GuiText(i < entries.shown.size() ? entries.shown[i] : entries.entries[i]));
        // The real entry text is kept in UserRole; Choose reads that, not the displayed text.
        item->setData(Qt::UserRole, GuiText(entries.entries[i]));
        list->addItem(item);
    }
    // A negative selected value leaves no row current.
    if (entries.selected >= 0) list->setCurrentRow(entries.selected);
    connect(list, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem*) { Choose(); });
    auto* box = Buttons(this, QCoreApplication::translate("Dialogs", "送信"));
    connect(box, &QDialogButtonBox::accepted, this, [this] { Choose(); });
    auto* v = new QVBoxLayout(this);
    v->addWidget(receivedLabel);
    v->addWidget(new QLabel(tr("２次メッセージ"), this));
    v->addWidget(list, 1);
    v->addWidget(box);
    resize(GuiScaleX(360), GuiScaleY(320));
}

void ReplyDialog::Choose() {
    QListWidgetItem* item = list->currentItem();
    // With no selected current item, a message box appears and the dialog stays open.
    if (!item || !item->isSelected()) {
        GuiBox(this, BoxIcon::Information, QStringLiteral("Message"),
               tr("２次メッセージを選択してください。"));
        return;
    }
    const std::string text = GuiBytes(item->data(Qt::UserRole).toString());
    if (text == "Reject") {
        // The "Reject" entry ends the dialog with REPLY_REJECT (2), which the caller can tell
        // apart from Accepted (1) and Rejected (0).
        done(REPLY_REJECT);
        return;
    }
    // The reply name comes from GuiReplyName of the entry, and the row index is kept alongside it
    // for ChosenRow.
    chosen_ = GuiReplyName(text);
    row_ = list->currentRow();
    accept();
}

// ---------------------------------------------------------------------------------------------
// Send dialog
// ---------------------------------------------------------------------------------------------

SendDialog::SendDialog(QWidget* parent, MessageHeader* header, TcpSendOptions* options, int* length,
                       int maxLength, bool hsms)
    : QDialog(parent), header_(header), options_(options), length_(length), maxLength_(maxLength) {
    setWindowTitle(tr("送信メッセージ"));
    const char* labels[9] = {"Device ID", "S-Code",         "F-Code",         "P-Type Code", "S-Type Code",
                             "Source ID", "Transaction ID", "Message length", "Sending size"};
    // P-type, S-type and sending size start at 0, which Read takes to mean "option not set".
    const QString texts[9] = {Hex4(header->devid),
                              QString::asprintf("0x%02x", header->stream),
                              QString::asprintf("0x%02x", header->function),
                              QStringLiteral("0"),
                              QStringLiteral("0"),
                              Hex4(header->srcid),
                              Hex4(header->xid),
                              QString::number(*length),
                              QStringLiteral("0")};
    auto* form = new QFormLayout;
    for (int i = 0; i < 9; ++i) {
        edit[i] = new QLineEdit(texts[i], this);
        form->addRow(QString::fromUtf8(labels[i]), edit[i]);
    }
    edit[3]->setEnabled(hsms);  // P-type and S-type exist on HSMS only
    edit[4]->setEnabled(hsms);
    FinishForm(this, form, [this] { Read(); });
}

void SendDialog::Read() {
    *options_ = TcpSendOptions{};
    header_->devid = std::uint16_t(FieldValue(edit[0], header_->devid));
    header_->stream = std::uint8_t(FieldValue(edit[1], header_->stream));
    header_->function = std::uint8_t(FieldValue(edit[2], header_->function));
    // P-type and S-type are cut to one byte: 0x1FF becomes 0xFF.
    const int ptype = FieldValue(edit[3], 0) & 0xFF, stype = FieldValue(edit[4], 0) & 0xFF;
    // A P-type is used only when its field is enabled (HSMS) and nonzero; the same holds for the
    // S-type below.
    if (edit[3]->isEnabled() && ptype != 0) {
        options_->xpr0[0] = std::uint8_t(ptype);
        options_->select |= TCP_OPT_PTYPE;
    }
    if (edit[4]->isEnabled() && stype != 0) {
        options_->xpr0[1] = std::uint8_t(stype);
        options_->select |= TCP_OPT_STYPE;
    }
    header_->srcid = std::uint16_t(FieldValue(edit[5], header_->srcid));
    header_->xid = std::uint16_t(FieldValue(edit[6], header_->xid));
    *length_ = std::clamp(FieldValue(edit[7], *length_), 0, std::max(0, maxLength_));
    // The sending size is cut to 16 bits (70000 becomes 4464); 0 sets no chunk option.
    const int chunk = std::uint16_t(FieldValue(edit[8], 0));
    if (chunk != 0) {
        options_->xpr1[0] = std::uint16_t(chunk);
        options_->select |= TCP_OPT_CHUNK;
    }
    // xmod is set on after every read, even when no option flag was chosen.
    options_->xmod = TCP_OPT_ON;
}
