// Names of the benchmarks and of their counters, shared by the benchmarks and
// the summary table that reads their results.
#pragma once

namespace zel::bench {

inline constexpr char kRoundTripReadRegister[] = "RoundTrip/ReadRegister";
inline constexpr char kRoundTripGetSubVersion[] = "RoundTrip/GetSubVersion";
// The same round trip with a report trace written to a file (--trace).
inline constexpr char kRoundTripReadRegisterTraced[] = "RoundTrip/ReadRegister/Traced";
// Followed by "/<KiB>".
inline constexpr char kLibraryDownload[] = "LibraryDownload";
inline constexpr char kLibraryUpload[] = "LibraryUpload";
inline constexpr char kToolDownload[] = "ToolDownload";
inline constexpr char kDownloadScaling[] = "DownloadScaling";
// Followed by "/<device kind>/<speed>".
inline constexpr char kModelledUpdate[] = "ModelledUpdate";
inline constexpr char kToolProcess[] = "ToolProcess";

// Round trips.
inline constexpr char kAllocationsPerRoundTrip[] = "allocs/rt";
inline constexpr char kBelowAllocationsPerRoundTrip[] = "below_allocs/rt";
inline constexpr char kLibraryAllocationsPerRoundTrip[] = "lib_allocs/rt";
inline constexpr char kSplitNsPerRoundTrip[] = "split_ns/rt";
inline constexpr char kBelowNsPerRoundTrip[] = "below_ns/rt";
inline constexpr char kLibraryNsPerRoundTrip[] = "lib_ns/rt";

// Transfers.
inline constexpr char kBytes[] = "bytes";
inline constexpr char kReports[] = "reports";
inline constexpr char kAllocationsPerReport[] = "allocs/report";
inline constexpr char kBelowAllocationsPerReport[] = "below_allocs/report";
inline constexpr char kLibraryAllocationsPerReport[] = "lib_allocs/report";
inline constexpr char kBelowNsPerReport[] = "below_ns/report";

// Scaling: the image sizes, and per size a counter named the prefix followed
// by the size in KiB.
inline constexpr int kScalingKiB[] = {4, 16, 64, 128};
inline constexpr char kNsPerBytePrefix[] = "ns/byte@";

// Modelled update, times in milliseconds of virtual time.
inline constexpr char kVirtualMs[] = "virtual_ms";
inline constexpr char kMinimumMs[] = "minimum_ms";
inline constexpr char kWaitsMs[] = "waits_ms";
inline constexpr char kRatio[] = "ratio";
inline constexpr char kTransfersLogged[] = "transfers_logged";
inline constexpr char kTransfersNeeded[] = "transfers_needed";
// Verified updates ("<name>/verified"): the transfers of the same download
// without verification, and the logged transfers over them.
inline constexpr char kVerifiedSuffix[] = "/verified";
inline constexpr char kTransfersUnverified[] = "transfers_unverified";
inline constexpr char kVerifyRatio[] = "verify_ratio";
// Skipping unchanged blocks, "<SkipUnchanged>/<device kind>/<change>": the
// change is "nothing", "block-<k>" (one block changed) or "every-block".
// The transfers of a full write of the same image, the logged transfers over
// them, and the data bytes of the flash writes on the wire.
inline constexpr char kSkipUnchanged[] = "SkipUnchanged";
inline constexpr char kChangedNothing[] = "nothing";
inline constexpr char kChangedBlockPrefix[] = "block-";
inline constexpr char kChangedEveryBlock[] = "every-block";
inline constexpr char kTransfersFullWrite[] = "transfers_full_write";
inline constexpr char kSkipRatio[] = "skip_ratio";
inline constexpr char kBytesWritten[] = "bytes_written";
// A device back 200 ms after it left ("<name>/back-after-200ms"), found again
// on the bus's events: the bound of that run, and the same download with the
// fixed pauses, in milliseconds and over the run on events.
inline constexpr char kBackSoonSuffix[] = "/back-after-200ms";
inline constexpr char kBoundMs[] = "bound_ms";
inline constexpr char kFixedMs[] = "fixed_ms";
inline constexpr char kFixedRatio[] = "fixed_ratio";

// Tool process.
inline constexpr char kDownloadRssKiB[] = "download_rss_KiB";
inline constexpr char kDownloadCpuMs[] = "download_cpu_ms";
inline constexpr char kUploadRssKiB[] = "upload_rss_KiB";
inline constexpr char kUploadCpuMs[] = "upload_cpu_ms";
inline constexpr char kHelpRssKiB[] = "help_rss_KiB";
inline constexpr char kFloorRssKiB[] = "floor_rss_KiB";

}  // namespace zel::bench
