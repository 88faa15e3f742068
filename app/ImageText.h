#pragma once
// The ConfigurationImage as the "Output file" page holds it: one record per line.
// Bytes map to characters one to one (Latin-1), so that the text read back from the
// page gives the very bytes that were built, whatever a device file holds.
#include <QString>

#include "hex/TextLines.h"

namespace crvu::app {

// The page's text: the lines joined by LF, with no line end after the last.
QString ImagePageText(const TextLines& image);

// The lines of the page's text (as QPlainTextEdit::toPlainText gives it); an
// empty text has no lines.
TextLines ImageFromPageText(const QString& text);

}  // namespace crvu::app
