/*
 * Exercises the server's configuration manager against a real INI file in a temporary data folder
 * named by KOVA_DATA_DIR, checking both the file's exact text and the log. Each test first calls
 * kova_server_core_config_manager_init, which loads the file or rebuilds it into the global
 * g_context. The tests then call getters and setters whose effects they read straight back from
 * the file. TearDown clears the log path and g_context, so the next test's init starts fresh. The
 * tests cover defaults, permissions, malformed and oversized input, uuid checks, the 64-section
 * least-recently-used limit, concurrent writers, and refusing links or foreign files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "kova_logger.h"
#include "kova_server_core_conf_manager.h"
#include "test_support.h"

namespace {

class ConfigTest : public ::testing::Test {
protected:
    // Sends the log into the temporary folder so that log_text can read what each test logged.
    void SetUp() override { CVDebugSetManualLogPath(m_dir.path().c_str()); }
    void TearDown() override {
        g_tszLogFilePath[0] = '\0';
        g_context.m_config_path.clear();
        g_context.m_config_tree.clear();
    }
    std::string config_file() const { return m_dir.file("data/configuration.ini"); }
    std::string config_text() const { return kova_test::read_text(config_file()); }
    // The log file name is the process name followed by -0.
    std::string log_text() { return kova_test::read_text(m_dir.file(kova_logger_process_name() + "-0.log")); }

    // Builds a fresh client context whose uuid field holds the given text; the uuid picks the file
    // section used for that client's settings.
    static std::shared_ptr<__KOVA_CLIENT_CONTEXT> client(const std::u16string& uuid) {
        auto context = std::make_shared<__KOVA_CLIENT_CONTEXT>();
        kova_write_text16(context->m_client_info.client_uuid, KOVA_TEXT16_UNITS(context->m_client_info.client_uuid), uuid);
        return context;
    }
    static void set_name(__KOVA_CLIENT_CONTEXT& context, const std::u16string& name) {
        // Zero-fills first, so the copied name is terminated and leaves no tail of an earlier,
        // longer name; the name must fit the buffer.
        std::fill(std::begin(context.m_display_name), std::end(context.m_display_name), u'\0');
        std::copy(name.begin(), name.end(), context.m_display_name);
    }

    kova_test::temp_dir m_dir;
    // Declared after m_dir because it is built from m_dir's path, and members are initialised in
    // declaration order.
    kova_test::scoped_env m_data{"KOVA_DATA_DIR", m_dir.file("data")};
};

TEST_F(ConfigTest, NoFileGivesCommonDefaultsInAPrivateFile) {
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    // With no file, init writes only the common section, with clone mode off.
    EXPECT_EQ(config_text(), "[common]\nclone_mode_checked=0\n");
    struct stat info;
    ASSERT_EQ(stat(config_file().c_str(), &info), 0);
    // The new file is readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(kova_server_core_config_manager_get_common_option_clone_mode_checked(), 0);
}

TEST_F(ConfigTest, ExistingValuesAreReadAndKept) {
    std::filesystem::create_directories(m_dir.file("data"));
    kova_test::write_text(config_file(), "[common]\nclone_mode_checked=1\nslatework_key=1234\n");
    chmod(config_file().c_str(), 0644);
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    EXPECT_EQ(kova_server_core_config_manager_get_common_option_clone_mode_checked(), 1);
    EXPECT_EQ(kova_server_core_config_manager_get_key(KOVA_CLIENT_APP_TYPE_SLATEWORK), 1234u);
    struct stat info;
    ASSERT_EQ(stat(config_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);  // tightened by the first save
}

TEST_F(ConfigTest, MalformedFileIsLoggedEmptiedAndRebuiltWithoutLoggingTheKey) {
    std::filesystem::create_directories(m_dir.file("data"));
    kova_test::write_text(config_file(), "[common]\nslatework_key=987654\nthis line is broken\n");
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    EXPECT_EQ(config_text(), "[common]\nclone_mode_checked=0\n");
    std::string text = log_text();
    // The raw contents are logged before the rebuild with the key's value masked as ***; the last
    // check confirms the real value appears nowhere in the log.
    EXPECT_NE(text.find(".ini contents ==>\n[common]\nslatework_key=***\nthis line is broken"), std::string::npos);
    EXPECT_NE(text.find("failed to read configuration file. ec: "), std::string::npos);
    EXPECT_NE(text.find("try reinit .ini"), std::string::npos);
    EXPECT_EQ(text.find("987654"), std::string::npos);
}

TEST_F(ConfigTest, UnwritableFolderFailsInit) {
    // blocker is a regular file, so no data folder can be created under it and init returns -1.
    kova_test::write_text(m_dir.file("blocker"), "");
    // Overrides the fixture's KOVA_DATA_DIR for this test only.
    kova_test::scoped_env data("KOVA_DATA_DIR", m_dir.file("blocker/data"));
    EXPECT_EQ(kova_server_core_config_manager_init(), -1);
    std::string text = log_text();
    EXPECT_NE(text.find("createDirectoryAtPath error, NSError: "), std::string::npos);
    EXPECT_NE(text.find("failed to reinit .ini"), std::string::npos);
}

TEST_F(ConfigTest, ClientSettingsRoundTrip) {
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    auto stored = client(u"6F9619FF-8B86-D011-B42D-00C04FC964FF");
    set_name(*stored, u"DP-1");
    stored->display_scaling = 2;
    stored->m_frame_rate = 30;
    ASSERT_TRUE(kova_server_core_config_manager_set_client_info(stored));
    EXPECT_NE(config_text().find("[6F9619FF-8B86-D011-B42D-00C04FC964FF]\nclient_current_display_name=DP-1\n"
                                 "display_scaling=2\nframe_rate=30\n"),
              std::string::npos);

    // Reinitialising drops the in-memory tree and reloads it from disk, so the reads below show
    // that the saved text round-trips.
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);  // read back from the file
    auto loaded = client(u"6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_TRUE(kova_server_core_config_manager_get_client_info(loaded));
    EXPECT_EQ(std::u16string(loaded->m_display_name), u"DP-1");
    EXPECT_EQ(loaded->display_scaling, 2);
    EXPECT_EQ(loaded->m_frame_rate, 30);
    // Both intervals derive from the rate: 1000 / 30 gives 33 ms in integer division, and 33000
    // µs.
    EXPECT_EQ(loaded->m_frame_interval_ms, 33u);
    EXPECT_EQ(loaded->m_frame_interval_us, 33000u);
    EXPECT_NE(log_text().find("client_current_display_name: DP-1"), std::string::npos);
}

TEST_F(ConfigTest, LoadingClientSettingsHandlesMissingEmptyAndBadValues) {
    std::filesystem::create_directories(m_dir.file("data"));
    std::string long_name(300, 'n');
    kova_test::write_text(config_file(),
                          "[empty]\nclient_current_display_name=\nframe_rate=0\n"
                          "[negative]\nframe_rate=-5\ndisplay_scaling=abc\nright_click_detect_time=700\n"
                          "[long]\nclient_current_display_name=" + long_name + "\nframe_rate=100000\n");
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    // Found is expected only for the section with a non-empty display name; frame rates of 0, -5
    // and 100000 all leave the default 60, whose interval is 1000 / 60 = 16 ms.
    struct {
        std::u16string uuid;
        bool found;
        uint16_t frame_rate;
        uint32_t right_click;
    } cases[] = {
        {u"unknown", false, 60, 1000},
        {u"empty", false, 60, 1000},
        {u"negative", false, 60, 700},
        {u"long", true, 60, 1000},
    };
    for (const auto& c : cases) {
        auto context = client(c.uuid);
        set_name(*context, u"before");
        EXPECT_EQ(kova_server_core_config_manager_get_client_info(context), c.found);
        EXPECT_EQ(context->m_frame_rate, c.frame_rate);
        EXPECT_EQ(context->m_frame_interval_ms, 16u);
        // The value 700 is taken from the negative section even though that same lookup reports
        // not found; every other section keeps 1000.
        EXPECT_EQ(context->right_click_detect_time, c.right_click);
        EXPECT_EQ(context->display_scaling, 0);
        // Where nothing is found, the name set beforehand must survive untouched.
        if (!c.found) {
            EXPECT_EQ(std::u16string(context->m_display_name), u"before");
        }
    }
    auto long_client = client(u"long");
    kova_server_core_config_manager_get_client_info(long_client);
    // The stored 300-character name is cut to 255 units with a terminator at index 255, and the
    // cut is logged as a warning.
    EXPECT_EQ(std::u16string(long_client->m_display_name), std::u16string(255, u'n'));
    EXPECT_EQ(long_client->m_display_name[255], u'\0');
    EXPECT_NE(log_text().find("[GENERAL:WARN]"), std::string::npos);
}

TEST_F(ConfigTest, UuidsThatCannotNameASectionAreRefused) {
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    ASSERT_TRUE(kova_server_core_config_manager_set_key(KOVA_CLIENT_APP_TYPE_SLATEWORK, 42));
    // Each uuid holds a character or sequence that would break a section header or the file's
    // layout, including the empty string and one that would open a [common] section.
    std::u16string bad[] = {u"", u"a]\n[common", u"a=b", u"x/y", u"with space", u"new\nline", u"\x010A" u"x"};
    for (const auto& uuid : bad) {
        auto context = client(uuid);
        set_name(*context, u"DP-1");
        EXPECT_FALSE(kova_server_core_config_manager_set_client_info(context));
        EXPECT_FALSE(kova_server_core_config_manager_set_virtual_display_resolution(context, 1, 2));
    }
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    // The earlier key survives the refusals and the file holds nothing else, so a refused write
    // leaves no partial section behind.
    EXPECT_EQ(kova_server_core_config_manager_get_key(KOVA_CLIENT_APP_TYPE_SLATEWORK), 42u);
    EXPECT_EQ(config_text(), "[common]\nclone_mode_checked=0\nslatework_key=42\n");
}

TEST_F(ConfigTest, DottedUuidStaysOneSection) {
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    // Dots in a uuid must not split it into nested sections.
    auto context = client(u"com.example.app");
    set_name(*context, u"HDMI-1");
    ASSERT_TRUE(kova_server_core_config_manager_set_client_info(context));
    EXPECT_NE(config_text().find("[com.example.app]\nclient_current_display_name=HDMI-1\n"), std::string::npos);
}

TEST_F(ConfigTest, DisplayNameWithLineBreakIsNotStored) {
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    auto context = client(u"device-1");
    // A newline in the name would let it inject a [common] section, so the whole write is refused
    // and the file stays at its defaults.
    set_name(*context, u"DP-1\n[common]\nslatework_key=1");
    EXPECT_FALSE(kova_server_core_config_manager_set_client_info(context));
    EXPECT_EQ(config_text(), "[common]\nclone_mode_checked=0\n");
}

TEST_F(ConfigTest, VirtualDisplayResolution) {
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    auto context = client(u"device-1");
    int width = 0, height = 0;
    // A client with no stored resolution reports false.
    EXPECT_FALSE(kova_server_core_config_manager_get_virtual_display_resolution(context, &width, &height));
    ASSERT_TRUE(kova_server_core_config_manager_set_virtual_display_resolution(context, 1920, 1080));
    // Stored as WIDTHxHEIGHT under the client's own section.
    EXPECT_NE(config_text().find("[device-1]\nlast_used_resolution=1920x1080\n"), std::string::npos);
    EXPECT_TRUE(kova_server_core_config_manager_get_virtual_display_resolution(context, &width, &height));
    EXPECT_EQ(width, 1920);
    EXPECT_EQ(height, 1080);
}

TEST_F(ConfigTest, OneKeyForEveryApplicationType) {
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    EXPECT_EQ(kova_server_core_config_manager_get_key(KOVA_CLIENT_APP_TYPE_SLATEWORK), 0u);
    EXPECT_EQ(config_text(), "[common]\nclone_mode_checked=0\n");  // a missing key is not saved by a read
    ASSERT_TRUE(kova_server_core_config_manager_set_key(KOVA_CLIENT_APP_TYPE_TANDRI, 4000000000u));
    // One key is shared by all application types: set through TANDRI, it reads back through
    // SLATEWORK and is saved as slatework_key. The value 4000000000 lies above the signed 32-bit
    // maximum, so the full unsigned range is checked.
    EXPECT_EQ(kova_server_core_config_manager_get_key(KOVA_CLIENT_APP_TYPE_SLATEWORK), 4000000000u);
    EXPECT_EQ(kova_server_core_config_manager_get_key(KOVA_CLIENT_APP_TYPE_TANDRI), 4000000000u);
    EXPECT_NE(config_text().find("slatework_key=4000000000\n"), std::string::npos);
}

TEST_F(ConfigTest, ServerUuidIsCreatedOnceThenStays) {
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    std::u16string first = kova_server_core_config_manager_get_server_uuid();
    std::string narrow = CVDebugTraceW2A(first.c_str());
    // The generated uuid must have the lowercase version 4 form: its third group starts with 4 and
    // its fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(narrow, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << narrow;
    EXPECT_NE(config_text().find("server_uuid=" + narrow + "\n"), std::string::npos);
    // Repeated reads and a reload return the same value, so the uuid is made once and then kept in
    // the file.
    EXPECT_EQ(kova_server_core_config_manager_get_server_uuid(), first);
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    EXPECT_EQ(kova_server_core_config_manager_get_server_uuid(), first);
}

TEST_F(ConfigTest, CommonOptionAndCleanupSave) {
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    ASSERT_TRUE(kova_server_core_config_manager_set_common_option_clone_mode_checked(1));
    EXPECT_EQ(config_text(), "[common]\nclone_mode_checked=1\n");
    // Deleting the file shows that cleanup rewrites it from memory.
    std::remove(config_file().c_str());
    EXPECT_EQ(kova_server_core_config_manager_cleanup(), 0);
    EXPECT_EQ(config_text(), "[common]\nclone_mode_checked=1\n");
}

TEST_F(ConfigTest, ConcurrentWritersNeverCorruptTheFile) {
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    std::vector<std::thread> threads;
    // Four threads each make 50 writes to their own section and to the shared key.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            auto context = client(u"device-" + std::u16string(1, static_cast<char16_t>(u'0' + t)));
            for (int i = 0; i < 50; ++i) {
                context->m_frame_rate = static_cast<uint16_t>(i + 1);
                kova_server_core_config_manager_set_client_info(context);
                kova_server_core_config_manager_set_key(KOVA_CLIENT_APP_TYPE_SLATEWORK, static_cast<uint32_t>(i));
            }
        });
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    for (int t = 0; t < 4; ++t) {
        auto context = client(u"device-" + std::u16string(1, static_cast<char16_t>(u'0' + t)));
        kova_server_core_config_manager_get_client_info(context);
        // The last write of each thread sets frame rate i + 1 = 50, for i = 49.
        EXPECT_EQ(context->m_frame_rate, 50);
    }
    // Every thread's last key write is 49, so the final value is 49 whatever the interleaving.
    EXPECT_EQ(kova_server_core_config_manager_get_key(KOVA_CLIENT_APP_TYPE_SLATEWORK), 49u);
}

}  // namespace

namespace {

class ConfigLimitTest : public ConfigTest {
protected:
    // Builds the uuids client-1, client-2 and so on, widened from ASCII.
    static std::u16string uuid(int n) {
        std::string text = "client-" + std::to_string(n);
        return std::u16string(text.begin(), text.end());
    }
    void store(int n) {
        auto context = client(uuid(n));
        set_name(*context, u"DP-1");
        ASSERT_TRUE(kova_server_core_config_manager_set_client_info(context));
    }
    bool section_in_file(int n) const {
        return config_text().find("[client-" + std::to_string(n) + "]\n") != std::string::npos;
    }
    // Counts every [ in the file, which equals the number of sections as long as no value holds a
    // [.
    size_t sections_in_file() const {
        std::string text = config_text();
        size_t count = 0;
        for (size_t at = text.find('['); at != std::string::npos; at = text.find('[', at + 1)) ++count;
        return count;
    }
};

}  // namespace

TEST_F(ConfigLimitTest, KeepsTheSixtyFourMostRecentlyUsedClientSections) {
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    // Stores 64 client sections after common; each store counts as a use.
    for (int n = 1; n <= 64; ++n) store(n);
    EXPECT_EQ(sections_in_file(), 65u);  // common and 64 clients
    // Client 1 is used again (its settings loaded): client 2 is now the oldest.
    auto again = client(uuid(1));
    // Loading settings counts as a use: client 1 becomes the most recent, so client 2 is the next
    // to go.
    EXPECT_TRUE(kova_server_core_config_manager_get_client_info(again));
    store(65);
    EXPECT_EQ(sections_in_file(), 65u);
    EXPECT_TRUE(section_in_file(1));
    EXPECT_FALSE(section_in_file(2));
    EXPECT_TRUE(section_in_file(65));
    EXPECT_NE(log_text().find("client section client-2 dropped: least recently used of more than 64"),
              std::string::npos);
    // A resolution stored for a new client counts as a use too.
    ASSERT_TRUE(kova_server_core_config_manager_set_virtual_display_resolution(client(uuid(66)), 1920, 1080));
    // Client 66 pushes out client 3, the oldest once client 2 is gone.
    EXPECT_FALSE(section_in_file(3));
    EXPECT_TRUE(section_in_file(66));
    EXPECT_NE(config_text().find("[common]\nclone_mode_checked=0\n"), std::string::npos);

    // The order survives a restart: the file lists the least recently used first.
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    store(67);
    EXPECT_FALSE(section_in_file(4));
    EXPECT_TRUE(section_in_file(1));
    EXPECT_EQ(sections_in_file(), 65u);
}

TEST_F(ConfigTest, AFolderAtTheConfigurationPathGivesDefaultsAndNoSave) {
    // With a folder at the file's path, both reading and writing the configuration fail.
    std::filesystem::create_directories(config_file());
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    EXPECT_EQ(kova_server_core_config_manager_get_common_option_clone_mode_checked(), 0);
    EXPECT_EQ(kova_server_core_config_manager_get_key(KOVA_CLIENT_APP_TYPE_SLATEWORK), 0u);
    // set_key reports failure because nothing can be saved, yet the value stays in memory.
    EXPECT_FALSE(kova_server_core_config_manager_set_key(KOVA_CLIENT_APP_TYPE_SLATEWORK, 42));
    EXPECT_EQ(kova_server_core_config_manager_get_key(KOVA_CLIENT_APP_TYPE_SLATEWORK), 42u);  // kept in memory
    EXPECT_EQ(kova_server_core_config_manager_cleanup(), 0);
    // Cleanup succeeds and leaves the folder in place.
    EXPECT_TRUE(std::filesystem::is_directory(config_file()));
    EXPECT_NE(log_text().find("is not a regular file: running with defaults, settings are not saved"),
              std::string::npos);
}

namespace {

// Holds one path's text and permission bits, for comparing before and after.
struct file_state {
    std::string text;
    mode_t mode = 0;
};

file_state state_of(const std::string& path) {
    struct stat info = {};
    // lstat does not follow a final symbolic link, and the 07777 mask keeps the setuid, setgid and
    // sticky bits, so any change of mode shows.
    lstat(path.c_str(), &info);
    return {kova_test::read_text(path), info.st_mode & 07777};
}

}  // namespace

// Where the data folder is writable by others, its configuration names may
// be links (or other names of a file) that point at a file of root's. That
// file is never read into the log, truncated, re-moded or written.
TEST_F(ConfigTest, ConfigurationLinksAndForeignFilesAreNeverFollowed) {
    // target stands for the file that links point at; its text and its 0644 mode must end
    // unchanged.
    const std::string target = m_dir.file("target");
    const std::string secret = "root-owned text\n[unterminated\n";
    const struct {
        const char* name;
        std::function<void()> prepare;
        const char* logged;
        bool file_rebuilt;  // configuration.ini ends as a new file of defaults
    } cases[] = {
        {"configuration.ini a link", [&] { symlink(target.c_str(), config_file().c_str()); }, "is a symbolic link",
         false},
        {"configuration.ini another name of the file", [&] { link(target.c_str(), config_file().c_str()); },
         "has 2 names (a link to another file)", false},
        {"configuration.ini of another user", [&] {
             kova_test::write_text(config_file(), "[common]\nclone_mode_checked=1\n");
             // Gives the file to uid 65534, so its owner differs from this process's uid.
             chown(config_file().c_str(), 65534, 65534);
         }, "belongs to uid 65534", false},
        {"configuration.ini a pipe", [&] { mkfifo(config_file().c_str(), 0600); }, "is not a regular file", false},
        {"the temporary file a link", [&] { symlink(target.c_str(), (config_file() + ".tmp").c_str()); }, nullptr,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty data folder and a fresh target.
        std::filesystem::remove_all(m_dir.file("data"));
        std::filesystem::create_directories(m_dir.file("data"));
        kova_test::write_text(target, secret);
        chmod(target.c_str(), 0644);
        c.prepare();
        ASSERT_EQ(kova_server_core_config_manager_init(), 0);
        // Every case attempts a save and a cleanup, the steps that could write through a link.
        kova_server_core_config_manager_set_key(KOVA_CLIENT_APP_TYPE_SLATEWORK, 4242);
        kova_server_core_config_manager_cleanup();
        file_state after = state_of(target);
        EXPECT_EQ(after.text, secret);
        EXPECT_EQ(after.mode, 0644u);
        std::string log = log_text();
        // The target's text must never reach the log, as it would if the file were logged as
        // malformed.
        EXPECT_EQ(log.find("root-owned text"), std::string::npos);
        if (c.logged) {
            EXPECT_NE(log.find(std::string(c.logged) + ": running with defaults"), std::string::npos);
        }
        if (c.file_rebuilt) {
            // When only the temporary file is a link, the save still ends with a real
            // configuration file and no .tmp left.
            EXPECT_EQ(config_text(), "[common]\nclone_mode_checked=0\nslatework_key=4242\n");
            EXPECT_FALSE(kova_test::file_exists(config_file() + ".tmp"));
        }
        // TearDown runs only once, after all cases, so the globals are cleared here between cases.
        g_context.m_config_path.clear();
        g_context.m_config_tree.clear();
    }
}

// A file far larger than any the server writes is not loaded; one within the
// size limit but with more client sections than kept is trimmed at load.
TEST_F(ConfigTest, OversizedFilesAreNotLoadedAndExtraSectionsAreTrimmedAtLoad) {
    std::filesystem::create_directories(m_dir.file("data"));
    std::string huge = "[common]\nslatework_key=7\n";
    while (huge.size() <= 300 * 1024) huge += "[s" + std::to_string(huge.size()) + "]\nframe_rate=30\n";
    kova_test::write_text(config_file(), huge);
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    EXPECT_EQ(config_text(), "[common]\nclone_mode_checked=0\n");
    EXPECT_NE(log_text().find("failed to read configuration file. ec: file of "), std::string::npos);
    EXPECT_NE(log_text().find("bytes, more than 262144"), std::string::npos);
    // The oversized file is refused before its contents are logged.
    EXPECT_EQ(log_text().find(".ini contents"), std::string::npos);

    std::string many = "[common]\nslatework_key=7\n";
    // Writes 1000 client sections, c0 to c999, in file order, which counts as least recently used
    // first.
    for (int n = 0; n < 1000; ++n) many += "[c" + std::to_string(n) + "]\nframe_rate=30\n";
    kova_test::write_text(config_file(), many);
    ASSERT_EQ(kova_server_core_config_manager_init(), 0);
    std::string text = config_text();
    // Keeping 64 leaves c936 to c999: 1000 - 64 = 936 sections, c0 to c935, are dropped, while the
    // common key stays.
    EXPECT_EQ(text.find("[c935]"), std::string::npos);
    EXPECT_NE(text.find("[c936]"), std::string::npos);
    EXPECT_NE(text.find("[c999]"), std::string::npos);
    EXPECT_NE(text.find("slatework_key=7"), std::string::npos);
    EXPECT_NE(log_text().find("936 client sections dropped at load: the file keeps the 64 most recently used"),
              std::string::npos);
}

// The data folder holds the pairing key and the logs: it is made private,
// however its name is written.
TEST_F(ConfigTest, TheDataFolderIsCreatedPrivate) {
    // The second name has a trailing slash and a parent folder that does not exist yet; both
    // folders must end with mode 0700.
    for (const std::string& name : {m_dir.file("data"), m_dir.file("other/data/")}) {
        SCOPED_TRACE(name);
        kova_test::scoped_env data("KOVA_DATA_DIR", name);
        ASSERT_EQ(kova_server_core_config_manager_init(), 0);
        struct stat info;
        ASSERT_EQ(stat(name.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
}
