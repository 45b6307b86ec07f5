// The fuzz targets. Each takes one input and returns 0; a fault shows as a
// sanitizer report or an abort. libFuzzer calls one of them per program
// (FuzzEntry.cpp); the regression tests replay stored inputs through all.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel::fuzz {

// The INI reader and the tool's configuration loaded from such a file.
int FuzzIniReader(const uint8_t* data, size_t size);
// The flash table text, encrypted and decrypted, and its parser.
int FuzzFlashTable(const uint8_t* data, size_t size);
// The tool's command line and its hexadecimal option values.
int FuzzToolOptions(const uint8_t* data, size_t size);
// The HID report descriptor parser of the Linux backend.
int FuzzReportDescriptor(const uint8_t* data, size_t size);
// A device whose every answer is fuzzer bytes, driven through the library.
int FuzzHostileDevice(const uint8_t* data, size_t size);

// Stops the program on a broken promise, where a sanitizer would not look.
[[noreturn]] void Violated(const char* what);
inline void Check(bool condition, const char* what) {
    if (!condition) Violated(what);
}

}  // namespace zel::fuzz
