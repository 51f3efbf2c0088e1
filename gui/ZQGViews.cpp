// ZQGViews: placeholders of the message tree, sequence and data views.
#include "ZQGViews.h"

#include "ZQGTrace.h"

MsgView::MsgView(QWidget* parent) : QTreeWidget(parent) {
    setHeaderHidden(true);
}

void MsgView::Rebuild() {
    clear();
}

SeqView::SeqView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setFont(GuiFixedFont());
}

void SeqView::Fill() {}

void SeqView::Mark(int) {}

DataView::DataView(QWidget* parent) : QWidget(parent) {}

void DataView::StartRefresh() {}

void DataView::StopRefresh() {}
