#pragma once
// How the programming and report dialog ends, as its caller reads it.

namespace crvu {

enum class ModalResult {
    None = 0,    // still shown
    Ok = 1,      // programming: every line accepted; report: the end marker arrived
    Cancel = 2,  // closed while no exchange ran (before the start, after a failure), or a report transfer stopped
    Abort = 3,   // a running programming stopped by the user
};

}  // namespace crvu
