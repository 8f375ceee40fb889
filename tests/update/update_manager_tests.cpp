// The update flow against a loopback HTTPS server with a certificate made by
// the test, and a stand-in xdg-open that records what it was asked to open.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QSettings>
#include <QSslCertificate>

#include <filesystem>
#include <memory>
#include <vector>

#include "kova_logger.h"
#include "kova_update_manager.h"
#include "test_process.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kova_test::file_exists;
using kova_test::read_lines;
using kova_test::read_text;
using kova_test::write_text;
using update_state = kova_update_manager::state;

// The server script is started in SetUp with a web root, the certificate and key, a request log
// and a port file.
const std::string kServer = std::string(KOVA_TESTS_DIR) + "/update/https_server.py";

// The condition is checked before each spin, so a condition that already holds returns at once.
// Between checks, Qt events run for up to 10 ms so that network replies and signals reach this
// thread. Returns false once more than `timeout` has passed.
bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// One certificate for the whole suite: making a key takes a moment on a busy machine.
class certificate {
public:
    certificate() {
        std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                              "-addext subjectAltName=IP:127.0.0.1 -keyout '" + m_dir.file("key.pem") + "' -out '" +
                              m_dir.file("cert.pem") + "' >/dev/null 2>&1";
        // If this throws inside the function-local static, the language retries the construction
        // on the next call to test_certificate().
        if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    }
    std::string cert() const { return m_dir.file("cert.pem"); }
    std::string key() const { return m_dir.file("key.pem"); }

private:
    // The folder lives as long as the static instance, so the files stay until the process ends.
    kova_test::temp_dir m_dir;
};

const certificate& test_certificate() {
    static certificate instance;
    return instance;
}

// toHex gives lower-case digits: 64 characters for a SHA-256 digest.
std::string sha256_hex(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

class UpdateManagerTest : public ::testing::Test {
protected:
    // Each test gets its own server, web root and bin folder, so the request log and the download
    // folder start empty.
    void SetUp() override {
        fs::create_directories(m_dir.file("www"));
        fs::create_directories(m_dir.file("bin"));
        m_server = std::make_unique<kova_test::program>(
            std::vector<std::string>{"/usr/bin/python3", kServer, "--root", m_dir.file("www"), "--cert",
                                     test_certificate().cert(), "--key", test_certificate().key(), "--requests",
                                     m_dir.file("requests"), "--port-file", m_dir.file("port")},
            m_dir.file("server.log"));
        // The port file appears once the server has bound.
        ASSERT_TRUE(kova_test::wait_until([&] { return file_exists(m_dir.file("port")); }, 20s))
            << read_text(m_dir.file("server.log"));
        // The file's whole text is placed into the URL, so this relies on the file holding only
        // the port number.
        m_base = "https://127.0.0.1:" + read_text(m_dir.file("port"));
        // The stand-in records its arguments and answers with the status in "opener-status" (0 without it).
        write_text(m_dir.file("bin/xdg-open"),
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + m_dir.file("opened") + "'\n"
                   "exit $(cat '" + m_dir.file("opener-status") + "' 2>/dev/null || echo 0)\n");
        // owner_all makes the script executable. It shadows the real xdg-open because m_path puts
        // bin first.
        fs::permissions(m_dir.file("bin/xdg-open"), fs::perms::owner_all);
        // Logs go into the test folder. log_text reads "<process name>-0.log" from there.
        CVDebugSetManualLogPath(m_dir.path().c_str());
        // "package bytes " is 14 characters, so the package is 300014 bytes. The last progress
        // signal must report that total.
        m_package = "package bytes " + std::string(300000, 'p');
        write_text(m_dir.file("www/slatework_1.2_amd64.deb"), m_package);
    }

    // The server is stopped before the fixture's temporary folder, with its files, is removed.
    void TearDown() override { m_server.reset(); }

    kova_update_config config(const std::string& default_url = "") {
        kova_update_config result;
        // Current program version 1.1 is older than the offered 1.2, and OS version 12.0 lies
        // inside the document's range starting at 11, so publish_package yields an offer.
        result.environment = {"debian", "12.0", "en-US", "1.1"};
        result.download_folder = m_dir.file("data/download");
        result.default_url = default_url;
        // A short timeout keeps the stalled-download case to about a second and a half.
        result.timeout_ms = 1500;
        // The manager is told to trust the test's self-signed certificate.
        result.extra_ca_certificates = QSslCertificate::fromPath(QString::fromStdString(test_certificate().cert()));
        return result;
    }

    // An update information document offering `version` at `location`.
    void publish(const std::string& version, const std::string& location, const std::string& sha256_element) {
        // The sha256 element is inserted verbatim, so tests can pass a correct, malformed or
        // missing checksum.
        write_text(m_dir.file("www/update.xml"),
                   "<?xml version=\"1.0\"?><tandri><tandri_update_info update_info_version=\"1.0.2\">"
                   "<info os=\"Debian\"><os_version from=\"11\"><package><version>" + version +
                   "</version><location>" + location + "</location>" + sha256_element +
                   "<update_summary><korean><summary>k1</summary></korean><english><summary>e1</summary>"
                   "<summary>e2</summary></english></update_summary></package></os_version></info>"
                   "</tandri_update_info></tandri>");
    }

    void publish_package(const std::string& path = "/slatework_1.2_amd64.deb") {
        publish("1.2", m_base + path, "<sha256>" + sha256_hex(m_package) + "</sha256>");
    }

    // A manager with its preferences, started as at launch; waits until the flow settles.
    std::unique_ptr<kova_update_manager> run(const kova_update_config& settings, const std::string& url, int skip = 0) {
        // The same preference file is reused by every run() in a test, so both keys are rewritten
        // each time. An empty `url` removes the key, which lets the default address take effect.
        QSettings prefs(QString::fromStdString(m_dir.file("prefs.conf")), QSettings::IniFormat);
        if (url.empty())
            prefs.remove("kova_update_url");
        else
            prefs.setValue("kova_update_url", QString::fromStdString(url));
        prefs.setValue("kova_update_skip", skip);
        // Signals are connected before start(), so progress and quit requests from the first
        // moments are not missed.
        auto manager = std::make_unique<kova_update_manager>(settings, &m_center);
        QObject::connect(manager.get(), &kova_update_manager::download_progress,
                         [this](qint64 received, qint64 total) { m_progress.push_back({received, total}); });
        QObject::connect(manager.get(), &kova_update_manager::quit_requested, [this] { ++m_quit; });
        // Preferences are loaded, then the notification is registered, then the flow starts, the
        // same order as at launch.
        manager->load_prefs(prefs);
        manager->register_notification();
        manager->start();
        settle(*manager);
        return manager;
    }

    static void settle(kova_update_manager& manager) {
        // EXPECT rather than ASSERT: on a timeout the failure is recorded, and the caller still
        // receives the manager in whatever state it reached.
        EXPECT_TRUE(spin_until(
            [&] {
                update_state s = manager.current_state();
                return s != update_state::fetching && s != update_state::downloading && s != update_state::installing;
            },
            30s));
    }

    std::vector<std::string> requests() const { return read_lines(m_dir.file("requests")); }
    size_t requests_for(const std::string& path) const {
        size_t count = 0;
        // A bool adds 0 or 1, so this counts lines that equal the path exactly. A request with a
        // query string would not count.
        for (const std::string& line : requests()) count += line == path;
        return count;
    }
    std::string log_text() const { return read_text(m_dir.file(kova_logger_process_name() + "-0.log")); }
    std::vector<std::string> download_folder() const {
        std::vector<std::string> names;
        // The error_code overload turns a missing download folder into an empty list instead of an
        // exception.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(m_dir.file("data/download"), ec))
            names.push_back(entry.path().filename());
        return names;
    }
    // The downloaded file takes the last path segment of the package location.
    std::string installed_path() const { return m_dir.file("data/download/slatework_1.2_amd64.deb"); }

    kova_test::temp_dir m_dir;
    // m_path is declared after m_dir, so the folder exists when the PATH value is built from it.
    kova_test::scoped_env m_path{"PATH", m_dir.file("bin") + ":" + std::getenv("PATH")};
    std::unique_ptr<kova_test::program> m_server;
    std::string m_base, m_package;
    kova_notification_center m_center;  // the application's own, as the tray agent has
    // Each download_progress signal appends its (received, total) pair.
    std::vector<std::pair<qint64, qint64>> m_progress;
    // Counts quit_requested signals. The manager asks the application to quit only after a
    // successful hand-over.
    int m_quit = 0;
};

TEST_F(UpdateManagerTest, NewerPackageIsDownloadedWithProgressVerifiedAndHandedToTheInstaller) {
    publish_package();
    auto manager = run(config(), m_base + "/update.xml");
    // `offered` means the package was downloaded and its checksum matched.
    ASSERT_EQ(manager->current_state(), update_state::offered) << log_text();
    EXPECT_EQ(read_text(installed_path()), m_package);
    EXPECT_EQ(download_folder(), std::vector<std::string>{"slatework_1.2_amd64.deb"});
    EXPECT_EQ(manager->download_version().toStdString(), "1.2");
    EXPECT_EQ(manager->download_summaries(), (QStringList{"e1", "e2"}));
    ASSERT_FALSE(m_progress.empty());
    EXPECT_EQ(m_progress.back(), (std::pair<qint64, qint64>(m_package.size(), m_package.size())));
    std::string log = log_text();
    EXPECT_NE(log.find("prefs: kova_update_url: " + m_base + "/update.xml"), std::string::npos);
    EXPECT_NE(log.find("prefs: kova_update_skip: 0"), std::string::npos);
    EXPECT_NE(log.find("createFileAtPath, fRet: 1, m_download_file_path: " + installed_path()), std::string::npos);
    EXPECT_FALSE(file_exists(m_dir.file("opened"))) << "nothing is installed before the user agrees";

    ASSERT_TRUE(manager->execute_installer());
    settle(*manager);
    // Exactly one argument, the downloaded path, was given to the opener.
    EXPECT_EQ(read_lines(m_dir.file("opened")), std::vector<std::string>{installed_path()});
    EXPECT_EQ(manager->current_state(), update_state::handed_over);
    EXPECT_EQ(m_quit, 1);
    EXPECT_NE(log_text().find("executeTask status: 0"), std::string::npos);
}

TEST_F(UpdateManagerTest, InstallerThatFailsKeepsTheApplicationAndTheFile) {
    publish_package();
    write_text(m_dir.file("opener-status"), "3");
    auto manager = run(config(), m_base + "/update.xml");
    ASSERT_EQ(manager->current_state(), update_state::offered);
    ASSERT_TRUE(manager->execute_installer());
    settle(*manager);
    // After a failed installer the flow returns to `offered`, keeps the file and asks nothing to
    // quit, so the user can try again.
    EXPECT_EQ(manager->current_state(), update_state::offered);
    EXPECT_EQ(m_quit, 0);
    EXPECT_TRUE(file_exists(installed_path()));
    EXPECT_NE(log_text().find("executeTask status: 3"), std::string::npos);
}

TEST_F(UpdateManagerTest, SkipMakesNoRequestAndNoAddressSkipsWithOneLine) {
    publish_package();
    // A skip value of 1 leaves the manager idle. The published document is never fetched.
    auto skipped = run(config(), m_base + "/update.xml", 1);
    EXPECT_EQ(skipped->current_state(), update_state::idle);
    EXPECT_NE(log_text().find("prefs: kova_update_skip: 1"), std::string::npos);

    // With no preference and no default address, the check ends at once as `done`.
    auto no_address = run(config(""), "");
    EXPECT_EQ(no_address->current_state(), update_state::done);
    std::string log = log_text();
    size_t first = log.find("no update address set, update check skipped");
    EXPECT_NE(first, std::string::npos);
    // Searching again after the first hit shows that the message was logged only once.
    EXPECT_EQ(log.find("no update address set", first + 1), std::string::npos);
    // The request log is shared by both runs, so this shows that neither of them reached the
    // server.
    EXPECT_TRUE(requests().empty());
}

TEST_F(UpdateManagerTest, DefaultAddressAppliesWithoutThePreference) {
    publish_package();
    auto manager = run(config(m_base + "/update.xml"), "");
    EXPECT_EQ(manager->current_state(), update_state::offered);
    // The default address from the configuration is used when the preference is absent, and it is
    // fetched exactly once.
    EXPECT_EQ(requests_for("/update.xml"), 1u);
}

TEST_F(UpdateManagerTest, BadAnswersEndTheFlowWithTheVersionError) {
    struct answer_case {
        const char* path;
        const char* extra_line;
    };
    // The broken document stops in the middle of an attribute, so it is not well-formed XML.
    write_text(m_dir.file("www/broken.xml"), "<tandri><tandri_update_info update_info_version=");
    // Only broken.xml is written to the web root, so the server itself answers the /status and
    // /huge.xml paths. The limit in the expected line, 1048576 bytes, is 1 MiB.
    const answer_case cases[] = {
        {"/status/404", nullptr},
        {"/status/500", nullptr},
        {"/broken.xml", nullptr},
        {"/huge.xml", "update xml refused, larger than 1048576 bytes"},
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.path);
        // Removing the log lets each case's checks see only its own lines.
        std::remove(m_dir.file(kova_logger_process_name() + "-0.log").c_str());
        auto manager = run(config(), m_base + c.path);
        EXPECT_EQ(manager->current_state(), update_state::done);
        std::string log = log_text();
        EXPECT_NE(log.find("failed to get version from update xml"), std::string::npos) << log;
        if (c.extra_line) {
            EXPECT_NE(log.find(c.extra_line), std::string::npos) << log;
        }
    }
    EXPECT_TRUE(download_folder().empty());
}

TEST_F(UpdateManagerTest, EqualVersionDownloadsNothing) {
    publish_package();
    kova_update_config settings = config();
    // Compared with the offered "1.2", "1.2.0" is equal, because a missing part counts as zero. So
    // nothing is fetched.
    settings.environment.program_version = "1.2.0";
    auto manager = run(settings, m_base + "/update.xml");
    EXPECT_EQ(manager->current_state(), update_state::done);
    EXPECT_EQ(requests_for("/slatework_1.2_amd64.deb"), 0u);
    EXPECT_NE(log_text().find("current_version: 1.2.0, latest_version: 1.2, equal or older version"), std::string::npos);
}

TEST_F(UpdateManagerTest, ExistingDownloadIsNotFetchedAgainUnlessItDoesNotMatch) {
    publish_package();
    fs::create_directories(m_dir.file("data/download"));
    // A file with the package's exact bytes already sits where the download would land.
    write_text(installed_path(), m_package);
    auto kept = run(config(), m_base + "/update.xml");
    EXPECT_EQ(kept->current_state(), update_state::offered);
    // Its checksum matches, so the offer is made without downloading again.
    EXPECT_EQ(requests_for("/slatework_1.2_amd64.deb"), 0u);

    write_text(installed_path(), "an older package of the same name");
    auto refetched = run(config(), m_base + "/update.xml");
    EXPECT_EQ(refetched->current_state(), update_state::offered);
    // The request count covers both runs, so 1 means only the second run fetched the package. That
    // run replaced the mismatching file.
    EXPECT_EQ(requests_for("/slatework_1.2_amd64.deb"), 1u);
    EXPECT_EQ(read_text(installed_path()), m_package);
}

TEST_F(UpdateManagerTest, InterruptedOrStalledDownloadLeavesNoFile) {
    // Each location ends in the same file name, so each would land at the same path.
    for (const char* path : {"/cut/slatework_1.2_amd64.deb", "/stall/slatework_1.2_amd64.deb",
                             "/status/404/slatework_1.2_amd64.deb"}) {
        SCOPED_TRACE(path);
        publish("1.2", m_base + path, "<sha256>" + sha256_hex(m_package) + "</sha256>");
        auto manager = run(config(), m_base + "/update.xml");
        EXPECT_EQ(manager->current_state(), update_state::done) << log_text();
        // No partial file is left. front() is only evaluated when the folder is not empty.
        EXPECT_TRUE(download_folder().empty()) << download_folder().front();
        EXPECT_NE(log_text().find("download failed"), std::string::npos);
    }
    EXPECT_FALSE(file_exists(m_dir.file("opened")));
}

TEST_F(UpdateManagerTest, WrongChecksumIsNeverInstalled) {
    // The checksum has the right form, so the offer passes the checks and the file is downloaded.
    // It differs from the digest of m_package, so the file is then removed.
    publish("1.2", m_base + "/slatework_1.2_amd64.deb", "<sha256>" + std::string(64, '0') + "</sha256>");
    auto mismatch = run(config(), m_base + "/update.xml");
    EXPECT_EQ(mismatch->current_state(), update_state::done);
    EXPECT_TRUE(download_folder().empty());
    // Without an offer there is nothing to hand over, so the installer reports false.
    EXPECT_FALSE(mismatch->execute_installer());
    EXPECT_NE(log_text().find("sha256 mismatch"), std::string::npos);

    // A file changed after its check is caught just before installing.
    publish_package();
    auto changed = run(config(), m_base + "/update.xml");
    ASSERT_EQ(changed->current_state(), update_state::offered);
    // The file is rewritten after it was verified. execute_installer checks it again, deletes it
    // and ends the flow without opening anything.
    write_text(installed_path(), "changed meanwhile");
    EXPECT_FALSE(changed->execute_installer());
    EXPECT_EQ(changed->current_state(), update_state::done);
    EXPECT_FALSE(file_exists(installed_path()));
    EXPECT_FALSE(file_exists(m_dir.file("opened")));
    EXPECT_EQ(m_quit, 0);
}

TEST_F(UpdateManagerTest, UnsafeOffersAreRefused) {
    struct refused_case {
        std::string update_url;
        std::string location;
        std::string sha256_element;
        const char* line;
    };
    // The same port with the http scheme, used both for the update address and for package
    // locations.
    const std::string http_base = "http://127.0.0.1:" + read_text(m_dir.file("port"));
    const std::string good_sum = "<sha256>" + sha256_hex(m_package) + "</sha256>";
    // The cases are, in order: a package over plain http, a location that is not a .deb name, a
    // checksum that is not 64 hex digits, and an update address over plain http. Each is refused
    // before any download.
    const refused_case cases[] = {
        {m_base + "/update.xml", http_base + "/slatework_1.2_amd64.deb", good_sum, "refused package location, not https"},
        {m_base + "/update.xml", m_base + "/run-me.sh", good_sum, "refused package, location"},
        {m_base + "/update.xml", m_base + "/slatework_1.2_amd64.deb", "<sha256>xyz</sha256>", "refused package, location"},
        {http_base + "/update.xml", m_base + "/slatework_1.2_amd64.deb", good_sum, "refused update address, not https"},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.line);
        publish("1.2", c.location, c.sha256_element);
        auto manager = run(config(), c.update_url);
        EXPECT_EQ(manager->current_state(), update_state::done);
        EXPECT_NE(log_text().find(c.line), std::string::npos);
        EXPECT_FALSE(manager->execute_installer());
    }
    // No case requested the package or the script.
    EXPECT_EQ(requests_for("/slatework_1.2_amd64.deb"), 0u);
    EXPECT_EQ(requests_for("/run-me.sh"), 0u);
    EXPECT_TRUE(download_folder().empty());
    EXPECT_FALSE(file_exists(m_dir.file("opened")));
}

TEST_F(UpdateManagerTest, OfferWithoutChecksumIsALinkForTheBrowser) {
    // Without a checksum element the file cannot be verified, so it is only offered as a link.
    publish("1.2", m_base + "/slatework_1.2_amd64.deb", "");
    auto manager = run(config(), m_base + "/update.xml");
    ASSERT_EQ(manager->current_state(), update_state::link_offered);
    EXPECT_EQ(requests_for("/slatework_1.2_amd64.deb"), 0u);
    ASSERT_TRUE(manager->execute_installer());
    // The stand-in creates the file before it writes the line.
    ASSERT_TRUE(spin_until([&] { return !read_lines(m_dir.file("opened")).empty(); }, 10s));
    // The opener receives the package URL itself instead of a downloaded file.
    EXPECT_EQ(read_lines(m_dir.file("opened")), std::vector<std::string>{m_base + "/slatework_1.2_amd64.deb"});
    // Opening a link in the browser does not ask the application to quit.
    EXPECT_EQ(m_quit, 0);
    EXPECT_TRUE(download_folder().empty());
}

TEST_F(UpdateManagerTest, OversizedPackageIsRefused) {
    publish_package();
    kova_update_config settings = config();
    // The 1000-byte limit is far below the 300014-byte package, so the download is refused and
    // nothing is kept.
    settings.max_package_bytes = 1000;
    auto manager = run(settings, m_base + "/update.xml");
    EXPECT_EQ(manager->current_state(), update_state::done);
    EXPECT_TRUE(download_folder().empty());
    EXPECT_NE(log_text().find("package larger than allowed"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
    // The application object must exist before any test, because spin_until and the manager's
    // network replies rely on its event loop.
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
