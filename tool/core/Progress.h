// What the download and upload procedures tell while they run: the events
// of the progress stream, the observer a program installs to receive them,
// and the calls the procedures make. The procedures print nothing; without
// an installed observer the calls do nothing.
#pragma once

#include <cstdint>
#include <string>

#include "ZelHidApi.h"
#include "core/FailureCause.h"

namespace zel::tool {

enum class Phase { EnteringDfu, Comparing, Writing, Verifying, Committing, Reading, ReturningNormal };

// The phase as the progress stream names it ("entering-dfu", ...).
const char* PhaseName(Phase phase);

struct ToolEvent;
// The last event of a run: the program's exit code (0 is success) and the
// outcome's text.
ToolEvent EndEvent(int code, const std::string& message);

struct ToolEvent {
    enum class Kind { Start, Phase, Progress, Waiting, Try, Pause, UpToDate, End };
    Kind kind = Kind::Start;
    bool upload = false;        // Start: an upload, else a download
    bool simulated = false;     // Start: the device is a simulated one
    std::string device;         // Start, Waiting: port path ("1-1.3")
    uint64_t total = 0;         // Start: bytes that will move; Progress: bytes of the phase
    Phase phase = Phase::Writing;  // Phase, Progress
    uint64_t done = 0;          // Progress: bytes of the phase so far
    bool expectDfu = true;      // Waiting: the mode the device is expected back in
    uint64_t elapsedS = 0;      // Waiting
    uint64_t limitS = 0;        // Waiting
    int number = 0;             // Try: 2..of
    int of = 0;
    uint32_t seconds = 0;       // Pause
    bool ok = false;            // End
    int code = 0;               // End: the exit code
    std::string message;        // End: the outcome text
    FailureCause cause;         // End: why a transfer failed, when a command did
};

class CToolObserver {
public:
    virtual ~CToolObserver() = default;
    // False asks the procedure to stop: it ends the try at the next point
    // where the device is between commands, commits no flag, does not retry,
    // and asks the device back into normal mode.
    virtual bool OnEvent(const ToolEvent& event) = 0;
    // Asked during pauses, where no event comes: false stops as above.
    virtual bool KeepGoing() { return true; }
};

// The observer of the procedures that run on this thread, for as long as
// the object lives; it is also the library's progress sink for that time,
// turning the library's reports into the events above.
class CProcedureProgress : public zel::CProgressSink {
public:
    explicit CProcedureProgress(CToolObserver& observer);
    ~CProcedureProgress() override;
    CProcedureProgress(const CProcedureProgress&) = delete;
    CProcedureProgress& operator=(const CProcedureProgress&) = delete;

    // Whether a stop was asked for since this object was made.
    bool Stopped() const { return stopped_; }

    bool OnProgress(const zel::ProgressEvent& event) override;

private:
    friend struct ProgressCalls;
    void Tell(const ToolEvent& event);
    void TellProgress(bool force);

    CToolObserver& observer_;
    zel::CProgressSink* previousSink_;
    CProcedureProgress* previous_;
    std::string device_;
    bool stopped_ = false;
    Phase phase_ = Phase::EnteringDfu;
    uint64_t phaseTotal_ = 0;
    uint64_t phaseBase_ = 0;      // bytes of the phase's finished commands
    uint64_t phaseDone_ = 0;
    uint64_t lastTold_ = 0;
    bool counting_ = false;
};

// The calls the procedures make.
namespace progress {

void Start(bool upload, CZelUsbDevice* device, uint64_t total);
// A new phase begins; bytes of counted commands add up to total.
void BeginPhase(Phase phase, uint64_t total = 0);
// A counted command of the phase moved `bytes` in all.
void Moved(uint64_t bytes);
void Try(int number, int of);
// Nothing needed writing: the device holds the image already.
void UpToDate();
// Pauses for the given time (platform clock) and tells so; false when a stop
// was asked meanwhile.
bool Pause(uint32_t milliseconds);
// Whether a stop was asked for: the procedure ends the try and does not retry.
bool Stopped();

// While it lives, the library's reports of the flash command count toward
// the phase, and a stop asked for ends that command (at its end).
class Counting {
public:
    Counting();
    ~Counting();
    Counting(const Counting&) = delete;
    Counting& operator=(const Counting&) = delete;
};

}  // namespace progress

}  // namespace zel::tool
