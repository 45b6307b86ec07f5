// A program directory for the launcher in a fresh temporary folder (its name
// holds a blank, as user folders often do), with the configuration file and a
// stand-in for the firmware tool that a test writes. The stand-in is a shell
// script under the tool's file name; it records the arguments it was given
// and then runs the test's commands. In them, `say 'TEXT'` writes a line to
// the progress descriptor that "--progress-fd" names, and $fd is its number.
#pragma once

#include <string>
#include <vector>

// Stand-in commands that end as the tool does with the firmware file its last
// argument names (beside the tool, when the name is relative): 0 when the
// file can be read, -2 ("File not exist!") when not.
inline constexpr char kOpenFirmwareFile[] =
    "for a in \"$@\"; do name=$a; done\ncd \"${0%/*}\" && [ -r \"$name\" ] || exit 254\nexit 0";
// A stand-in command that holds the tool until the test opens the gate once.
inline constexpr char kPassGate[] = "read line < \"${0%/*}/gate\"";
// Stand-in commands that hold the tool until the test opens the gate.
inline constexpr char kWaitForGate[] = "read line < \"${0%/*}/gate\"\nexit 0";

class CStandInDir {
public:
    CStandInDir();
    ~CStandInDir();
    CStandInDir(const CStandInDir&) = delete;
    CStandInDir& operator=(const CStandInDir&) = delete;

    // The directory with its trailing '/', as the launcher takes it.
    std::wstring Path() const;

    // Writes the launcher's configuration file with these bytes.
    void WriteConfig(const std::string& text);
    // Writes a file of that name (its bytes) beside the tool.
    void WriteFile(const std::string& name, const std::string& bytes);
    // Writes the stand-in tool: a script that records its arguments, then runs
    // commands (e.g. "exit 3"). executable false leaves it without the
    // execute permission.
    void WriteTool(const std::string& commands, bool executable = true);
    // Creates the gate that kWaitForGate waits for; OpenGate lets it pass.
    void MakeGate();
    void OpenGate();

    bool ToolRan() const;
    // The arguments the stand-in received, in order.
    std::vector<std::string> RecordedArguments() const;

private:
    std::string m_strDir;  // without the trailing '/'
    int m_nGate = -1;      // held open so a line written to it waits for the reader
};
