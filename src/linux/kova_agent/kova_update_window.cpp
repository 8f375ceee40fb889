/*
 * Builds the Update window once with fixed texts, then show_offer adapts it to each offer. The
 * question label and the yes button switch between install and open-in-browser wording, the
 * details get the version and its summaries, and the window comes to the front. Either button
 * hides the window before it emits its signal.
 */
#include "kova_update_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "kova_qt_text.h"
#include "kova_window_texts.h"

kova_update_window::kova_update_window(const QString& language, QWidget* parent)
    : QWidget(parent, Qt::Window), m_language(language) {
    setObjectName("UpdateWindowController");
    setWindowTitle(kova_text("B00001"));
    m_tf_label1 = new QLabel(kova_text("B00086"), this);
    QFont bold = m_tf_label1->font();
    bold.setBold(true);
    m_tf_label1->setFont(bold);
    m_tf_label2 = new QLabel(kova_text("B00087"), this);
    m_tf_label3 = new QLabel(kova_text("B00088"), this);
    for (QLabel* label : {m_tf_label1, m_tf_label2, m_tf_label3}) label->setWordWrap(true);
    m_tv_details = new QTextEdit(this);
    m_tv_details->setAcceptRichText(false);
    // The language is kept in m_language so that show_offer can pick these texts again.
    const kova_window_texts texts = kova_window_texts_for(language);
    m_btn_yes = new QPushButton(texts.update_yes, this);
    m_btn_no = new QPushButton(texts.update_no, this);
    m_btn_yes->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    // With the stretch first, No and then Yes sit at the right.
    buttons->addWidget(m_btn_no);
    buttons->addWidget(m_btn_yes);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->addWidget(m_tf_label1);
    layout->addWidget(m_tf_label2);
    layout->addSpacing(6);
    layout->addWidget(m_tf_label3);
    // With stretch factor 1, extra height goes to the details and not to the labels.
    layout->addWidget(m_tv_details, 1);
    layout->addLayout(buttons);
    resize(480, 340);

    connect(m_btn_yes, &QPushButton::clicked, this, &kova_update_window::on_btn_yes);
    connect(m_btn_no, &QPushButton::clicked, this, &kova_update_window::on_btn_no);
}

void kova_update_window::show_offer(const QString& version, const QStringList& summaries, bool link_only) {
    // Installing closes the application; opening a page in the browser does not.
    const kova_window_texts texts = kova_window_texts_for(m_language);
    // B00087 is set again for a normal offer, so an earlier link-only offer leaves no wording
    // behind.
    m_tf_label2->setText(kova_text(link_only ? "B00203" : "B00087"));
    m_btn_yes->setText(link_only ? texts.update_open : texts.update_yes);
    m_tv_details->setReadOnly(false);
    m_tv_details->clear();
    // Example: version "2.1" with summaries "Fix A" and "Fix B" gives "2.1\nFix A\nFix B\n".
    QString text = version + "\n";
    for (const QString& line : summaries) text += line + "\n";
    m_tv_details->setPlainText(text);
    // The details end read-only, so the user can select the text but not change it.
    m_tv_details->setReadOnly(true);
    show();
    raise();
    activateWindow();
}

QString kova_update_window::details() const { return m_tv_details->toPlainText(); }

QString kova_update_window::question() const { return m_tf_label2->text(); }

void kova_update_window::on_btn_yes() {
    // The window is hidden before the signal, so a handler that quits or shows it again finds it
    // already hidden.
    hide();
    emit yes_chosen();
}

void kova_update_window::on_btn_no() {
    hide();
    emit no_chosen();
}
