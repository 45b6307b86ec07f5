#include "cli/JsonErrorStream.h"

#include "core/ProgressStream.h"

namespace zel::cli {

CJsonMessageBuffer::~CJsonMessageBuffer() {
    if (!line_.empty()) WriteLine();
}

CJsonMessageBuffer::int_type CJsonMessageBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (traits_type::to_char_type(c) == '\n') {
        WriteLine();
    } else {
        line_ += traits_type::to_char_type(c);
    }
    return c;
}

// A flush in the middle of a line leaves it open: a message is one line.
int CJsonMessageBuffer::sync() { return 0; }

// Flushed at once: the stream's other events are written straight to the
// descriptor, and the lines must stay in the order they were told.
void CJsonMessageBuffer::WriteLine() {
    const std::string event = tool::MessageLine(line_);
    line_.clear();
    if (target_ == nullptr) return;
    target_->sputn(event.data(), static_cast<std::streamsize>(event.size()));
    target_->pubsync();
}

CJsonMessages::CJsonMessages(std::ostream& stream)
    : stream_(stream), buffer_(stream.rdbuf()), previous_(stream.rdbuf(&buffer_)) {}

CJsonMessages::~CJsonMessages() { stream_.rdbuf(previous_); }

}  // namespace zel::cli
