/*
 * Decodes one .xz stream from a memory buffer through a chain of stage functions that run_stages
 * calls by the number in the decoder's stage field. A stage returns STAGE_CONTINUE after naming
 * its successor, and any other value ends the run. Blocks loop from block_start to block_check
 * until a zero byte opens the index. Finished blocks and index records are folded into two
 * digests, which must agree before the footer is read. The stages share bit_pos, running_crc and
 * the staging buffer, so each user has to leave them ready for the next one.
 */
#include "xz/stream.h"

#include <string.h>

#include "xz/arm_branch.h"
#include "xz/branch_filter.h"
#include "xz/crc32.h"
#include "xz/heap.h"

namespace {

constexpr uint8_t STREAM_MAGIC[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr uint8_t FOOTER_MAGIC[2] = {0x59, 0x5A};
constexpr uint32_t CHECK_TYPE_MAX = 15;
constexpr uint8_t FILTER_ARM = 0x07;
constexpr uint8_t FILTER_LZMA2 = 0x21;
constexpr uint32_t DICTIONARY_BYTE_MAX = 39;
constexpr uint8_t BLOCK_FLAG_TWO_FILTERS = 0x01;
constexpr uint8_t BLOCK_FLAGS_UNSUPPORTED = 0x3E;  // reserved bits, three or four filters
constexpr uint8_t BLOCK_FLAG_PACKED_SIZE = 0x40;
constexpr uint8_t BLOCK_FLAG_UNPACKED_SIZE = 0x80;
// Cannot collide with a size read from a header, because read_multibyte_integer yields at most 63
// bits.
constexpr uint64_t SIZE_ABSENT = ~uint64_t{0};
// An internal value: the stage is complete, go on with the next one.
constexpr uint32_t STAGE_CONTINUE = 0xFFFFFFFF;

uint32_t read_le32(const uint8_t* bytes) {
  // The casts keep the shifts unsigned; a top byte of 0x80 or more shifted by 24 as an int would
  // reach the sign bit. Bytes 04 03 02 01 give 0x01020304.
  return bytes[0] | (static_cast<uint32_t>(bytes[1]) << 8) | (static_cast<uint32_t>(bytes[2]) << 16) |
         (static_cast<uint32_t>(bytes[3]) << 24);
}

void store_le(uint8_t* bytes, uint64_t value, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The CRC over the digest's 24 bytes as they stand, the old CRC included.
void list_digest_seal(list_digest* digest) {
  uint8_t bytes[sizeof(list_digest)];
  store_le(bytes, digest->unpadded_sum, 8);
  store_le(bytes + 8, digest->unpacked_sum, 8);
  store_le(bytes + 16, digest->crc, 4);
  store_le(bytes + 20, 0, 4);
  // Chaining the old CRC makes the digest depend on order: two swapped records leave the final
  // sums equal but change the CRC, since the intermediate sums differ.
  digest->crc = crc32_update(digest->crc, bytes, sizeof(bytes));
}

bool list_digest_equal(const list_digest& a, const list_digest& b) {
  return a.unpadded_sum == b.unpadded_sum && a.unpacked_sum == b.unpacked_sum && a.crc == b.crc;
}

void stream_decoder_reset(stream_decoder* d) {
  d->stage = STAGE_STREAM_HEADER;
  d->bit_pos = 0;
  d->running_crc = 0;
  d->packed_count = d->unpacked_count = 0;
  d->block_total = 0;
  d->block_digest = list_digest{};
  d->index_stage = 0;
  d->index_size = 0;
  d->records_left = 0;
  d->index_digest = list_digest{};
  d->staging_pos = 0;
  d->staging_size = STREAM_HEADER_SIZE;
}

// Compares the next input bytes with running_crc, least significant first.
uint32_t compare_crc32(stream_decoder* d, stream_io* io) {
  // bit_pos counts the CRC bits already matched, 0 to 32 in steps of 8, so a mismatch shows at the
  // first differing byte.
  while (d->bit_pos < 32) {
    if (io->input_pos == io->input_size) return RESULT_MORE;
    if (io->input[io->input_pos++] != static_cast<uint8_t>(d->running_crc >> d->bit_pos))
      return RESULT_CORRUPT;
    d->bit_pos += 8;
  }
  // The next checksum, whether of a block or of the index, starts from 0, and
  // read_multibyte_integer takes a bit_pos of 0 as the start of a new number.
  d->running_crc = 0;
  d->bit_pos = 0;
  return STAGE_CONTINUE;
}

uint32_t stream_header(stream_decoder* d, stream_io* io) {
  if (!gather_header_bytes(d, io)) return RESULT_MORE;
  const uint8_t* h = d->staging;
  if (memcmp(h, STREAM_MAGIC, sizeof(STREAM_MAGIC)) != 0) return RESULT_BAD_MAGIC;
  // The CRC covers the two flag bytes and is tested before they are interpreted, so damaged flags
  // give RESULT_CORRUPT and not RESULT_UNSUPPORTED.
  if (crc32_update(0, h + 6, 2) != read_le32(h + 8)) return RESULT_CORRUPT;
  if (h[6] != 0 || h[7] > CHECK_TYPE_MAX) return RESULT_UNSUPPORTED;
  d->check_type = h[7];
  if (d->check_type != CHECK_NONE && d->check_type != CHECK_CRC32) return RESULT_UNSUPPORTED;
  d->stage = STAGE_BLOCK_START;
  return STAGE_CONTINUE;
}

uint32_t block_start(stream_decoder* d, stream_io* io) {
  // The byte is only peeked at. A block header's size byte must stay in the input because
  // gather_header_bytes copies it to staging, where the header's CRC-32 includes it.
  if (io->input_pos == io->input_size) return RESULT_MORE;
  uint32_t c = io->input[io->input_pos];
  if (c == 0) {
    // The indicator is the index's first byte.
    d->stretch_start = io->input_pos;
    io->input_pos += 1;
    d->stage = STAGE_INDEX_RECORDS;
  } else {
    // A size byte of 2 means 12 bytes; the largest, 255, means 1024, exactly the capacity of
    // staging.
    d->header_size = (c + 1) * 4;
    d->staging_pos = 0;
    d->staging_size = d->header_size;
    d->stage = STAGE_BLOCK_HEADER;
  }
  return STAGE_CONTINUE;
}

uint32_t block_header(stream_decoder* d, stream_io* io) {
  if (!gather_header_bytes(d, io)) return RESULT_MORE;
  const uint8_t* h = d->staging;
  // Every read below stays before n, where the header's CRC-32 begins.
  uint32_t n = d->header_size - 4;
  if (crc32_update(0, h, n) != read_le32(h + n)) return RESULT_CORRUPT;
  uint32_t flags = h[1];
  uint32_t at = 2;
  if (flags & BLOCK_FLAGS_UNSUPPORTED) return RESULT_UNSUPPORTED;

  d->header_packed_size = SIZE_ABSENT;
  if (flags & BLOCK_FLAG_PACKED_SIZE) {
    // The integer is bounded by n, so RESULT_MORE here means that it runs into the header's CRC;
    // the header is already complete and more input could not help.
    if (read_multibyte_integer(d, h, &at, n) != RESULT_DONE) return RESULT_CORRUPT;
    d->header_packed_size = d->number;
  }
  d->header_unpacked_size = SIZE_ABSENT;
  if (flags & BLOCK_FLAG_UNPACKED_SIZE) {
    if (read_multibyte_integer(d, h, &at, n) != RESULT_DONE) return RESULT_CORRUPT;
    d->header_unpacked_size = d->number;
  }

  d->converter_active = (flags & BLOCK_FLAG_TWO_FILTERS) ? 1 : 0;
  if (d->converter_active) {
    // at never exceeds n, so the unsigned n - at cannot wrap. With two filters the branch
    // converter has to be listed first and LZMA2 last.
    if (n - at < 2 || h[at] != FILTER_ARM) return RESULT_UNSUPPORTED;
    d->converter->position = 0;
    // A properties size of 0: no start offset.
    if (h[at + 1] != 0) return RESULT_UNSUPPORTED;
    at += 2;
  }

  if (n - at < 2) return RESULT_CORRUPT;
  if (h[at] != FILTER_LZMA2 || h[at + 1] != 1) return RESULT_UNSUPPORTED;
  at += 2;
  if (at >= n) return RESULT_CORRUPT;
  uint32_t p = h[at++];
  if (p > DICTIONARY_BYTE_MAX) return RESULT_UNSUPPORTED;
  // The byte encodes 2 or 3 times a power of two: 0 gives 2 << 11 = 4096, 1 gives 3 << 11 = 6144,
  // and 39 gives 3 << 30, which still fits in 32 bits. A value of 40 would shift the 2 out of the
  // word.
  lzma2_reset_for_block(d->chunk_layer, (2 + (p & 1)) << (p / 2 + 11));

  while (at < n)
    if (h[at++] != 0) return RESULT_UNSUPPORTED;

  d->staging_pos = 0;
  d->packed_count = d->unpacked_count = 0;
  d->stage = STAGE_BLOCK_DATA;
  return STAGE_CONTINUE;
}

uint32_t block_data(stream_decoder* d, stream_io* io) {
  d->stretch_start = io->input_pos;
  d->block_out_start = io->output_pos;
  uint32_t result = d->converter_active ? branch_filter_run(d, io)
                                        : lzma2_decode_chunks(d->chunk_layer, io);
  uint32_t produced = io->output_pos - d->block_out_start;
  d->packed_count += io->input_pos - d->stretch_start;
  d->unpacked_count += produced;
  // Checked after each call, so a block that outgrows its declared sizes fails even before its end
  // is reached. SIZE_ABSENT is the largest 64-bit value and therefore passes without a test of its
  // own.
  if (d->header_packed_size < d->packed_count || d->header_unpacked_size < d->unpacked_count)
    return RESULT_CORRUPT;
  // The CRC runs over the output buffer after the filter chain has returned, and before the result
  // is examined, so it includes whatever this call produced.
  if (d->check_type == CHECK_CRC32)
    d->running_crc = crc32_update(d->running_crc, io->output + d->block_out_start, produced);
  if (result != RESULT_DONE) return result;

  if ((d->header_packed_size != SIZE_ABSENT && d->header_packed_size != d->packed_count) ||
      (d->header_unpacked_size != SIZE_ABSENT && d->header_unpacked_size != d->unpacked_count))
    return RESULT_CORRUPT;

  uint32_t check_size = d->check_type == CHECK_CRC32 ? 4 : 0;
  // The unpadded size leaves out the padding, so it must be summed before block_padding raises
  // packed_count. A 12-byte header, 10 packed bytes and a CRC-32 give 26, although the block
  // occupies 28 bytes.
  d->block_digest.unpadded_sum += d->header_size + d->packed_count + check_size;
  d->block_digest.unpacked_sum += d->unpacked_count;
  list_digest_seal(&d->block_digest);
  d->block_total += 1;
  d->stage = STAGE_BLOCK_PADDING;
  return STAGE_CONTINUE;
}

uint32_t block_padding(stream_decoder* d, stream_io* io) {
  // The header size is a multiple of 4, so packed_count alone decides the padding: 10 packed bytes
  // need two zero bytes.
  while (d->packed_count & 3) {
    if (io->input_pos == io->input_size) return RESULT_MORE;
    if (io->input[io->input_pos++] != 0) return RESULT_CORRUPT;
    d->packed_count += 1;
  }
  d->stage = STAGE_BLOCK_CHECK;
  return STAGE_CONTINUE;
}

uint32_t block_check(stream_decoder* d, stream_io* io) {
  if (d->check_type == CHECK_CRC32) {
    uint32_t result = compare_crc32(d, io);
    if (result != STAGE_CONTINUE) return result;
  }
  d->stage = STAGE_BLOCK_START;
  return STAGE_CONTINUE;
}

uint32_t index_records(stream_decoder* d, stream_io* io) {
  for (;;) {
    // When input runs out inside a number, its partial value stays in number and bit_pos, and
    // index_stage still tells which field it belongs to.
    uint32_t result = read_multibyte_integer(d, io->input, &io->input_pos, io->input_size);
    if (result != RESULT_DONE) {
      index_account_bytes(d, io);
      return result;
    }
    if (d->index_stage == 0) {
      d->records_left = d->number;
      // A wrong count fails before any record is read. With equal counts, records_left reaches 0
      // exactly when one pair per decoded block has been read.
      if (d->records_left != d->block_total) return RESULT_CORRUPT;
      d->index_stage = 1;
    } else if (d->index_stage == 1) {
      d->index_digest.unpadded_sum += d->number;
      d->index_stage = 2;
    } else {
      d->index_digest.unpacked_sum += d->number;
      list_digest_seal(&d->index_digest);
      d->records_left -= 1;
      d->index_stage = 1;
    }
    // Also ends the loop right after a count of 0; an index without records then matches the
    // untouched block digest of a stream without blocks.
    if (d->records_left == 0) break;
  }
  d->stage = STAGE_INDEX_PADDING;
  return STAGE_CONTINUE;
}

uint32_t index_padding(stream_decoder* d, stream_io* io) {
  // The index bytes since stretch_start are not in index_size yet, so both are added. Indicator,
  // count and two 2-byte sizes make 6 bytes; two zero bytes follow and index_size becomes 8.
  while ((io->input_pos - d->stretch_start + d->index_size) & 3) {
    if (io->input_pos == io->input_size) {
      index_account_bytes(d, io);
      return RESULT_MORE;
    }
    if (io->input[io->input_pos++] != 0) return RESULT_CORRUPT;
  }
  // Must come before index_check: it completes running_crc and moves stretch_start past the
  // padding, which keeps the stored CRC-32 out of index_size.
  index_account_bytes(d, io);
  if (!list_digest_equal(d->block_digest, d->index_digest)) return RESULT_CORRUPT;
  d->stage = STAGE_INDEX_CHECK;
  return STAGE_CONTINUE;
}

uint32_t index_check(stream_decoder* d, stream_io* io) {
  uint32_t result = compare_crc32(d, io);
  if (result != STAGE_CONTINUE) return result;
  // Header and footer have the same length. staging_size may still hold a block header's size,
  // while staging_pos was set back to 0 by the last complete gather.
  d->staging_size = STREAM_HEADER_SIZE;
  d->stage = STAGE_STREAM_FOOTER;
  return STAGE_CONTINUE;
}

uint32_t stream_footer(stream_decoder* d, stream_io* io) {
  if (!gather_header_bytes(d, io)) return RESULT_MORE;
  const uint8_t* f = d->staging;
  if (f[10] != FOOTER_MAGIC[0] || f[11] != FOOTER_MAGIC[1]) return RESULT_CORRUPT;
  // The footer's CRC comes first and covers the six bytes after it, the Backward Size and the
  // stream flags; the magic at the end is outside it.
  if (crc32_update(0, f + 4, 6) != read_le32(f)) return RESULT_CORRUPT;
  // The Backward Size field holds (index size + 4) / 4 - 1.
  if ((d->index_size >> 2) != read_le32(f + 4)) return RESULT_CORRUPT;
  if (f[8] != 0 || f[9] != d->check_type) return RESULT_CORRUPT;
  return RESULT_DONE;
}

uint32_t run_stages(stream_decoder* d, stream_io* io) {
  for (;;) {
    uint32_t result;
    switch (d->stage) {
      case STAGE_STREAM_HEADER: result = stream_header(d, io); break;
      case STAGE_BLOCK_START: result = block_start(d, io); break;
      case STAGE_BLOCK_HEADER: result = block_header(d, io); break;
      case STAGE_BLOCK_DATA: result = block_data(d, io); break;
      case STAGE_BLOCK_PADDING: result = block_padding(d, io); break;
      case STAGE_BLOCK_CHECK: result = block_check(d, io); break;
      case STAGE_INDEX_RECORDS: result = index_records(d, io); break;
      case STAGE_INDEX_PADDING: result = index_padding(d, io); break;
      case STAGE_INDEX_CHECK: result = index_check(d, io); break;
      case STAGE_STREAM_FOOTER: result = stream_footer(d, io); break;
      default: return RESULT_CORRUPT;
    }
    if (result != STAGE_CONTINUE) return result;
  }
}

}  // namespace

// Leaves *pos after the last byte consumed, and returns RESULT_MORE at size with bit_pos kept, so
// a later call goes on with the same number.
uint32_t read_multibyte_integer(stream_decoder* d, const uint8_t* bytes, uint32_t* pos,
                                uint32_t size) {
  if (d->bit_pos == 0) d->number = 0;
  for (;;) {
    if (*pos >= size) return RESULT_MORE;
    uint32_t b = bytes[(*pos)++];
    // Each byte supplies seven bits, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    d->number |= static_cast<uint64_t>(b & 0x7F) << d->bit_pos;
    if ((b & 0x80) == 0) {
      // A last byte of 0 after others: the encoding is not minimal.
      if (b == 0 && d->bit_pos != 0) return RESULT_CORRUPT;
      d->bit_pos = 0;
      return RESULT_DONE;
    }
    d->bit_pos += 7;
    // Nine bytes fill 63 bits; a ninth byte that still announces another one is rejected, which
    // also keeps the shift below 64.
    if (d->bit_pos == 63) return RESULT_CORRUPT;
  }
}

bool gather_header_bytes(stream_decoder* d, stream_io* io) {
  uint32_t n = io->input_size - io->input_pos;
  // Takes the smaller of what is available and what is missing, so bytes after the header stay in
  // the input and staging is not filled past staging_size.
  if (d->staging_size - d->staging_pos < n) n = d->staging_size - d->staging_pos;
  if (n != 0) memcpy(d->staging + d->staging_pos, io->input + io->input_pos, n);
  d->staging_pos += n;
  io->input_pos += n;
  if (d->staging_pos != d->staging_size) return false;
  // Rewinds for the next header or footer; the gathered bytes stay valid until the next gather
  // overwrites them.
  d->staging_pos = 0;
  return true;
}

void index_account_bytes(stream_decoder* d, stream_io* io) {
  uint32_t n = io->input_pos - d->stretch_start;
  d->index_size += n;
  d->running_crc = crc32_update(d->running_crc, io->input + d->stretch_start, n);
  // Moving the start forward keeps a second call from counting the same bytes twice.
  d->stretch_start = io->input_pos;
}

// The three records with their alignment gaps take less than half of the
// image's 64 KiB decompression heap.
static_assert(sizeof(stream_decoder) + sizeof(arm_converter) + sizeof(lzma2_state) + 3 * 8 <
                  0x10000 / 2,
              "decoder records fit the heap");

stream_decoder* stream_decoder_create() {
  auto* decoder = static_cast<stream_decoder*>(heap_alloc(sizeof(stream_decoder)));
  if (decoder == nullptr) return nullptr;
  auto* converter = static_cast<arm_converter*>(heap_alloc(sizeof(arm_converter)));
  // Each failure frees what was allocated before it, newest first, so the caller gets either all
  // three records or nothing to release.
  if (converter == nullptr) {
    heap_free(decoder);
    return nullptr;
  }
  auto* chunk_layer = static_cast<lzma2_state*>(heap_alloc(sizeof(lzma2_state)));
  if (chunk_layer == nullptr) {
    heap_free(converter);
    heap_free(decoder);
    return nullptr;
  }
  decoder->converter = converter;
  decoder->chunk_layer = chunk_layer;
  stream_decoder_reset(decoder);
  return decoder;
}

uint32_t stream_decoder_run(stream_decoder* decoder, stream_io* io) {
  // Makes the record reusable after a failed run, which can leave bit_pos or running_crc nonzero.
  // Fields that the reset omits, such as check_type and header_size, are written by a stage before
  // another reads them.
  stream_decoder_reset(decoder);
  uint32_t input_entry = io->input_pos;
  uint32_t output_entry = io->output_pos;
  decoder->stretch_start = io->input_pos;
  uint32_t result = run_stages(decoder, io);
  // The whole stream has to be in the buffer, so a request for more with all input consumed means
  // a truncated stream, and with input left it means that output room ran out. The test needs the
  // advanced input_pos and so precedes the restore below.
  if (result == RESULT_MORE)
    result = io->input_pos == io->input_size ? RESULT_CORRUPT : RESULT_STALLED;
  // Only the positions go back; bytes already written to the output buffer remain there.
  if (result != RESULT_DONE) {
    io->input_pos = input_entry;
    io->output_pos = output_entry;
  }
  return result;
}
