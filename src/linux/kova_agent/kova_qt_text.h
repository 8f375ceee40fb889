// String table texts as Qt strings.
#pragma once

#include <QString>

#include "kova_string_table.h"

// The table's texts are std::string, and fromStdString reads them as UTF-8.
inline QString kova_text(const char* code) { return QString::fromStdString(kova_string_table::code(code)); }
inline QString kova_text(const char* code, const char* from, const QString& to) {
    // The QString goes to the table as UTF-8 through toStdString.
    return QString::fromStdString(kova_string_table::code(code, from, to.toStdString()));
}
