// crvuctl info: loads the catalogue exactly as the desktop tool does at start-up
// and prints what it holds.
#include <memory>

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "catalogue/Catalogue.h"
#include "catalogue/ConfigurationRules.h"
#include "catalogue/TextCodec.h"
#include "crvuctl/Command.h"
#include "crvuctl/StderrUi.h"
#include "image/ServiceMode.h"

namespace crvuctl {
namespace {

// The line settings the port keeps where the catalogue says nothing.
constexpr std::int32_t kDefaultBaud = 19200;
constexpr crvu::Parity kDefaultParity = crvu::Parity::None;
constexpr std::uint16_t kDefaultStopBits = 1;

// Catalogue strings are held in cp1252; converting them to UTF-8 first makes accented names come
// out right in both the table and the JSON.
QString Text(const std::string& cp1252) { return QString::fromStdString(crvu::Cp1252ToUtf8(cp1252)); }

// The switch covers the three enumerators; the return after it catches any other stored value,
// which would otherwise fall out of the function without a result.
QString ParityName(crvu::Parity parity) {
    switch (parity) {
    case crvu::Parity::None: return "none";
    case crvu::Parity::Odd: return "odd";
    case crvu::Parity::Even: return "even";
    }
    return "none";
}

QString HexAddress(std::int32_t address) {
    // The unsigned cast prints a negative address as its 32-bit pattern instead of with a minus
    // sign; padding gives at least four digits but never cuts a longer value. For example, 416
    // gives "1a0", then "1A0", then "01A0", then "0x01A0".
    return "0x" + QString::number(static_cast<std::uint32_t>(address), 16).toUpper().rightJustified(4, '0');
}

// As the window shows it: "3.5" for the version byte 0x23 (35), "differ" when the files disagree.
QString VersionText(std::int32_t version) {
    // Every negative version reads as "differ", not only one marker value.
    if (version < 0) return "differ";
    // Strips each "ver. " from the library's text, so the column keeps just the number.
    return QString::fromStdString(crvu::VersionText(version)).remove(QStringLiteral("ver. "));
}

// Holds only references: it must not outlive the loaded state or the ui. RunInfo builds it after
// loading and uses it at once.
struct Report {
    const crvu::CatalogueState& state;
    const StderrUi& ui;

    // Compares the text form of the computed checksum with the stored string, so the two must
    // agree character for character.
    bool checksumMatches() const { return crvu::ChecksumText(state.checksum) == state.storedChecksum; }
    // Each line setting the catalogue left unset falls back to the port defaults above; the same
    // getters feed both the text and the JSON.
    std::int32_t baud() const { return state.link.baud.value_or(kDefaultBaud); }
    crvu::Parity parity() const { return state.link.parity.value_or(kDefaultParity); }
    std::uint16_t stopBits() const { return state.link.stopBits.value_or(kDefaultStopBits); }

    QStringList files(const crvu::TDeviceDescriptor& device) const {
        QStringList out;
        // Only the first fileCount entries are read; a zero or negative count gives an empty list.
        for (std::int32_t j = 0; j < device.fileCount; ++j) out << Text(device.files[static_cast<std::size_t>(j)]);
        return out;
    }

    // The devices past a full catalogue stand together at the end of the list: where
    // they start (0-based) and how many they are.
    std::pair<std::size_t, std::size_t> notTaken() const {
        const auto& listed = state.listed;
        for (std::size_t i = 0; i < listed.size(); ++i) {
            if (listed[i].drop == crvu::DeviceDrop::CatalogueFull) return {i, listed.size() - i};
        }
        return {listed.size(), 0};
    }

    QByteArray json() const {
        QJsonArray devices;
        QJsonArray dropped;
        const auto [fullFrom, fullCount] = notTaken();
        // Only entries before the full run appear one by one; the run itself is summed up once
        // under "notTaken".
        for (std::size_t i = 0; i < fullFrom; ++i) {
            const crvu::ListedDevice& listed = state.listed[i];
            // Positions are 1-based, matching the numbers the text table prints.
            const auto position = static_cast<qint64>(i + 1);
            // An entry without a descriptor was dropped for a reason other than a full catalogue,
            // and is listed under "dropped" with that reason.
            if (!listed.device) {
                dropped.append(QJsonObject{
                    {"position", position},
                    {"name", Text(listed.name)},
                    {"reason", QString::fromStdString(crvu::DropReason(listed))},
                });
                continue;
            }
            const crvu::TDeviceDescriptor& d = *listed.device;
            devices.append(QJsonObject{
                {"position", position},
                {"name", Text(d.name)},
                {"code", d.code},
                {"files", QJsonArray::fromStringList(files(d))},
                {"icon", d.imageIndex},
                {"version", d.version},
            });
        }
        QJsonArray messages;
        for (const auto& m : ui.messages()) {
            messages.append(
                QJsonObject{{"kind", StderrUi::KindName(m.kind)}, {"text", QString::fromStdString(m.text)}});
        }
        QJsonObject root{
            {"devices", devices},
            {"dropped", dropped},
            {"baseImage", Text(state.catalogue.baseImageFile)},
            {"tableAddress", state.catalogue.tableAddress},
            {"versionAddress", state.catalogue.versionAddress},
            {"link", QJsonObject{{"baud", baud()}, {"parity", ParityName(parity())}, {"stopBits", stopBits()}}},
            {"versionsConsistent", state.versionsConsistent},
            {"checksumMatches", checksumMatches()},
            {"serviceMode", state.serviceMode},
            {"messages", messages},
            {"loaded", state.loaded},
        };
        // The checksum value itself appears only in service mode; checksumMatches is always
        // present.
        if (state.serviceMode) root.insert("checksum", QString::fromStdString(crvu::ChecksumText(state.checksum)));
        if (fullCount > 0) {
            // "from" is 1-based like the positions. The reason is taken from the first entry of
            // the run and stands for all of them.
            root.insert("notTaken", QJsonObject{{"from", static_cast<qint64>(fullFrom + 1)},
                                                {"count", static_cast<qint64>(fullCount)},
                                                {"reason", QString::fromStdString(crvu::DropReason(
                                                               state.listed[fullFrom]))}});
        }
        return QJsonDocument(root).toJson(QJsonDocument::Indented);
    }

    QString text() const {
        auto yesNo = [](bool b) { return QString(b ? "yes" : "no"); };
        // The table shows paths as Linux users write them; the JSON keeps the catalogue's own form.
        const auto slashes = [](QString path) { return path.replace(QLatin1Char('\\'), QLatin1Char('/')); };
        QString out = QString("Catalogue:           ") + slashes(crvu::kCataloguePath) +
                      (state.loaded ? "" : " (loading stopped early)") + "\n";
        const auto [fullFrom, fullCount] = notTaken();
        const std::size_t listedCount = state.listed.size();
        // Shows the catalogue's count and adds the listed count only when the two differ. For
        // example, 3 taken from 5 listed gives "3 of 5 listed".
        out += "Devices:             " + QString::number(state.catalogue.count);
        if (listedCount != static_cast<std::size_t>(state.catalogue.count))
            out += " of " + QString::number(static_cast<qulonglong>(listedCount)) + " listed";
        out += "\n";
        // Starts at 4 so that the "Name" header always fits; only the rows printed one by one
        // widen it.
        int nameWidth = 4;
        for (std::size_t i = 0; i < fullFrom; ++i)
            nameWidth = std::max(nameWidth, static_cast<int>(Text(state.listed[i].name).size()));
        // The header appears whenever anything was listed, even when every entry falls into the
        // not-taken run.
        if (listedCount > 0) {
            out += "   #  " + QString("Name").leftJustified(nameWidth) + "  Code    Icon  Version  Files\n";
        }
        for (std::size_t i = 0; i < fullFrom; ++i) {
            const crvu::ListedDevice& listed = state.listed[i];
            out += QString::number(static_cast<qulonglong>(i + 1)).rightJustified(4) + "  " +
                   Text(listed.name).leftJustified(nameWidth) + "  ";
            if (!listed.device) {
                out += "not taken: " + QString::fromStdString(crvu::DropReason(listed)) + "\n";
                continue;
            }
            const crvu::TDeviceDescriptor& d = *listed.device;
            out += QString::number(d.code).leftJustified(6) + "  " + QString::number(d.imageIndex).leftJustified(4) +
                   "  " + VersionText(d.version).leftJustified(7) + "  " + slashes(files(d).join(", ")) + "\n";
        }
        if (fullCount > 0) {
            // A single device gives its position; more give a span. For example, fullFrom 3 with 6
            // listed gives "4-6" and "3 devices not taken".
            const QString range = fullCount == 1 ? QString::number(static_cast<qulonglong>(fullFrom + 1))
                                                 : QStringLiteral("%1-%2").arg(static_cast<qulonglong>(fullFrom + 1))
                                                       .arg(static_cast<qulonglong>(listedCount));
            out += range.rightJustified(4) + "  " + QString::number(static_cast<qulonglong>(fullCount)) +
                   (fullCount == 1 ? " device not taken: " : " devices not taken: ") +
                   QString::fromStdString(crvu::DropReason(state.listed[fullFrom])) + "\n";
        }
        // A load that stopped early read nothing past the devices: no table of zeros.
        if (!state.loaded) return out;
        out += "Base image:          " + slashes(Text(state.catalogue.baseImageFile)) + "\n";
        out += "Table address:       " + HexAddress(state.catalogue.tableAddress) + "\n";
        out += "Version address:     " + HexAddress(state.catalogue.versionAddress) + "\n";
        // "bit" becomes "bits" for any count other than 1.
        out += "Link:                " + QString::number(baud()) + " baud, parity " + ParityName(parity()) + ", " +
               QString::number(stopBits()) + " stop bit" + (stopBits() == 1 ? "" : "s") + "\n";
        out += "Versions consistent: " + yesNo(state.versionsConsistent) + "\n";
        out += "Checksum matches:    " + yesNo(checksumMatches()) + "\n";
        out += "Service mode:        " + QString(state.serviceMode ? "on" : "off") + "\n";
        if (state.serviceMode)
            out += "Checksum:            " + QString::fromStdString(crvu::ChecksumText(state.checksum)) + "\n";
        return out;
    }
};

}  // namespace

int RunInfo(const QStringList& arguments) {
    const QString command = arguments.value(0);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Loads Device\\devices.xml from the working directory as the desktop tool does at start-up and prints\n"
        "the catalogue: devices, base image, addresses, line settings, versions, checksum and service mode.\n"
        "Every message the desktop tool would show in a box goes to standard error, in order, as\n"
        "'error: TEXT', 'info: TEXT' or 'question: TEXT'.\n"
        "Exit status: 0 when the catalogue loaded (with or without messages), 1 when loading stopped early,\n"
        "2 for a usage error.");
    const QCommandLineOption help({"h", "help"}, "Show this help.");
    parser.addOption(help);
    const QCommandLineOption json("json", "Print one JSON object instead of text.");
    parser.addOption(json);

    if (!parser.parse(arguments)) return UsageError(command, parser.errorText());
    if (parser.isSet(help)) {
        QString text = parser.helpText();
        // Replaces the first line of Qt's help, up to the first newline, with this command's own
        // usage line.
        text.replace(0, text.indexOf('\n'), "Usage: " + command + " [options]");
        PrintOut(text);
        return kExitSuccess;
    }
    if (!parser.positionalArguments().isEmpty()) {
        return UsageError(command, "unexpected argument '" + parser.positionalArguments().first() + "'");
    }

    StderrUi ui;
    auto state = std::make_unique<crvu::CatalogueState>();
    // The hook runs CheckServicePassword on the state with the same StderrUi, so any message it
    // shows joins the ordered list on standard error.
    crvu::CatalogueHooks hooks{ui, nullptr,
                               [&ui](crvu::CatalogueState& s) { crvu::CheckServicePassword(s, ui); }};
    // A thrown error still lets the report print whatever the state holds so far; state->loaded
    // then decides the exit status.
    try {
        crvu::LoadCatalogue(*state, hooks);
    } catch (const std::exception& e) {
        // What stops loading is the application's error report: one more error line.
        ui.showError(e.what());
    }

    const Report report{*state, ui};
    if (parser.isSet(json)) {
        const QByteArray bytes = report.json();
        PrintOut(QString::fromUtf8(bytes));
    } else {
        PrintOut(report.text());
    }
    // Messages do not affect the status: only whether loading ran to the end does.
    return state->loaded ? kExitSuccess : kExitFailure;
}

}  // namespace crvuctl
