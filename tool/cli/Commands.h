// zel-fwtool's subcommands.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/CliOptions.h"
#include "cli/Session.h"
#include "core/TransferResult.h"

namespace zel::cli {

int RunList(CSession& session, const CliOptions& options, std::ostream& out, std::ostream& err);
int RunInfo(CSession& session, const CliOptions& options, std::ostream& out, std::ostream& err);
// download FILE or upload FILE on one device.
int RunTransfer(CSession& session, const CliOptions& options, std::ostream& out, std::ostream& err);
// download --all: one worker process per device, in parallel.
int RunDownloadAll(CSession& session, const CliOptions& options, std::ostream& out, std::ostream& err);

// Prints the JSON result of a transfer command, once per run.
void PrintResult(std::ostream& out, const tool::CTransferResult& result, int code);

// Prints rows as columns padded to their widest cell.
void PrintTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows);

// Runs the command line; the program's entry.
int RunCli(int argc, char** argv);
// Runs one parsed command.
int RunCommand(const CliOptions& options);

}  // namespace zel::cli
