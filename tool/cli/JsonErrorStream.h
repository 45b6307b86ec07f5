// With --progress=json, standard error is the progress stream: one JSON
// object per line, read by programs. What the commands say there (errors,
// hints, warnings) becomes a "message" event of the stream, line by line.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace zel::cli {

class CJsonMessageBuffer : public std::streambuf {
public:
    // Each line becomes an event written to `target` (and flushed there).
    explicit CJsonMessageBuffer(std::streambuf* target) : target_(target) {}
    ~CJsonMessageBuffer() override;

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    void WriteLine();

    std::streambuf* target_;
    std::string line_;
};

// While it lives, what `stream` is given goes on to where it went before,
// as message events.
class CJsonMessages {
public:
    explicit CJsonMessages(std::ostream& stream);
    ~CJsonMessages();
    CJsonMessages(const CJsonMessages&) = delete;
    CJsonMessages& operator=(const CJsonMessages&) = delete;

private:
    std::ostream& stream_;
    CJsonMessageBuffer buffer_;
    std::streambuf* previous_;
};

}  // namespace zel::cli
