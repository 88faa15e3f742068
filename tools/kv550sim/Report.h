#pragma once
// The report the simulated unit serves.
#include <string>
#include <string_view>
#include <vector>

namespace crvu::sim {

// Splits a report file's bytes into lines at LF, CR LF or CR; other bytes stay as they
// are (control bytes and bytes from 0x80 included). A final line end makes no empty line.
std::vector<std::string> SplitReportLines(std::string_view bytes);

// A test report as the unit might keep it, for runs without --report.
std::vector<std::string> SampleReport();

}  // namespace crvu::sim
