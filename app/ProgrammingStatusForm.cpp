#include "app/ProgrammingStatusForm.h"

namespace crvu::app {

TProgrammingStatusForm::TProgrammingStatusForm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("ProgrammingStatusForm"));
    setWindowTitle(QStringLiteral("KV550/M"));
}

}  // namespace crvu::app
