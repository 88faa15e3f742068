#pragma once
// The catalogue's few touches of the file system.
#include <string>

namespace crvu {

// True when path names a regular file (or a link to one). A folder or a device
// node is no file for the catalogue: reading it would fail or never end.
bool IsRegularFile(const std::string& path);

// The whole content of a regular file. Throws std::system_error carrying errno.
std::string ReadRegularFile(const std::string& path);

}  // namespace crvu
