// zel-flash-table: turns a text flash chip table into the encrypted
// "zel.dat" the tool reads, and back. The password is the tool's setting
// ([FlashTable] Password of "ZelDfuTool.ini" beside this program, or of the
// file given with --ini), and the key is made of its Windows-1252 bytes.
// Tables made by earlier versions, from the password's UTF-8 bytes, still
// decrypt, with a word on standard error.
//
//   zel-flash-table [--ini FILE] encrypt TEXT_FILE ZEL_DAT
//   zel-flash-table [--ini FILE] decrypt ZEL_DAT TEXT_FILE
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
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
        // A configuration that is not there would silently mean the default
        // password, and a table nobody can read with the intended one.
        std::error_code error;
        if (!std::filesystem::is_regular_file(args[1], error)) {
            std::cerr << "zel-flash-table: the configuration file " << args[1]
                      << (std::filesystem::exists(args[1], error) ? " is not a file" : " does not exist") << "\n";
            return 2;
        }
        iniPath = zel::platform::FromUtf8Lossless(args[1]);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 3 || (args[0] != "encrypt" && args[0] != "decrypt")) {
        std::cerr << kUsage;
        return 2;
    }
    const bool encrypt = args[0] == "encrypt";
    zel::tool::WholeFile input = zel::tool::ReadWholeFile(zel::platform::FromUtf8Lossless(args[1]));
    if (input.length == 0) return Fail("cannot read " + args[1] + " (or it is empty)");
    const std::wstring password = zel::tool::ReadFlashTablePassword(iniPath);
    const std::optional<std::string> passwordBytes = zel::tool::FlashTablePasswordBytes(password);
    if (!passwordBytes)
        return Fail(zel::tool::ExplainPasswordNotWindows1252(password, zel::platform::ToUtf8(iniPath)));
    if (encrypt) {
        zel::tool::CryptFlashTable(input.data(), input.length, *passwordBytes);
    } else {
        switch (zel::tool::DecryptFlashTable(input.data(), input.length, password)) {
            case zel::tool::FlashTableDecryption::Decrypted:
                break;
            case zel::tool::FlashTableDecryption::DecryptedAsEarlierFile:
                std::cerr << "zel-flash-table: " << zel::tool::ExplainEarlierFlashTableFile(args[1]) << "\n";
                break;
            case zel::tool::FlashTableDecryption::NotThisPassword:
            case zel::tool::FlashTableDecryption::PasswordNotWindows1252:
                return Fail(args[1] + " is not a flash table encrypted with this password");
        }
    }
    if (!WriteFile(args[2], input.data(), input.length)) return Fail("cannot write " + args[2]);
    return 0;
}
