// Faults that a test-only build of the core and command-line sources puts
// back on purpose, one at a time (compiled with ZEL_PLANTED_FAULT=N), so that
// a test can show that the scenario explorer still finds each of them. The
// programs are built without it: every plant is then a constant false, and
// `if constexpr` leaves nothing of it in their code.
#pragma once

namespace zel::tool {

enum class Plant {
    // A device found in DFU mode is written with masks from the defaults.
    DfuModeMaskGuessed = 1,
    // Whatever is back on the port counts as the unit the update began with.
    AnotherUnitWritten = 2,
    // zel-fwtool's --mask with its low 16 bits set asks for the computed mask.
    MagicMaskFromConfig = 3,
    // A mask that selects no block of the image is done without a word.
    EmptySelectionDone = 4,
    // --device naming several devices takes the first.
    AmbiguousSerialTakesFirst = 5,
    // The committed flag is not read back.
    FlagNotReadBack = 6,
    // A device that stays in DFU mode after the download counts as done.
    StayedInDfuModeIsSuccess = 7,
    // An upload writes straight into its file, emptying it first.
    UploadEmptiesTheFile = 8,
    // Skipping compares only the image's bytes of a partial last block.
    PaddingNotCompared = 9,
    // Verification reads back only the image's bytes of a partial last block.
    PaddingNotReadBack = 10,
    // The switch back to normal mode looks for the device in normal mode only.
    LastSearchInNormalModeOnly = 11,
    // A --progress-fd that is not open is written to all the same.
    ClosedProgressFdUsed = 12,
    // SIGHUP is no stop request: it ends the process.
    HangUpEndsTheProcess = 13,
    // A stop that came after the work was done is told as an interruption.
    LateStopIsInterruption = 14,
    // The flag is not invalidated before the blocks are written.
    FlagNotInvalidatedFirst = 15,
    // Tries go on after the tenth as long as the device is there.
    TriesWithoutEnd = 16,
    // A device that another process holds ends zel-fwtool with "no device".
    BusyIsNoDevice = 17,
    // A new identity after the update goes unsaid.
    IdentityChangeUnsaid = 18,
};

#ifdef ZEL_PLANTED_FAULT
inline constexpr int kPlantedFault = ZEL_PLANTED_FAULT;
#else
inline constexpr int kPlantedFault = 0;
#endif

constexpr bool Planted(Plant plant) { return kPlantedFault == static_cast<int>(plant); }

}  // namespace zel::tool
