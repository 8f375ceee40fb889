/*
 * Builds the About window in code and wires its three buttons. The address button opens a web page
 * chosen by language, close only hides the window, and the logs button runs kova_log_grabber from
 * the resource folder as a child process. While that process runs, the window is disabled and
 * m_collector is set. When it finishes or fails to start, show_collect_result reads its standard
 * output as the archive path, clears m_collector, re-enables the window and shows an
 * application-modal alert. Closing that alert opens a help page and emits logs_collected.
 */
#include "kova_about_window.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "kova_logger.h"
#include "kova_qt_text.h"
#include "kova_string_table.h"
#include "kova_window_texts.h"

kova_about_window::kova_about_window(const QString& language, const QString& version, const QString& resource_dir,
                                     QWidget* parent)
    : QWidget(parent, Qt::Window), m_language(language), m_resource_dir(resource_dir) {
    setObjectName("AboutWindowController");
    setWindowTitle(kova_text("B00089", KOVA_PLACEHOLDER_PRODUCT_NAME, "Slatework"));

    // The version is followed by a literal R, so version 1.2.3 shows as "V1.2.3R" after the
    // product name.
    m_tf_label1 = new QLabel(QString("%1 V%2%3").arg(kova_text("B00001"), version, "R"), this);
    QFont title_font = m_tf_label1->font();
    title_font.setPointSizeF(title_font.pointSizeF() * 1.4);
    title_font.setBold(true);
    m_tf_label1->setFont(title_font);
    const kova_window_texts texts = kova_window_texts_for(language);
    m_tf_label2 = new QLabel(texts.about_label2, this);
    m_tf_label3 = new QLabel(texts.about_label3, this);
    for (QLabel* label : {m_tf_label1, m_tf_label2, m_tf_label3}) label->setAlignment(Qt::AlignCenter);

    m_btn_address = new QPushButton(kova_text("B00025"), this);
    m_btn_address->setFlat(true);
    m_btn_address->setCursor(Qt::PointingHandCursor);
    m_btn_address->setStyleSheet("QPushButton { color: #1e6fd9; }");
    m_btn_create_logs = new QPushButton(kova_text("B00074"), this);
    m_btn_close = new QPushButton(kova_text("B00027"), this);
    m_btn_close->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_btn_create_logs);
    buttons->addStretch(1);
    buttons->addWidget(m_btn_close);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->addWidget(m_tf_label1);
    layout->addWidget(m_tf_label2);
    layout->addWidget(m_tf_label3);
    layout->addWidget(m_btn_address, 0, Qt::AlignHCenter);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    setMinimumWidth(420);

    connect(m_btn_address, &QPushButton::clicked, this, &kova_about_window::on_btn_address);
    connect(m_btn_create_logs, &QPushButton::clicked, this, &kova_about_window::on_btn_create_logs);
    connect(m_btn_close, &QPushButton::clicked, this, &kova_about_window::on_btn_close);
}

void kova_about_window::on_btn_address() {
    // Korean and all other languages take different addresses from the string table.
    const char* code = kova_string_table::is_korean(m_language.toStdString()) ? "B00090" : "B00091";
    QDesktopServices::openUrl(QUrl(QString("https://%1").arg(kova_text(code))));
}

void kova_about_window::on_btn_create_logs() {
    // A second click while a collection runs does nothing; m_collector is what marks a run in
    // progress.
    if (m_collector) return;
    // The window stays blocked while the collector runs; the tray keeps
    // following the server meanwhile.
    setEnabled(false);
    m_collector = new QProcess(this);
    const QString program = QString("%1/%2").arg(m_resource_dir, "kova_log_grabber");
    // An abnormal exit, such as a crash, is reported as status -1, the same as a failed start.
    connect(m_collector, &QProcess::finished, this, [this](int code, QProcess::ExitStatus how) {
        show_collect_result(how == QProcess::NormalExit ? code : -1);
    });
    connect(m_collector, &QProcess::errorOccurred, this, [this, program](QProcess::ProcessError error) {
        // Only a failed start is handled here, because in that case Qt emits no finished; other
        // errors are followed by finished, which reports them.
        if (error != QProcess::FailedToStart) return;
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_UI, "cannot start %s", qPrintable(program));
        show_collect_result(-1);
    });
    // Its output is the archive's path; its errors go where ours go.
    m_collector->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_collector->start(program, {});
}

void kova_about_window::show_collect_result(int status) {
    // The output is read before deleteLater, which is used instead of delete because this runs
    // from one of the process's own signals.
    const QString archive = QString::fromUtf8(m_collector->readAllStandardOutput()).trimmed();
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_UI, "kova_log_grabber status: %d, archive: %s", status,
             qPrintable(archive));
    m_collector->deleteLater();
    m_collector = nullptr;
    setEnabled(true);
    auto* alert = new QMessageBox(QMessageBox::Information, kova_text("B00001"), kova_text("B00001"),
                                  QMessageBox::NoButton, this);
    alert->setObjectName("log_collection_alert");
    // Saved only when it names the file it wrote; a collector that wrote
    // nothing (an unwritable desktop) has failed for the user.
    const bool saved = status == 0 && !archive.isEmpty();
    alert->setInformativeText(saved ? kova_text("B00023", "([FILE])", archive) : kova_text("B00024"));
    alert->addButton(kova_text("B00004"), QMessageBox::AcceptRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // status is captured by value since m_collector is already cleared. The help page opens
    // however the alert was closed.
    connect(alert, &QMessageBox::finished, this, [this, status] {
        QDesktopServices::openUrl(QUrl(QString("https://%1").arg(kova_text("B00092"))));
        emit logs_collected(status);
    });
    alert->setWindowModality(Qt::ApplicationModal);
    alert->show();
    alert->raise();
    alert->activateWindow();
}

void kova_about_window::on_btn_close() { hide(); }
