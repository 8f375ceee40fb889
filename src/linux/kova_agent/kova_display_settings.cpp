/*
 * Finds the desktop's display settings program by probing each PATH folder for each known tool,
 * and returns its absolute path with the arguments that open its display page.
 */
#include "kova_display_settings.h"

#include <QFileInfo>

bool kova_find_display_settings(const QString& path_env, kova_display_settings_program* found) {
    struct candidate {
        const char* name;
        QStringList arguments;
    };
    const candidate candidates[] = {
        {"gnome-control-center", {"display"}},
        {"systemsettings", {"kcm_kscreen"}},   // KDE Plasma 5.25 and later
        {"kcmshell5", {"kcm_kscreen"}},        // older KDE Plasma
        {"xfce4-display-settings", {}},
        {"arandr", {}},
        {"lxrandr", {}},
    };
    const QStringList folders = path_env.split(':', Qt::SkipEmptyParts);
    // The tools form the outer loop, so an earlier tool in a later PATH folder wins over a later
    // tool in the first folder.
    for (const candidate& c : candidates) {
        for (const QString& folder : folders) {
            QFileInfo file(folder + "/" + c.name);
            if (file.isFile() && file.isExecutable()) {
                *found = {file.absoluteFilePath(), c.arguments};
                return true;
            }
        }
    }
    return false;
}
