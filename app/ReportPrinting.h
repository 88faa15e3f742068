#pragma once
// Printing the report on the pages that LayoutReportPages lays out, in points whatever
// the printer's resolution.
#include <string>
#include <vector>

class QPrinter;

namespace crvu::app {

// Prints the lines as one job (a job with no page drawn for no lines). Throws
// std::runtime_error when the printer cannot start.
void PrintReport(QPrinter& printer, const std::vector<std::string>& lines);

}  // namespace crvu::app
