#pragma once
// The unit's end of a pseudo-terminal, and the Ports/COMn link that names its slave.
#include <filesystem>
#include <string>

namespace crvu::sim {

// A pseudo-terminal master, non-blocking, with a raw slave descriptor held open so that the
// master sees no hang-up while the tool has its port closed (a pty hangs up when its last
// slave descriptor closes). Move-only; closing it hangs up the tool's side.
class SimPty {
public:
    // Throws std::system_error naming the failed call.
    static SimPty Open();

    SimPty() = default;
    SimPty(SimPty&& other) noexcept;
    SimPty& operator=(SimPty&& other) noexcept;
    SimPty(const SimPty&) = delete;
    SimPty& operator=(const SimPty&) = delete;
    ~SimPty() { Close(); }

    bool IsOpen() const { return master_ >= 0; }
    int Master() const { return master_; }
    const std::string& SlavePath() const { return slavePath_; }
    void Close();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

// Makes link a symbolic link to target, replacing a symbolic link already there (a stale
// one from an earlier run) in one rename. Makes the link's folder, not its parents, if
// missing. Throws std::runtime_error when something else stands at link or the link
// cannot be made.
void LinkPort(const std::filesystem::path& link, const std::string& target);

// Removes link if it still points to target (another simulator may have taken the name
// since). Never throws.
void UnlinkPort(const std::filesystem::path& link, const std::string& target) noexcept;

}  // namespace crvu::sim
