/*
 * Converts between TextLines and the text of the output page, one byte per character in both
 * directions through Latin-1. Joining puts an LF between lines, and splitting cuts at every LF, so
 * a page that was not edited splits back into the same lines it was built from.
 */
#include "app/ImageText.h"

#include <QByteArray>

namespace crvu::app {

QString ImagePageText(const TextLines& image) {
    QByteArray bytes;
    // text() holds each line together with its line end, so its size is at least the size of the
    // joined result, which puts a single LF between lines.
    bytes.reserve(static_cast<qsizetype>(image.text().size()));
    for (std::size_t i = 0; i < image.size(); ++i) {
        // The separator goes only between lines: the lines "a" and "b" give "a\nb" with no LF at
        // the end.
        if (i > 0) bytes += '\n';
        const std::string_view line = image[i];
        bytes.append(line.data(), static_cast<qsizetype>(line.size()));
    }
    return QString::fromLatin1(bytes);
}

TextLines ImageFromPageText(const QString& text) {
    TextLines image;
    // An empty page gives no lines at all, not one empty line.
    if (text.isEmpty()) return image;
    const QByteArray bytes = text.toLatin1();
    image.reserve(static_cast<std::size_t>(bytes.size()) + static_cast<std::size_t>(bytes.count('\n')) + 2);
    // Split at every LF: an empty last line is a line of its own here.
    qsizetype start = 0;
    // Each pass takes the bytes up to the next LF. For example, "a\nb\n" gives "a", "b" and a
    // final empty line, and "a" alone gives one line.
    for (;;) {
        const qsizetype lf = bytes.indexOf('\n', start);
        const qsizetype stop = lf < 0 ? bytes.size() : lf;
        image.push_back(std::string_view(bytes.constData() + start, static_cast<std::size_t>(stop - start)));
        if (lf < 0) break;
        start = lf + 1;
    }
    return image;
}

}  // namespace crvu::app
