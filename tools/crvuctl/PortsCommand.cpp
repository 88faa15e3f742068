// crvuctl ports: the serial ports the tool would offer, found exactly as the desktop tool's
// start-up scan finds them, with what a user needs to tell USB adapters apart.
#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "crvuctl/Command.h"
#include "serial/SioPortInfo.h"
#include "serial/SioSelCom.h"

namespace crvuctl {
namespace {

// Probe and USB strings are already UTF-8, so they pass straight through.
QString Text(const std::string& utf8) { return QString::fromStdString(utf8); }

// Pairs a port that opened with its USB details; usb stays empty when UsbDetails finds none for
// the device path.
struct Port {
    sio::TSioPortProbe probe;
    std::optional<sio::TSioUsbDetails> usb;
};

// An adapter's stable name to show in the hint, when the machine has one.
QString ExampleById(const sio::TSioPortSystem& system) {
    // The error_code overloads keep a missing by-id folder from throwing; the loop stops at the
    // first error and keeps the names read so far.
    std::error_code error;
    std::vector<std::string> names;
    const std::filesystem::path folder = std::filesystem::path(system.DevRoot) / "serial" / "by-id";
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().string());
    // Sorting makes the hint the same on every run: the alphabetically first adapter. With none, a
    // placeholder path under DevRoot stands in.
    std::sort(names.begin(), names.end());
    return names.empty() ? Text(system.DevRoot + "/serial/by-id/ADAPTER") : Text(names.front());
}

QString TextLine(const Port& port) {
    // Fields are tab-separated and optional ones are left out rather than left blank, so the
    // column count varies. For example, "COM17<TAB>/dev/ttyUSB0<TAB>in use" followed by the USB
    // fields.
    QStringList fields{Text(port.probe.Name), Text(port.probe.DevicePath)};
    if (port.probe.InUse()) fields << "in use";
    if (port.usb) {
        fields << Text(port.usb->Description());
        if (!port.usb->ById.empty()) fields << Text(port.usb->ById);
    }
    return fields.join('\t') + "\n";
}

// Unlike the text line, the JSON always carries every USB key, empty or not, whenever usb is set.
QJsonObject JsonPort(const Port& port) {
    QJsonObject o{
        {"number", static_cast<qint64>(port.probe.Number)},
        {"name", Text(port.probe.Name)},
        {"path", Text(port.probe.DevicePath)},
        {"inUse", port.probe.InUse()},
    };
    if (port.usb) {
        o.insert("usb", QJsonObject{
                            {"manufacturer", Text(port.usb->Manufacturer)},
                            {"product", Text(port.usb->Product)},
                            {"serialNumber", Text(port.usb->SerialNumber)},
                            {"vendorId", Text(port.usb->VendorId)},
                            {"productId", Text(port.usb->ProductId)},
                            {"byId", Text(port.usb->ById)},
                        });
    }
    return o;
}

}  // namespace

int RunPorts(const QStringList& arguments) {
    const QString command = arguments.value(0);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Lists the serial ports the desktop tool would offer: each available port of COM1 to COM49, in order,\n"
        "as 'COMn<TAB>device path', followed by 'in use' when another program holds the port and, for a USB\n"
        "adapter, its maker, product and serial number and its stable /dev/serial/by-id/ name.\n"
        "COMn is Ports/COMn in the working directory when that exists (a link to any serial device); otherwise\n"
        "COM1-16 are /dev/ttyS0-15, COM17-32 /dev/ttyUSB0-15 and COM33-48 /dev/ttyACM0-15. The kernel console\n"
        "and /dev/ttyS* nodes without a UART are never listed. Each port is probed by opening and closing it;\n"
        "nothing is sent. A port that exists but cannot be opened (permission denied) is named on standard\n"
        "error with the reason. To give an adapter a fixed number, link its stable name:\n"
        "  mkdir -p Ports && ln -s /dev/serial/by-id/usb-... Ports/COM1\n"
        "Exit status: 0, also when no port is found (standard error then says so); 2 for a usage error.");
    const QCommandLineOption help({"h", "help"}, "Show this help.");
    parser.addOption(help);
    const QCommandLineOption json("json", "Print one JSON object instead of text.");
    parser.addOption(json);
    // Tests point the probe at a fake /dev and sysfs, so that they never reach the machine's ttys.
    QCommandLineOption systemRoot("system-root", "Look for dev/ and sys/ under DIR.", "DIR");
    systemRoot.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(systemRoot);

    if (!parser.parse(arguments)) return UsageError(command, parser.errorText());
    if (parser.isSet(help)) {
        QString text = parser.helpText();
        text.replace(0, text.indexOf('\n'), "Usage: " + command + " [options]");
        PrintOut(text);
        return kExitSuccess;
    }
    if (!parser.positionalArguments().isEmpty()) {
        return UsageError(command, "unexpected argument '" + parser.positionalArguments().first() + "'");
    }

    sio::TSioPortSystem system;
    if (parser.isSet(systemRoot)) {
        const std::string root = parser.value(systemRoot).toStdString();
        // Without --system-root the probe keeps TSioPortSystem's own default roots.
        system.DevRoot = root + "/dev";
        system.SysRoot = root + "/sys";
    }

    std::vector<sio::TSioPortProbe> failures;
    std::vector<Port> ports;
    // Ports that exist but fail to open go into failures instead of the result. Each port that
    // does open gets its USB details looked up by device path.
    for (auto& probe : sio::ListAvailablePorts(sio::kScanFirstPort, sio::kScanLastPort, system, &failures)) {
        auto usb = sio::UsbDetails(probe.DevicePath, system);
        ports.push_back({std::move(probe), std::move(usb)});
    }

    // Failures go to standard error first, in both output modes, so standard output holds only the
    // list.
    for (const auto& failure : failures) PrintErr(command + ": " + Text(failure.Name) + ": " + Text(failure.ErrorText) + "\n");
    // An empty result is only a hint on standard error; the status stays 0.
    if (ports.empty()) {
        PrintErr(command + ": no available serial port found (COM" + QString::number(sio::kScanFirstPort) + " to COM" +
                 QString::number(sio::kScanLastPort) +
                 "); link a device as Ports/COMn in the working directory, e.g. mkdir -p Ports && ln -s " +
                 ExampleById(system) + " Ports/COM1\n");
    }

    if (parser.isSet(json)) {
        // JSON mode also lists the unavailable ports on standard output, in addition to the error
        // lines already printed.
        QJsonArray list, unavailable;
        for (const Port& port : ports) list.append(JsonPort(port));
        for (const auto& failure : failures) {
            unavailable.append(QJsonObject{
                {"number", static_cast<qint64>(failure.Number)},
                {"name", Text(failure.Name)},
                {"path", Text(failure.DevicePath)},
                {"message", Text(failure.ErrorText)},
            });
        }
        PrintOut(QString::fromUtf8(
            QJsonDocument(QJsonObject{{"ports", list}, {"unavailable", unavailable}}).toJson(QJsonDocument::Indented)));
    } else {
        for (const Port& port : ports) PrintOut(TextLine(port));
    }
    return kExitSuccess;
}

}  // namespace crvuctl
