// The tray agent's update flow on its event loop: fetch the update
// information, check it, download the offered package into the download
// folder, verify it and hand it to the desktop's package installer.
// QtCore and QtNetwork only: every object here lives on the GUI thread.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSaveFile>
#include <QSettings>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kova_notification_center.h"
#include "kova_update_check.h"
#include "kova_updater.h"

class QNetworkReply;

// Name under which the fetched update information (its bytes; none when the
// fetch failed) is posted to the agent's notification centre.
constexpr char KOVA_UPDATE_XML_NOTIFICATION[] = "KOVA_UPDATE_XML_NOTIFICATION";

struct kova_update_config {
    kova_update_environment environment;
    std::string download_folder;   // the data folder's "download"
    std::string default_url;       // used when the preference is absent; empty: no check
    int timeout_ms = 30000;        // a transfer that stalls this long fails
    int64_t max_xml_bytes = 1 << 20;
    int64_t max_package_bytes = int64_t(1) << 30;
    QList<QSslCertificate> extra_ca_certificates;  // trusted besides the system's
};

class kova_update_manager : public QObject {
    Q_OBJECT

public:
    enum class state {
        idle,
        fetching,
        done,         // no update, or the flow ended on an error
        downloading,
        offered,      // a verified package waits for the user
        link_offered, // a package without a checksum: offered as a link to open
        installing,   // the package installer is running
        handed_over,  // the installer has it; the application should quit
    };
    Q_ENUM(state)

    // The update information goes through `center` (the application's own; the
    // process-wide default one when null).
    explicit kova_update_manager(kova_update_config config, kova_notification_center* center = nullptr,
                                 QObject* parent = nullptr);
    ~kova_update_manager() override;

    // Reads "kova_update_url" and "kova_update_skip" (absent: the defaults) and logs both.
    void load_prefs(QSettings& prefs);
    // The user's first preferred language, known once the string table is loaded.
    void set_language(const std::string& language) { m_config.environment.language = language; }
    void set_program_version(const std::string& version) { m_config.environment.program_version = version; }
    const QString& update_url() const { return m_update_url; }
    int update_skip() const { return m_update_skip; }

    // Receives the update information posted to the notification centre and
    // checks it on this object's thread.
    void register_notification();
    // The launch step: fetches unless skipped or no address is set.
    void start();
    // Fetches `url` and posts the answer as KOVA_UPDATE_XML_NOTIFICATION.
    void request(const QString& url);
    // Checks the answer to this object's own request and starts the download of a
    // newer package; anything else is ignored (one check per launch).
    void process_update_check(const std::optional<std::string>& text);
    // The Update window's yes: installs a verified package (or opens a
    // link offer in the browser). False when nothing was started.
    bool execute_installer();

    state current_state() const { return m_state; }
    const QString& download_version() const { return m_download_version; }
    const QStringList& download_summaries() const { return m_download_summaries; }
    const QString& download_url() const { return m_download_url; }
    const QString& download_file_path() const { return m_download_file_path; }

signals:
    void state_changed(kova_update_manager::state state);
    // A verified package waits (state offered) or a link offer was made: show the Update window.
    void update_ready();
    // Bytes received so far and expected (-1 when unknown) of the running download.
    void download_progress(qint64 received, qint64 total);
    // The package installer has the package: the application should quit the normal way.
    void quit_requested();

private:
    void set_state(state next);
    void start_download();
    void on_fetch_ready_read();
    void on_fetch_finished();
    void on_download_meta_data();
    void on_download_ready_read();
    void on_download_finished();
    void fail_download(const QString& reason);
    bool verify_file(const QString& path) const;
    bool launch_opener(const QString& argument);
    void poll_opener();

    kova_update_config m_config;
    kova_notification_center* m_center;
    QNetworkAccessManager m_network;
    kova_updater m_update_manager;
    uint64_t m_observer = 0;
    state m_state = state::idle;

    QString m_update_url;
    int m_update_skip = 0;

    QPointer<QNetworkReply> m_fetch;
    QByteArray m_fetch_data;
    bool m_fetch_too_large = false;

    QString m_download_version, m_download_url, m_download_file_name, m_download_file_path, m_download_sha256;
    QStringList m_download_summaries;
    QPointer<QNetworkReply> m_download_connection;
    std::unique_ptr<QSaveFile> m_download_data;
    QCryptographicHash m_download_hash{QCryptographicHash::Sha256};
    qint64 m_download_length = 0;
    qint64 m_download_received = 0;
    bool m_download_failed = false;

    pid_t m_opener = -1;
    QTimer m_opener_poll;
    qint64 m_opener_deadline = 0;
};
