// A file in memory for the in-process tests, with failures on demand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "byte_stream.h"
#include "rom_builder.h"

namespace imgfsrom::testing {

class MemoryFile final : public File {
 public:
  MemoryFile() = default;
  explicit MemoryFile(Bytes bytes) : bytes_(std::move(bytes)) {}

  // Reads that would reach past this offset fail.
  std::optional<std::uint64_t> fail_reads_at;
  // Writes that would reach past this size fail.
  std::optional<std::uint64_t> fail_writes_at;
  bool fail_close = false;

  const Bytes& bytes() const { return bytes_; }
  // Every byte handed out by read(), counted again when read again.
  std::uint64_t bytes_read() const { return bytes_read_; }

  bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) override;
  bool write(const std::uint8_t* data, std::size_t size) override;
  bool seek(std::uint64_t offset) override;
  bool seek_to_end(std::uint64_t* end) override;
  bool close() override;
  std::string error_text() const override { return "injected failure"; }

 private:
  Bytes bytes_;
  std::uint64_t position_ = 0;
  std::uint64_t bytes_read_ = 0;
};

}  // namespace imgfsrom::testing
