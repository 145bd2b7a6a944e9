// The extraction's steps: the signature scan with the prefix copy, the
// sector split wherever the sector area ends, a ROM read once as a pipe gives
// it, and a failing file reported without a claim of success.
#include "extract.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "expected_lines.h"
#include "in_memory_modes.h"
#include "memory_files.h"
#include "rom_builder.h"
#include "same_bytes.h"

namespace imgfsrom::test {
namespace {

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes bytes;
  for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

// The first `size` bytes of a sector area that begins with the signature
// and `tag`: a candidate that the tag decides.
Bytes candidate(const std::string& tag, std::size_t size) {
  // The size limit decides how much of the candidate exists. With 47 bytes it ends right after its
  // tag (44 + 3), with 60 it runs 13 bytes further, and with 0 it is empty.
  RomShape shape;
  shape.compression_tag = tag;
  shape.size_limit = size;
  return build_rom(shape);
}

// The range must lie within `bytes`, as nothing here checks it. A `size` of 0 gives empty Bytes,
// which lets the tests compare parts that a case doesn't have.
Bytes slice(const Bytes& bytes, std::uint64_t offset, std::uint64_t size) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
               bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

// Each case builds a ROM, runs the whole extraction on it in memory and checks the offset, the
// tag, the printed lines and both split files. Cases without an offset must leave no split data at
// all, even where the scan had already passed on bytes of the prefix.
TEST(FindImgfsSignature, FindsTheFirstSignatureWithAnAcceptedTag) {
  struct Case {
    const char* what;
    RomShape shape;
    std::optional<std::uint64_t> offset;  // none: not found
    const char* tag;
  };
  // Builds a shape with the defaults most cases share: tag LZX, three sectors and no size limit.
  // What a case passes as `prefix` stands before the real sector area, so the prefix's size is the
  // offset expected when every candidate inside it is rejected.
  const auto shape = [](Bytes prefix, std::string tag = "LZX", std::optional<std::uint64_t> size_limit = {}) {
    RomShape rom;
    rom.prefix = std::move(prefix);
    rom.compression_tag = std::move(tag);
    rom.sector_count = 3;
    rom.size_limit = size_limit;
    return rom;
  };
  // Several cases catch a scan that skips too far after a mismatch. With one extra first byte, the
  // match at 0 fails on its second byte and must be tried again at 1. With a signature at 0 and
  // the real one at 24, the first candidate's tag would stand at 44, inside the real sector area,
  // and is rejected; jumping 47 bytes ahead from there would miss offset 24. The size limits put
  // the ROM's end on either side of a whole tag: 44 + 2 bytes is too short, 44 + 3 is enough.
  const Case cases[] = {
      {"signature at 0", shape({}), 0, "LZX"},
      {"signature at 256 with XPR", shape(plain_bytes(256, 1), "XPR"), 256, "XPR"},
      {"rejected tag, then a later signature", shape(concat({candidate("LZW", 47), plain_bytes(100, 2)})), 147, "LZX"},
      {"a tag in lower case is rejected", shape(concat({candidate("lzx", 60)}), "XPR"), 60, "XPR"},
      {"F8 F8 AC 2C ...: the second F8 starts the signature", shape({IMGFS_SIGNATURE[0]}), 1, "LZX"},
      {"a signature inside a rejected candidate's 47 bytes",
       shape(concat({candidate("", 0), Bytes(IMGFS_SIGNATURE.begin(), IMGFS_SIGNATURE.end()), plain_bytes(8, 3)})), 24,
       "LZX"},
      {"a 16-byte ROM that is the signature", shape({}, "LZX", 16), std::nullopt, ""},
      {"a tag cut short by the end", shape({}, "LZX", COMPRESSION_TAG_OFFSET + 2), std::nullopt, ""},
      {"a tag that ends the ROM", shape({}, "XPR", COMPRESSION_TAG_OFFSET + 3), 0, "XPR"},
      {"no signature at all", shape(plain_bytes(5000, 4), ""), std::nullopt, ""},
  };
  // Every case runs with each buffer size, because a signature or tag that is whole in one buffer
  // may be divided between two fills of a smaller one. The result must not depend on that.
  for (const std::size_t capacity : STREAM_CAPACITIES) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", buffer " + std::to_string(capacity));
      const Bytes rom = build_rom(c.shape);
      const auto result = extract_in_memory(rom, capacity);
      // A missing signature is an outcome of its own and not a file error: the run doesn't
      // succeed, yet the error stream stays empty and the message goes to the normal output.
      if (!c.offset) {
        EXPECT_FALSE(result.run.succeeded);
        EXPECT_FALSE(result.run.signature.found);
        EXPECT_EQ(result.out, signature_not_found_lines());
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(result.removed.empty());
        EXPECT_TRUE(result.raw.empty());
        continue;
      }
      ASSERT_TRUE(result.run.succeeded) << result.err;
      EXPECT_EQ(result.run.signature.offset, *c.offset);
      EXPECT_EQ(result.run.signature.compression, c.tag);
      // Only the scan's part of the output is compared here; the lines from "Extracting rom" on
      // belong to the sector split and have their own test.
      EXPECT_EQ(result.out.substr(0, result.out.find("Extracting rom")),
                "Extracting mode\nSearching for imgfs signature ...\nImgfs found at " + hex_offset(*c.offset) +
                    ". Compression type " + c.tag + "\n");
      EXPECT_EQ(slice(result.removed, 0, *c.offset), slice(rom, 0, *c.offset)) << "the prefix";
      // The first sector's data begins at G itself, so the raw-data file must open with the
      // signature. A split that started a few bytes off would fail here.
      EXPECT_EQ(slice(result.raw, 0, 16), Bytes(IMGFS_SIGNATURE.begin(), IMGFS_SIGNATURE.end()));
    }
  }
}

// Zero bytes without end, as a device such as /dev/zero gives them; reads
// past `guard` fail, so that a scan that would read on for ever fails the
// test instead of hanging it.
class EndlessFile final : public File {
 public:
  explicit EndlessFile(std::uint64_t guard) : guard_(guard) {}
  bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) override {
    // The check counts the whole capacity before anything is filled in, so a read that would cross
    // the guard fails outright and is never shortened. With a guard of 64 buffers, 64 full reads
    // succeed and the 65th fails.
    if (bytes_read_ + capacity > guard_) return false;
    std::memset(buffer, 0, capacity);
    *count = capacity;
    bytes_read_ += capacity;
    return true;
  }
  bool write(const std::uint8_t*, std::size_t) override { return false; }
  // Seeking can succeed without doing anything, since the content is zero at every position.
  bool seek(std::uint64_t) override { return true; }
  bool close() override { return true; }
  std::string error_text() const override { return "read past the guard"; }
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  std::uint64_t guard_;
  std::uint64_t bytes_read_ = 0;
};

// Checks that the given size bounds the scan, both for a ROM that has more bytes than it is said
// to have and for a device that never reports an end. In every case the scan must return without
// an error and without a signature.
TEST(FindImgfsSignature, LooksNoFurtherThanTheSizeItIsGiven) {
  constexpr std::size_t CAPACITY = 4096;
  RomShape shape;
  shape.prefix = plain_bytes(100, 5);
  shape.sector_count = 1;
  const Bytes rom = build_rom(shape);
  struct Case {
    const char* what;
    std::uint64_t rom_size;
    bool endless;  // zeros without end; else `rom`, whose tag ends 147 bytes in
  };
  // The first case gives 100 + 44 + 2 = 146 bytes, one less than the tag needs, although the file
  // holds the rest. A scan that used bytes beyond its size would therefore find the signature and
  // fail the test.
  const Case cases[] = {
      {"a size that cuts the tag off", 100 + COMPRESSION_TAG_OFFSET + 2, false},
      {"a device of size 0 that never ends", 0, true},
      {"a device of 100 bytes that never ends", 100, true},
      {"a device of some buffers that never ends", 5 * CAPACITY + 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFile rom_file(rom);
    // The guard of 64 buffers lies far above the largest size plus one buffer (5 * 4096 + 7 + 4096
    // = 24583), so it stops only a runaway scan. The exact limit is checked below with
    // bytes_read().
    EndlessFile endless_file(64 * CAPACITY);
    MemoryFile removed_file;
    // The cast gives both branches the common type File&; the two file classes are unrelated
    // siblings, and the conditional wouldn't compile without it.
    Reader reader(c.endless ? static_cast<File&>(endless_file) : rom_file, "rom.img", CAPACITY);
    Writer removed(removed_file, REMOVED_DATA_FILE_NAME, CAPACITY);
    ImgfsSignature signature;
    const Status status = find_imgfs_signature(reader, removed, c.rom_size, &signature);
    EXPECT_TRUE(status.is_ok()) << status.error();
    EXPECT_FALSE(signature.found);
    if (c.endless) {
      // Reading ahead may overshoot the size by one buffer at most. For a size of 0 that still
      // allows a single read of 4096 bytes.
      EXPECT_LE(endless_file.bytes_read(), c.rom_size + CAPACITY);
    }
    // Closing sends out what the writer still holds, so it has to come before the file's bytes are
    // examined.
    ASSERT_TRUE(removed.close());
    // What the scan passed on is the start of what it read, and lies below
    // the size it was given.
    const Bytes& passed = removed_file.bytes();
    EXPECT_LE(passed.size(), c.rom_size);
    EXPECT_EQ(passed, c.endless ? Bytes(passed.size(), 0) : slice(rom, 0, passed.size()));
  }
}

// The ROM as a pipe gives it: reads of odd sizes, each at most `chunk`
// bytes, no seek and no size.
class PipeFile final : public File {
 public:
  PipeFile(Bytes bytes, std::size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) override {
    // The remainder is taken first, so a chunk of 1000 gives reads of 1000, 999 and so on down to
    // 994, then 1000 again. These sizes don't line up with the reader's buffer, which must cope
    // with short reads before the end. `chunk_` must be above 6, or the subtraction could reach 0,
    // which reads as the end, or wrap around.
    const std::size_t chunk = chunk_ - reads_++ % 7;
    *count = std::min({capacity, chunk, bytes_.size() - position_});
    // At the end of the bytes the count is 0 and the read still succeeds: that is how the end is
    // told apart from a failure.
    if (*count > 0) std::memcpy(buffer, bytes_.data() + position_, *count);
    position_ += *count;
    return true;
  }
  bool write(const std::uint8_t*, std::size_t) override { return false; }
  // The attempt is remembered as well as refused, so that a reader which tried to seek and then
  // carried on regardless is still caught by seeked().
  bool seek(std::uint64_t) override {
    seeks_ = true;
    return false;
  }
  bool close() override { return true; }
  std::string error_text() const override { return "Illegal seek"; }
  bool seeked() const { return seeks_; }

 private:
  Bytes bytes_;
  std::size_t chunk_;
  std::size_t position_ = 0;
  std::size_t reads_ = 0;
  bool seeks_ = false;
};

// Runs each ROM twice, once through the whole mode from an in-memory file and once by calling the
// scan and the split directly on a pipe, and expects the same results and bytes. The pipe run gets
// UNKNOWN_SIZE, since a pipe can't tell its length beforehand.
TEST(Extraction, ReadsTheRomOnceAsAPipeGivesIt) {
  struct Case {
    const char* what;
    std::size_t prefix_size;
    std::string tag;  // empty: no signature
    std::uint64_t sector_count;
  };
  // The long prefix is 20813 bytes, so the scan has to pass on data and refill its buffer
  // repeatedly before it meets the signature. 130 sectors cross two block boundaries, at 64 and at
  // 128.
  const Case cases[] = {
      {"a prefix of several buffers", 5 * 4096 + 333, "LZX", 130},
      {"a prefix of some bytes", 300, "XPR", 64},
      {"no prefix", 0, "LZX", 3},
      {"no signature", 5 * 4096 + 333, "", 130},
  };
  for (const std::size_t capacity : STREAM_CAPACITIES) {
    // The small chunk makes a fill larger than 1000 bytes take several reads, while the large one
    // can satisfy a smaller buffer in a single read.
    for (const std::size_t chunk : {std::size_t{1000}, std::size_t{65536}}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", buffer " + std::to_string(capacity) + ", reads of up to " +
                     std::to_string(chunk));
        RomShape shape;
        shape.prefix = plain_bytes(c.prefix_size, 14);
        shape.compression_tag = c.tag;
        shape.sector_count = c.sector_count;
        shape.tail = plain_bytes(5000, 15);
        const Bytes rom = build_rom(shape);
        const auto from_file = extract_in_memory(rom, capacity);

        PipeFile pipe(rom, chunk);
        MemoryFile raw_file;
        MemoryFile removed_file;
        Reader reader(pipe, "/dev/stdin", capacity);
        Writer raw(raw_file, RAW_DATA_FILE_NAME, std::min(capacity, WRITE_BUFFER_SIZE));
        Writer removed(removed_file, REMOVED_DATA_FILE_NAME, std::min(capacity, WRITE_BUFFER_SIZE));
        ImgfsSignature signature;
        Status status = find_imgfs_signature(reader, removed, UNKNOWN_SIZE, &signature);
        ASSERT_TRUE(status.is_ok()) << status.error();
        ASSERT_EQ(signature.found, from_file.run.signature.found);
        // The split may run only after a found signature, because it starts at the reader's
        // position, which the scan has then set to G. The same reader and the same removed-data
        // writer go on from the scan to the split.
        if (signature.found) {
          EXPECT_EQ(signature.offset, from_file.run.signature.offset);
          EXPECT_EQ(signature.compression, from_file.run.signature.compression);
          SectorSplit split;
          status = split_sectors(reader, raw, removed, &split);
          ASSERT_TRUE(status.is_ok()) << status.error();
          EXPECT_EQ(split.sector_count, from_file.run.split.sector_count);
          EXPECT_EQ(split.end, from_file.run.split.end);
        }
        // Both writers are closed before the comparison, so that bytes still in their buffers are
        // counted.
        EXPECT_TRUE(raw.close());
        EXPECT_TRUE(removed.close());
        EXPECT_FALSE(pipe.seeked());
        // Without a signature the pipe's output files aren't compared: the scan may already have
        // passed prefix bytes to the removed-data file, and dropping them is the mode's task,
        // which the direct calls leave out. The mode's own result is checked instead.
        if (signature.found) {
          EXPECT_TRUE(same_bytes(raw_file.bytes(), from_file.raw));
          EXPECT_TRUE(same_bytes(removed_file.bytes(), from_file.removed));
        } else {
          EXPECT_FALSE(from_file.run.succeeded);
          EXPECT_EQ(from_file.out, signature_not_found_lines());
        }
      }
    }
  }
}

// Goes through the ways a sector area can end and works out both split files from the ROM itself.
// A block gap of 12 bytes follows every 64th record, and most cases differ in where the end falls
// relative to such a gap.
TEST(SplitSectors, EndsWhereTheSectorAreaEnds) {
  struct Case {
    const char* what;
    std::uint64_t sector_count;
    bool terminating_record;
    // Counted from the end of the last record, before a block gap that may be due. After 64
    // records, 5 thus ends the ROM inside the gap, and BLOCK_GAP_SIZE + 20 ends it 20 bytes into
    // the next slot.
    std::optional<std::uint64_t> cut_after;  // bytes of the sector area past the last whole record
    const char* end_line;
    std::uint64_t sectors_split;
    std::uint64_t short_end_bytes;    // bytes after the sector data in the raw-data file
    // Covers only a gap after the last sector, so it is 12 for 64 or 128 records and 0 for 130,
    // whose two gaps lie between sectors and are added separately below.
    std::uint64_t gap_bytes_written;  // block-gap bytes after the trailers
    std::uint64_t gap_fill_bytes;     // of them, FF written for bytes the ROM lacked
    bool rest_in_removed;             // the terminating record and the tail
  };
  // A record cut one byte short counts as a short end and goes to the raw-data file, even though
  // the slot would have held the terminating record; only a whole record can end the area as one.
  // A ROM that stops 5 bytes into a gap has the other 12 - 5 = 7 bytes filled with FF.
  const Case cases[] = {
      {"3 records, a terminating record", 3, true, {}, "All sectors read.", 3, 0, 0, 0, true},
      {"63 records: no block gap", 63, true, {}, "All sectors read.", 63, 0, 0, 0, true},
      {"64 records: the block gap before the terminating record",
       64,
       true,
       {},
       "All sectors read.",
       64,
       0,
       12,
       0,
       true},
      {"128 records: whole blocks, a block gap before the terminating record",
       128,
       true,
       {},
       "All sectors read.",
       128,
       0,
       12,
       0,
       true},
      {"130 records: two block gaps", 130, true, {}, "All sectors read.", 130, 0, 0, 0, true},
      {"ends right after record 130", 130, false, {}, "EOF!", 130, 0, 0, 0, false},
      {"the first slot fails the marker test", 0, true, {}, "All sectors read.", 0, 0, 0, 0, true},
      {"ends right after record 3", 3, false, {}, "EOF!", 3, 0, 0, 0, false},
      {"ends right after record 64: the whole gap is FF", 64, false, 0, "EOF!", 64, 0, 12, 12, false},
      {"ends 5 bytes into a block gap", 64, false, 5, "EOF!", 64, 0, 12, 7, false},
      {"ends 100 bytes into a record", 3, true, 100, "EOF!", 3, 100, 0, 0, false},
      {"ends one byte short of a whole record", 3, true, SECTOR_RECORD_SIZE - 1, "EOF!", 3, SECTOR_RECORD_SIZE - 1, 0,
       0, false},
      {"ends 20 bytes past a block gap", 64, true, BLOCK_GAP_SIZE + 20, "EOF!", 64, 20, 12, 0, false},
  };
  for (const std::size_t capacity : STREAM_CAPACITIES) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", buffer " + std::to_string(capacity));
      RomShape shape;
      shape.prefix = plain_bytes(300, 6);
      shape.sector_count = c.sector_count;
      shape.terminating_record = c.terminating_record;
      shape.tail = plain_bytes(77, 7);
      // Each gap gets a value of its own starting from A0, well away from FF, so gap bytes taken
      // from the ROM can't pass for the fill.
      shape.block_gap = [](std::uint64_t gap) {
        BlockGap bytes;
        bytes.fill(static_cast<std::uint8_t>(0xA0 + gap));
        return bytes;
      };
      // sector_record_offset() gives the place of the slot after the last record, which already
      // lies behind a gap that is due there. Taking the gap off again yields the end of the last
      // record, from which `cut_after` counts.
      const std::uint64_t area_end =
          sector_record_offset(shape, c.sector_count) - (block_gap_before(c.sector_count) ? BLOCK_GAP_SIZE : 0);
      if (c.cut_after) shape.size_limit = area_end + *c.cut_after;
      const Bytes rom = build_rom(shape);
      const auto result = extract_in_memory(rom, capacity);
      ASSERT_TRUE(result.run.succeeded) << result.err;

      EXPECT_EQ(result.out.substr(result.out.find("Extracting rom")),
                std::string("Extracting rom ...\n") + c.end_line + "\nRom extracted OK!\n");
      EXPECT_EQ(result.run.split.sector_count, c.sectors_split);
      // The flag must be set exactly when fill bytes were written. A ROM that ends after a
      // complete gap doesn't set it.
      EXPECT_EQ(result.run.split.block_gap_cut, c.gap_fill_bytes > 0);

      Bytes raw;
      for (std::uint64_t k = 0; k < c.sectors_split; ++k) {
        const Bytes sector = slice(rom, sector_record_offset(shape, k), SECTOR_DATA_SIZE);
        raw.insert(raw.end(), sector.begin(), sector.end());
      }
      // A short end is by definition the last bytes of the ROM, so it is taken from there and
      // expected right behind the sector data.
      const Bytes short_end = slice(rom, rom.size() - c.short_end_bytes, c.short_end_bytes);
      raw.insert(raw.end(), short_end.begin(), short_end.end());
      EXPECT_TRUE(same_bytes(result.raw, raw));

      // The terminating record goes to the removed-data file whole, its data part included, and
      // the 77-byte tail follows it.
      const std::uint64_t rest = c.rest_in_removed ? SECTOR_RECORD_SIZE + shape.tail.size() : 0;
      // Counts the gaps that have a sector on both sides: 64 records give 63 / 64 = 0, 128 give 1
      // and 130 give 2. Zero sectors are handled apart, since 0 - 1 would wrap around.
      const std::uint64_t gaps_between = c.sectors_split > 0 ? (c.sectors_split - 1) / SECTORS_PER_BLOCK : 0;
      // The sizes must add up exactly, which catches a lost or doubled trailer or gap that the
      // comparisons of the file's start and end below wouldn't show.
      EXPECT_EQ(result.removed.size(), shape.prefix.size() + SECTOR_TRAILER_SIZE * c.sectors_split +
                                           BLOCK_GAP_SIZE * gaps_between + c.gap_bytes_written + rest);
      EXPECT_EQ(slice(result.removed, 0, shape.prefix.size()), shape.prefix);
      EXPECT_EQ(slice(result.removed, result.removed.size() - rest, rest), slice(rom, rom.size() - rest, rest));
      // Filled bytes can only stand at the very end of the removed-data file, because the ROM had
      // nothing left to follow them. Without fill both sides are empty.
      const Bytes fill(c.gap_fill_bytes, BLOCK_GAP_FILL);
      EXPECT_EQ(slice(result.removed, result.removed.size() - fill.size(), fill.size()), fill);
    }
  }
}

// When the first slot is already the terminating record, nothing goes to the raw-data file, and
// the prefix, that record and the tail reach the removed-data file in ROM order. The run still
// counts as a success, as the signature was found.
TEST(SplitSectors, WithoutSectorRecordsTheRemovedDataFileIsTheRom) {
  RomShape shape;
  shape.prefix = plain_bytes(1000, 8);
  shape.tail = plain_bytes(5000, 9);
  const Bytes rom = build_rom(shape);
  const auto result = extract_in_memory(rom);
  EXPECT_TRUE(result.run.succeeded);
  EXPECT_TRUE(result.raw.empty());
  EXPECT_TRUE(same_bytes(result.removed, rom));
}

MemoryFaults reads_fail_at(std::uint64_t offset) {
  MemoryFaults faults;
  faults.fail_reads_at = offset;
  return faults;
}

MemoryFaults writes_fail_at(std::uint64_t size) {
  MemoryFaults faults;
  faults.fail_writes_at = size;
  return faults;
}

MemoryFaults close_fails() {
  MemoryFaults faults;
  faults.fail_close = true;
  return faults;
}

// Makes one file fail at a time and checks how far the output got. The error stream must hold
// exactly one line naming the failing file, and the closing "Rom extracted OK!" must never appear.
TEST(Extraction, ReportsTheFileThatFailsAndClaimsNoSuccess) {
  RomShape shape;
  shape.prefix = plain_bytes(3000, 10);
  shape.sector_count = 100;
  shape.tail = plain_bytes(3000, 11);
  const Bytes rom = build_rom(shape);
  struct Case {
    const char* what;
    const char* failing_file;
    MemoryFaults faults;
    std::string out_after_searching;  // what is printed after the searching line
  };
  // The prefix is 3000 bytes long, which is BB8 in hexadecimal.
  const std::string found = "Imgfs found at 00000BB8. Compression type LZX\n";
  // The offsets pick the step that fails: 1000 lies inside the 3000-byte prefix, 100000 inside the
  // sector area, and 10 bytes before the end inside the tail. "All sectors read." is expected even
  // when the tail or a close fails, as it speaks only of the sector area.
  const Case cases[] = {
      {"reading the ROM, in the scan", ROM_NAME, reads_fail_at(1000), ""},
      {"reading the ROM, in the split", ROM_NAME, reads_fail_at(100000), found + "Extracting rom ...\n"},
      {"reading the ROM, in the tail", ROM_NAME, reads_fail_at(rom.size() - 10),
       found + "Extracting rom ...\nAll sectors read.\n"},
      {"writing the raw-data file", RAW_DATA_FILE_NAME, writes_fail_at(10000), found + "Extracting rom ...\n"},
      {"writing the removed-data file, the prefix", REMOVED_DATA_FILE_NAME, writes_fail_at(100), found},
      {"writing the removed-data file, the tail", REMOVED_DATA_FILE_NAME, writes_fail_at(4000),
       found + "Extracting rom ...\nAll sectors read.\n"},
      {"closing the raw-data file", RAW_DATA_FILE_NAME, close_fails(),
       found + "Extracting rom ...\nAll sectors read.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFileSystem files;
    files.put(ROM_NAME, rom);
    // Each round gets a fresh file system, so a fault can't carry over, and the fault is set
    // before the run because the run opens, writes and closes the files by itself.
    files.faults(c.failing_file) = c.faults;
    const auto result = extract_in_memory(files, 4096);
    EXPECT_FALSE(result.run.succeeded);
    EXPECT_EQ(result.out, "Extracting mode\nSearching for imgfs signature ...\n" + c.out_after_searching);
    EXPECT_EQ(result.err, std::string(c.failing_file) + ": " + INJECTED_FAILURE + "\n");
  }
}

}  // namespace
}  // namespace imgfsrom::test
