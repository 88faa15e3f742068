#pragma once
// Message boxes passed on to another UiServices with a step in between, so that
// the window behind a box shows what the box is about.
#include <functional>
#include <string>
#include <utility>

#include "core/UiServices.h"

namespace crvu::app {

// Runs catchUp before every box, then shows it.
class CatchingUpUi : public UiServices {
public:
    CatchingUpUi(UiServices& ui, std::function<void()> catchUp) : ui_(ui), catchUp_(std::move(catchUp)) {}
    void showError(const std::string& text) override;
    void showInformation(const std::string& text) override;
    bool askQuestion(const std::string& text) override;

private:
    UiServices& ui_;
    std::function<void()> catchUp_;
};

}  // namespace crvu::app
