// The windows' own texts (not from the string table): the About window's
// second and third labels and the Update window's buttons (yes reads "open"
// for an offer that is only a link), drawn in Korean or English as a
// localised window resource would be.
#pragma once

#include <QString>

#include "kova_string_table.h"

struct kova_window_texts {
    QString about_label2;
    QString about_label3;
    QString update_yes;
    QString update_no;
    QString update_open;
};

inline kova_window_texts kova_window_texts_for(const QString& language) {
    if (kova_string_table::is_korean(language.toStdString()))
        return {QString::fromUtf8("태블릿을 이 컴퓨터의 펜 디스플레이로 사용합니다."),
                QString::fromUtf8("Copyright \u00A9 Corvane. All rights reserved."), QString::fromUtf8("지금 설치"),
                QString::fromUtf8("나중에"), QString::fromUtf8("브라우저에서 열기")};
    return {"Your tablet as a pen display for this computer.", QString::fromUtf8("Copyright \u00A9 Corvane. All rights reserved."),
            "Install Now", "Later", "Open in Browser"};
}
