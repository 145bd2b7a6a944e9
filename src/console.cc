#include "console.h"

#include <cstdio>

#include "progress.h"

namespace imgfsrom {

LineBuffer::int_type LineBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return sync() == 0 ? traits_type::not_eof(c) : c;
  line_ += traits_type::to_char_type(c);
  return line_.back() != '\n' || end_line() ? c : traits_type::eof();
}

std::streamsize LineBuffer::xsputn(const char* text, std::streamsize size) {
  for (std::streamsize i = 0; i < size; ++i) {
    line_ += text[i];
    if (text[i] == '\n' && !end_line()) return i;
  }
  return size;
}

int LineBuffer::sync() {
  return end_line() ? 0 : -1;
}

bool LineBuffer::end_line() {
  const auto size = static_cast<std::streamsize>(line_.size());
  const bool written = progress_ != nullptr && size > 0 ? progress_->write_line(to_, line_)
                                                        : to_->sputn(line_.data(), size) == size && to_->pubsync() == 0;
  line_.clear();
  return written;
}

std::string hex_offset(std::uint64_t offset) {
  char text[24];
  std::snprintf(text, sizeof text, "%08llX", static_cast<unsigned long long>(offset));
  return text;
}

}  // namespace imgfsrom
