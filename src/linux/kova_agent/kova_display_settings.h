// The desktop's own display settings: the first of GNOME's, KDE's or the
// stand-alone tools that is installed.
#pragma once

#include <QString>
#include <QStringList>

struct kova_display_settings_program {
    QString program;  // absolute path
    QStringList arguments;
};

// Searches PATH (`path_env`, colon-separated) in the order of preference;
// false when none is installed.
bool kova_find_display_settings(const QString& path_env, kova_display_settings_program* found);
