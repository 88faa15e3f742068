#pragma once
// The one seam through which the catalogue and the image builder touch files: the
// catalogue's paths become file-system paths here, and tests and fuzz targets put
// files held in memory in its place.
#include <cstddef>
#include <string>

namespace crvu {

class TextLines;

class FileAccess {
public:
    virtual ~FileAccess() = default;

    // "Files\x.hex" (Windows-1252, as the catalogue holds it) → a UTF-8 path the file
    // system understands: '\' becomes '/', and when the exact name is missing a
    // case-insensitive match in the same folder is used, component by component.
    // A path with no match anywhere comes back converted but otherwise unchanged.
    virtual std::string resolve(const std::string& backslashPath);

    // Why the file at path cannot be read as a file, in a few words: "missing",
    // "a folder", "not a regular file", "unreadable: <reason>"; "" when it can be.
    // A folder or a device is no file for the catalogue: reading it would fail or
    // never end.
    virtual std::string problem(const std::string& path);

    // The whole content of a regular file. Throws FileReadError.
    virtual std::string readAll(const std::string& path);

    // Appends the lines of a regular file (as TextLines::appendFile reads them);
    // returns how many. Throws FileReadError and then appends nothing.
    virtual std::size_t appendLines(const std::string& path, TextLines& lines);

    // The bytes the file holds now, 0 when that cannot be told: lets a reader of
    // several files make room once.
    virtual std::size_t sizeHint(const std::string& path);
};

// The file system, relative to the working directory.
FileAccess& SystemFileAccess();

// SystemFileAccess().resolve(backslashPath).
std::string ResolvePath(const std::string& backslashPath);

}  // namespace crvu
