// Shows one of the tray application's windows on its own, centred on the
// primary screen, for screenshots: the Update window with a sample offer
// (the offer normally comes from the update check) or the About window.
#include <cstdio>
#include <cstring>

#include <QApplication>
#include <QLocale>
#include <QScreen>

#include "kova_about_window.h"
#include "kova_agent_daemon.h"
#include "kova_string_table.h"
#include "kova_update_window.h"

namespace {

// adjustSize runs first so that rect() has the laid-out size. The offset then puts the window's
// centre on the centre of the screen's available area. With no primary screen the window stays
// where it is.
void centre(QWidget* window) {
    window->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument, update or about, is accepted; anything else prints the usage and exits
    // with 2.
    if (argc != 2 || (std::strcmp(argv[1], "update") != 0 && std::strcmp(argv[1], "about") != 0)) {
        std::fputs("Usage: kova_window_preview update|about\n"
                   "Shows the window (texts from lang.xml beside this program, language from the\n"
                   "desktop's setting) until the program is ended.\n",
                   stderr);
        return 2;
    }
    QApplication application(argc, argv);
    // The first preferred UI language, or an empty string when the desktop lists none.
    const QString language = QLocale::system().uiLanguages().value(0);
    auto table = kova_string_table::load_file(kova_agent_resource_dir() + "/lang.xml");
    // The table is passed as a raw pointer. It stays alive until main returns, which is after the
    // event loop ends.
    kova_string_table::set_string_table(table.get());
    kova_string_table::set_language(language.toStdString());
    // Selects Korean or English sample summaries for the offer below.
    const bool korean = kova_string_table::is_korean(language.toStdString());

    if (std::strcmp(argv[1], "update") == 0) {
        kova_update_window window(language);
        const QStringList summaries =
            korean ? QStringList{QString::fromUtf8("펜 입력 지연 시간 단축"), QString::fromUtf8("두 번째 모니터 선택 개선"),
                                 QString::fromUtf8("한국어 번역 수정")}
                   : QStringList{"Lower pen latency", "Better choice of a second monitor", "Translation fixes"};
        window.show_offer("1.1.0", summaries);
        centre(&window);
        return QApplication::exec();
    }
    // The About window receives the agent version and the resource directory.
    kova_about_window window(language, KOVA_AGENT_VERSION, QString::fromStdString(kova_agent_resource_dir()));
    centre(&window);
    window.show();
    return QApplication::exec();
}
