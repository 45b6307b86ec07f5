// zel-flash-table: turns a text flash chip table into the encrypted
// "zel.dat" the tool reads, and back. The password is the tool's setting
// ([FlashTable] Password of "ZelDfuTool.ini" beside this program, or of the
// file given with --ini).
//
//   zel-flash-table [--ini FILE] encrypt TEXT_FILE ZEL_DAT
//   zel-flash-table [--ini FILE] decrypt ZEL_DAT TEXT_FILE
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/DfuToolConfig.h"
#include "core/FlashTable.h"
#include "core/WholeFile.h"
#include "platform/Platform.h"

namespace {

constexpr char kUsage[] =
    "Usage: zel-flash-table [--ini FILE] encrypt TEXT_FILE ZEL_DAT\n"
    "       zel-flash-table [--ini FILE] decrypt ZEL_DAT TEXT_FILE\n"
    "The password is [FlashTable] Password of the configuration file\n"
    "(ZelDfuTool.ini beside this program unless --ini names one).\n";
constexpr char kHeaderWord[] = "Chip";

bool WriteFile(const std::string& path, const uint8_t* data, size_t length) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
    file.close();
    return !file.fail();
}

int Fail(const std::string& message) {
    std::cerr << "zel-flash-table: " << message << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::wstring iniPath = zel::platform::ProgramDirectory() + zel::tool::kConfigFileName;
    if (args.size() >= 2 && args[0] == "--ini") {
        iniPath = zel::platform::FromUtf8Lossless(args[1]);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 3 || (args[0] != "encrypt" && args[0] != "decrypt")) {
        std::cerr << kUsage;
        return 2;
    }
    bool encrypt = args[0] == "encrypt";
    zel::tool::WholeFile input = zel::tool::ReadWholeFile(zel::platform::FromUtf8Lossless(args[1]));
    if (input.length == 0) return Fail("cannot read " + args[1] + " (or it is empty)");
    zel::tool::CryptFlashTable(input.data(), input.length, zel::tool::ReadFlashTablePassword(iniPath));
    // A table decrypted with another password does not start with the header.
    if (!encrypt && std::strncmp(reinterpret_cast<const char*>(input.data()), kHeaderWord,
                                 std::strlen(kHeaderWord)) != 0)
        return Fail(args[1] + " is not a flash table encrypted with this password");
    if (!WriteFile(args[2], input.data(), input.length)) return Fail("cannot write " + args[2]);
    return 0;
}
