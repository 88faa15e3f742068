#pragma once
// Message boxes passed on to another UiServices with a step in between, so that
// the window behind a box shows what the box is about.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/UiServices.h"

namespace crvu::app {

// Holds error and information boxes until Flush(); a question flushes first and
// is asked at once, since its answer is needed.
class DeferredMessages : public UiServices {
public:
    explicit DeferredMessages(UiServices& ui) : ui_(ui) {}
    void showError(const std::string& text) override;
    void showInformation(const std::string& text) override;
    bool askQuestion(const std::string& text) override;
    void Flush();

private:
    UiServices& ui_;
    std::vector<std::pair<MessageKind, std::string>> pending_;
};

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
