/*
 * Builds .xz input byte by byte for tests and runs the decoder over it. The container helpers
 * nest: build_stream joins a header, blocks, an index and a footer, each assembled from
 * append_le32, append_varint and crc32_of. lzma_test_encoder produces the compressed payload: each
 * symbol call codes its bits through one range coder and then extends window_, the plain text that
 * later symbols take their context from, and finish must come last. decode resets the shared
 * static heap and message record, then calls the decoder between guard pages, so calls must not
 * overlap.
 */
#include "tests/xz/test_support.h"

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

#include "xz/crc32.h"
#include "xz/heap.h"
#include "xz/xz.h"

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

void append(bytes* to, const bytes& more) { to->insert(to->end(), more.begin(), more.end()); }

void append_le32(bytes* to, uint32_t value) {
  for (int i = 0; i < 4; ++i) to->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Little-endian groups of seven bits, with the high bit set on every byte except the last. 300
// becomes AC 02: the low seven bits 2C with 80 added, then 300 >> 7 = 2. Zero still yields one
// byte.
void append_varint(bytes* to, uint64_t value) {
  while (value >= 0x80) {
    to->push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  to->push_back(static_cast<uint8_t>(value));
}

uint32_t crc32_of(const bytes& data) {
  crc32_build_table();
  return crc32_update(0, data.data(), static_cast<uint32_t>(data.size()));
}

bytes read_fixture(const std::string& name) {
  std::string path = std::string(XZ_FIXTURE_DIR) + "/" + name;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) throw std::runtime_error("cannot open " + path);
  bytes contents;
  uint8_t chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), file)) > 0) contents.insert(contents.end(), chunk, chunk + n);
  // fread returns 0 both at the end and on an error, so ferror has to tell them apart while the
  // file is still open.
  bool failed = ferror(file) != 0;
  fclose(file);
  if (failed) throw std::runtime_error("cannot read " + path);
  return contents;
}

bytes stream_header(uint8_t check_type, uint8_t flags0) {
  bytes h = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, flags0, check_type};
  // The CRC covers just the two flag bytes, not the six magic bytes before them.
  append_le32(&h, crc32_of(bytes{flags0, check_type}));
  return h;
}

bytes block_header_fields(bool arm, uint8_t dict_byte, int64_t packed, int64_t unpacked) {
  // The low flag bits hold the number of filters minus one. Bits 0x40 and 0x80 announce the packed
  // and unpacked sizes, which must follow in that order; a negative argument leaves its size out.
  uint8_t flags = arm ? 0x01 : 0x00;
  if (packed >= 0) flags |= 0x40;
  if (unpacked >= 0) flags |= 0x80;
  bytes f = {flags};
  if (packed >= 0) append_varint(&f, static_cast<uint64_t>(packed));
  if (unpacked >= 0) append_varint(&f, static_cast<uint64_t>(unpacked));
  // The ARM filter has no properties, hence the zero length. LZMA2 must be the last filter of the
  // chain.
  if (arm) append(&f, {0x07, 0x00});
  append(&f, {0x21, 0x01, dict_byte});
  return f;
}

bytes block_header(const bytes& fields, int size_byte) {
  // Size byte, fields and CRC rounded up to a multiple of 4. Four field bytes give (4 + 1 + 4 + 3)
  // / 4 * 4 = 12, so the size byte is 12 / 4 - 1 = 2 and three zeros pad the fields.
  size_t size = (fields.size() + 1 + 4 + 3) / 4 * 4;
  if (size_byte >= 0) size = (static_cast<size_t>(size_byte) + 1) * 4;
  bytes h = {static_cast<uint8_t>(size / 4 - 1)};
  append(&h, fields);
  // A forced size_byte may be too small for the fields; they are then cut off, and the CRC still
  // matches what remains.
  if (h.size() > size - 4) h.resize(size - 4);
  h.resize(size - 4, 0);
  append_le32(&h, crc32_of(h));
  return h;
}

bytes index_bytes(const std::vector<index_record>& records) {
  bytes index = {0x00};
  append_varint(&index, records.size());
  for (const index_record& r : records) {
    append_varint(&index, r.unpadded);
    append_varint(&index, r.unpacked);
  }
  while (index.size() % 4) index.push_back(0);
  append_le32(&index, crc32_of(index));
  return index;
}

bytes stream_footer(uint32_t backward_size, uint8_t check_type) {
  bytes fields;
  append_le32(&fields, backward_size);
  fields.push_back(0);
  fields.push_back(check_type);
  bytes footer;
  // The CRC comes first but covers the six bytes after it, so those are built separately. The
  // closing magic is not covered.
  append_le32(&footer, crc32_of(fields));
  append(&footer, fields);
  append(&footer, {0x59, 0x5A});
  return footer;
}

bytes build_stream(const std::vector<block_spec>& blocks, uint8_t check_type) {
  bytes stream = stream_header(check_type);
  std::vector<index_record> records;
  for (const block_spec& b : blocks) {
    bytes header = block_header(block_header_fields(
        b.arm, b.dict_byte, b.sizes_in_header ? static_cast<int64_t>(b.lzma2.size()) : -1,
        b.sizes_in_header ? static_cast<int64_t>(b.unpacked.size()) : -1));
    append(&stream, header);
    append(&stream, b.lzma2);
    // The header is already a multiple of 4 long, so padding the LZMA2 data alone aligns the
    // block. The check goes after this padding.
    for (size_t i = b.lzma2.size(); i % 4; ++i) stream.push_back(0);
    uint64_t check_size = check_type == 1 ? 4 : 0;
    if (check_type == 1) append_le32(&stream, crc32_of(b.unpacked));
    // The unpadded size counts header, data and check but leaves out the padding bytes.
    records.push_back({header.size() + b.lzma2.size() + check_size, b.unpacked.size()});
  }
  bytes index = index_bytes(records);
  append(&stream, index);
  // The footer stores the index length in 4-byte units minus one: an 8-byte index gives 1.
  append(&stream, stream_footer(static_cast<uint32_t>(index.size() / 4 - 1), check_type));
  return stream;
}

bytes stored_lzma2(const bytes& data) {
  bytes out;
  size_t at = 0;
  bool first = true;
  while (at < data.size()) {
    // A chunk stores its size minus one in 16 bits, high byte first, so 65536 is the most it can
    // hold. 70000 bytes become a chunk with size FF FF and one of 4464 bytes with size 11 6F.
    // Empty data yields the end byte alone.
    size_t n = std::min<size_t>(data.size() - at, 65536);
    out.push_back(first ? 0x01 : 0x02);
    out.push_back(static_cast<uint8_t>((n - 1) >> 8));
    out.push_back(static_cast<uint8_t>(n - 1));
    out.insert(out.end(), data.begin() + at, data.begin() + at + n);
    at += n;
    first = false;
  }
  out.push_back(0x00);
  return out;
}

bytes lzma_chunk(uint8_t control, uint32_t unpacked_size, const bytes& packed, uint8_t properties) {
  // Sizes are stored minus one, so neither may be zero. The unpacked size has 21 bits, the top
  // five in the control byte: 70000 with control E0 gives E1 11 6F. The packed size has 16 bits,
  // so packed holds at most 65536 bytes.
  uint32_t u = unpacked_size - 1;
  uint32_t p = static_cast<uint32_t>(packed.size()) - 1;
  bytes chunk = {static_cast<uint8_t>(control | ((u >> 16) & 0x1F)), static_cast<uint8_t>(u >> 8),
                 static_cast<uint8_t>(u), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
  if (control >= 0xC0) chunk.push_back(properties);
  append(&chunk, packed);
  return chunk;
}

// ---- LZMA encoder ----

lzma_test_encoder::lzma_test_encoder(uint32_t lc, uint32_t lp, uint32_t pb)
    : lc_(lc), lp_(lp), pb_(pb), probs_storage_(sizeof(lzma_probabilities) + 8) {
  probs_ = reinterpret_cast<lzma_probabilities*>(probs_storage_.data());
  uint16_t* p = &probs_->match_probs[0][0];
  // The model is filled as one flat run of 16-bit values. 1024 of 2048 means both bit values start
  // out equally likely.
  for (uint32_t i = 0; i < LZMA_PROBABILITY_COUNT; ++i) p[i] = 1024;
}

// Moves the top byte of low_ towards the output. A later addition can still carry into bytes
// already shifted out, so cache_ holds the last undecided byte and cache_size_ counts it plus the
// FF bytes behind it. With cache_ 12, cache_size_ 3 and a carry, 13 00 00 is written. While the
// top byte is FF without a carry, nothing can be settled and only the count grows.
void lzma_test_encoder::shift_low() {
  if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
    uint8_t carry = static_cast<uint8_t>(low_ >> 32);
    uint8_t temp = cache_;
    do {
      out_.push_back(static_cast<uint8_t>(temp + carry));
      temp = 0xFF;
    } while (--cache_size_ != 0);
    cache_ = static_cast<uint8_t>(low_ >> 24);
  }
  ++cache_size_;
  low_ = (low_ & 0x00FFFFFF) << 8;
}

void lzma_test_encoder::encode_bit(uint16_t* probability, uint32_t bit) {
  // The probability is that of a 0 bit, in 2048ths; a 0 takes the lower part of the range and a 1
  // the rest. Each bit then moves the probability by 1/32 of the remaining distance: 1024 becomes
  // 1056 after a 0 and 992 after a 1.
  uint32_t bound = (range_ >> 11) * *probability;
  if (bit == 0) {
    range_ = bound;
    *probability = static_cast<uint16_t>(*probability + ((2048 - *probability) >> 5));
  } else {
    low_ += bound;
    range_ -= bound;
    *probability = static_cast<uint16_t>(*probability - (*probability >> 5));
  }
  // Keeping range_ at 2^24 or more leaves enough precision for the next split by 11 bits.
  while (range_ < (1u << 24)) {
    range_ <<= 8;
    shift_low();
  }
}

// Codes the highest bit first. m is the tree node, a leading 1 followed by the bits so far: value
// 5 in 3 bits uses probs[1], probs[3] and probs[6].
void lzma_test_encoder::encode_tree(uint16_t* probs, uint32_t bits, uint32_t value) {
  uint32_t m = 1;
  for (uint32_t i = bits; i-- > 0;) {
    uint32_t bit = (value >> i) & 1;
    encode_bit(&probs[m], bit);
    m = (m << 1) | bit;
  }
}

// Like encode_tree but lowest bit first. first may be 0xFFFFFFFF, and first + m then wraps to 0,
// so the sum must stay a 32-bit unsigned one.
void lzma_test_encoder::encode_reverse_tree(uint16_t* probs, uint32_t first, uint32_t bits,
                                            uint32_t value) {
  uint32_t m = 1;
  for (uint32_t i = 0; i < bits; ++i) {
    uint32_t bit = (value >> i) & 1;
    encode_bit(&probs[first + m], bit);
    m = (m << 1) | bit;
  }
}

// Bits at even odds: each one halves the range and no probability is read or adapted.
void lzma_test_encoder::encode_direct(uint32_t bits, uint32_t value) {
  for (uint32_t i = bits; i-- > 0;) {
    range_ >>= 1;
    if ((value >> i) & 1) low_ += range_;
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      shift_low();
    }
  }
}

// Lengths 2..9 use the low tree, 10..17 the mid tree and 18..273 the high tree, which ignores
// pos_state. Length 12 becomes 10 and is coded as 2 in the mid tree.
void lzma_test_encoder::encode_length(length_coder* coder, uint32_t length, uint32_t pos_state) {
  length -= 2;
  if (length < 8) {
    encode_bit(&coder->choice, 0);
    encode_tree(coder->low[pos_state], 3, length);
  } else if (length < 16) {
    encode_bit(&coder->choice, 1);
    encode_bit(&coder->choice2, 0);
    encode_tree(coder->mid[pos_state], 3, length - 8);
  } else {
    encode_bit(&coder->choice, 1);
    encode_bit(&coder->choice2, 1);
    encode_tree(coder->high, 8, length - 16);
  }
}

void lzma_test_encoder::literal(uint8_t byte) {
  uint32_t pos = static_cast<uint32_t>(window_.size());
  uint32_t pos_state = pos & ((1u << pb_) - 1);
  encode_bit(&probs_->match_probs[state_][pos_state], 0);
  uint32_t previous = pos ? window_.back() : 0;
  uint16_t* coder =
      probs_->literal_probs[(previous >> (8 - lc_)) + ((pos & ((1u << lp_) - 1)) << lc_)];
  uint32_t symbol = 1;
  if (state_ < 7) {
    encode_tree(coder, 8, byte);
  } else {
    // After a match, the byte at rep0 helps to predict this literal. While the bits coded so far
    // agree with it, offset stays 0x100 and its next bit selects one of two extra trees; at the
    // first difference offset drops to 0 and the plain tree takes over.
    uint32_t match_byte = pos > reps_[0] ? window_[pos - reps_[0] - 1] : 0;
    uint32_t offset = 0x100;
    for (int i = 7; i >= 0; --i) {
      uint32_t bit = (byte >> i) & 1;
      match_byte <<= 1;
      uint32_t match_bit = match_byte & offset;
      encode_bit(&coder[offset + match_bit + symbol], bit);
      symbol = (symbol << 1) | bit;
      offset = bit ? match_bit : (offset & ~match_bit);
    }
  }
  window_.push_back(byte);
  state_ = state_ <= 3 ? 0 : (state_ <= 9 ? state_ - 3 : state_ - 6);
}

void lzma_test_encoder::copy(uint32_t distance, uint32_t length) {
  // One byte at a time, so that a copy may read what it has just written: distance 0 repeats the
  // last byte.
  for (uint32_t i = 0; i < length; ++i) {
    // Beyond the window (a deliberately invalid distance) writes zeros.
    size_t pos = window_.size();
    window_.push_back(pos > distance ? window_[pos - distance - 1] : 0);
  }
}

void lzma_test_encoder::match(uint32_t distance, uint32_t length) {
  uint32_t pos = static_cast<uint32_t>(window_.size());
  uint32_t pos_state = pos & ((1u << pb_) - 1);
  encode_bit(&probs_->match_probs[state_][pos_state], 1);
  encode_bit(&probs_->rep_probs[state_], 0);
  state_ = state_ < 7 ? 7 : 10;
  encode_length(&probs_->match_len_coder, length, pos_state);
  uint32_t length_state = (length < 6 ? length : 5) - 2;
  uint32_t slot;
  if (distance < 4) {
    slot = distance;
  } else {
    // The slot holds the position of the top bit and the bit below it. Distance 100 has top 6 and
    // next bit 1, so slot 13, with 5 extra bits, base 96 and reduced 4. Distances below 4 are
    // their own slot, which also keeps zero away from __builtin_clz.
    uint32_t top = 31 - __builtin_clz(distance);
    slot = (top << 1) | ((distance >> (top - 1)) & 1);
  }
  encode_tree(probs_->distance_slot_probs[length_state], 6, slot);
  if (slot >= 4) {
    uint32_t extra_bits = (slot >> 1) - 1;
    uint32_t base = (2 | (slot & 1)) << extra_bits;
    uint32_t reduced = distance - base;
    if (slot < 14) {
      // This start packs the trees of slots 4 to 13 without gaps. For slot 4 it is 4 - 4 - 1,
      // which wraps, and the tree's single node lands at index 0.
      encode_reverse_tree(probs_->distance_special_probs, base - slot - 1, extra_bits, reduced);
    } else {
      // Only the low four bits are modelled. Distance 1000 has slot 19 and base 768, so of the
      // remaining 232 the direct bits carry 14 and the align tree 8.
      encode_direct(extra_bits - 4, reduced >> 4);
      encode_reverse_tree(probs_->distance_align_probs, 0, 4, reduced & 15);
    }
  }
  reps_[3] = reps_[2];
  reps_[2] = reps_[1];
  reps_[1] = reps_[0];
  reps_[0] = distance;
  copy(distance, length);
}

void lzma_test_encoder::short_rep() {
  uint32_t pos = static_cast<uint32_t>(window_.size());
  uint32_t pos_state = pos & ((1u << pb_) - 1);
  encode_bit(&probs_->match_probs[state_][pos_state], 1);
  encode_bit(&probs_->rep_probs[state_], 1);
  encode_bit(&probs_->rep0_probs[state_], 0);
  encode_bit(&probs_->rep0_long_probs[state_][pos_state], 0);
  // The state changes after the flag bits, since they are coded in the old one.
  state_ = state_ < 7 ? 9 : 11;
  copy(reps_[0], 1);
}

void lzma_test_encoder::rep(uint32_t which, uint32_t length) {
  uint32_t pos = static_cast<uint32_t>(window_.size());
  uint32_t pos_state = pos & ((1u << pb_) - 1);
  encode_bit(&probs_->match_probs[state_][pos_state], 1);
  encode_bit(&probs_->rep_probs[state_], 1);
  if (which == 0) {
    encode_bit(&probs_->rep0_probs[state_], 0);
    encode_bit(&probs_->rep0_long_probs[state_][pos_state], 1);
  } else {
    encode_bit(&probs_->rep0_probs[state_], 1);
    if (which == 1) {
      encode_bit(&probs_->rep1_probs[state_], 0);
    } else {
      encode_bit(&probs_->rep1_probs[state_], 1);
      encode_bit(&probs_->rep2_probs[state_], which == 2 ? 0 : 1);
    }
    uint32_t distance = reps_[which];
    // Moves the chosen distance to the front and keeps the others in order: with which 2, {5, 9,
    // 7, 1} becomes {7, 5, 9, 1}.
    for (uint32_t i = which; i > 0; --i) reps_[i] = reps_[i - 1];
    reps_[0] = distance;
  }
  state_ = state_ < 7 ? 8 : 11;
  encode_length(&probs_->rep_len_coder, length, pos_state);
  copy(reps_[0], length);
}

bytes lzma_test_encoder::finish() {
  // Five shifts push out the cached byte and the four bytes of low_. Another call would append
  // more bytes, so this is done once per encoder.
  for (int i = 0; i < 5; ++i) shift_low();
  return out_;
}

// ---- guarded buffers and the driver call ----

namespace {
size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
}  // namespace

guarded_buffer::guarded_buffer(size_t size) : size_(size) {
  size_t page = page_size();
  // The data ends exactly where the inaccessible page begins. With 4096-byte pages, 100 bytes take
  // one data page and start at offset 3996, so data() is generally unaligned. Size 0 maps the
  // guard page alone.
  size_t data_pages = (size + page - 1) / page;
  mapping_size_ = (data_pages + 1) * page;
  void* m = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::runtime_error("mmap");
  mapping_ = static_cast<uint8_t*>(m);
  mprotect(mapping_ + data_pages * page, page, PROT_NONE);
  data_ = mapping_ + data_pages * page - size;
}

guarded_buffer::guarded_buffer(const bytes& contents) : guarded_buffer(contents.size()) {
  if (!contents.empty()) memcpy(data_, contents.data(), contents.size());
}

guarded_buffer::~guarded_buffer() { munmap(mapping_, mapping_size_); }

void use_test_heap(size_t size) {
  alignas(8) static uint8_t heap_memory[0x10000];
  // Every call starts over in the same array, so allocations from an earlier call get overwritten.
  // A size above 64 KiB is cut to the array's.
  heap_start = reinterpret_cast<uintptr_t>(heap_memory);
  heap_end = heap_start + (size < sizeof(heap_memory) ? size : sizeof(heap_memory));
  heap_next = 0;
  heap_live_count = 0;
}

namespace {
std::string last_message;
int message_count;
void record_message(const char* message) {
  last_message = message;
  ++message_count;
}
}  // namespace

decode_outcome decode(const bytes& stream, size_t output_room) {
  use_test_heap();
  guarded_buffer input(stream);
  guarded_buffer output(output_room);
  last_message.clear();
  message_count = 0;
  int status = xz_decompress_buffer(input.data(), static_cast<uint32_t>(input.size()), output.data(),
                                    static_cast<uint32_t>(output_room), record_message);
  // The output is the whole room, on failure too; bytes the decoder did not write are zero.
  return {status, last_message, message_count, output.contents()};
}
