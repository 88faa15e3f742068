#pragma once
// The programming and report dialog. Until the serial link is in place it only
// keeps the line settings that the catalogue hands to it, as the port will.
#include <QDialog>

#include "catalogue/Catalogue.h"

namespace crvu::app {

class TProgrammingStatusForm : public QDialog, public LinkSettingsSink {
    Q_OBJECT
public:
    explicit TProgrammingStatusForm(QWidget* parent = nullptr);

    void setBaud(std::int32_t baud) override { baud_ = baud; }
    void setParity(Parity parity) override { parity_ = parity; }
    void setStopBits(std::uint16_t stopBits) override { stopBits_ = stopBits; }

    // The port's settings; the catalogue's values replace these defaults.
    std::int32_t baud() const { return baud_; }
    Parity parity() const { return parity_; }
    std::uint16_t stopBits() const { return stopBits_; }

private:
    std::int32_t baud_ = 19200;
    Parity parity_ = Parity::None;
    std::uint16_t stopBits_ = 1;
};

}  // namespace crvu::app
