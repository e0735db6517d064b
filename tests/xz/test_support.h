// Test helpers for the XZ decoder: hand-built .xz containers, an LZMA range
// encoder that speaks the decoder's model (to craft exact symbol sequences),
// buffers that end at a guard page, and a driver call that records messages.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "xz/lzma.h"

using bytes = std::vector<uint8_t>;

bytes text_bytes(const std::string& text);
void append(bytes* to, const bytes& more);
void append_le32(bytes* to, uint32_t value);
void append_varint(bytes* to, uint64_t value);
// CRC-32 of a byte string (builds the decoder's table first).
uint32_t crc32_of(const bytes& data);
// A file of tests/xz/fixtures; throws when it cannot be read.
bytes read_fixture(const std::string& name);

// Pieces of an .xz stream, each with correct CRC-32 fields.
bytes stream_header(uint8_t check_type = 1, uint8_t flags0 = 0);
// fields: flags byte onwards without the size byte, padding and CRC; the size
// byte is chosen to fit unless size_byte is given.
bytes block_header(const bytes& fields, int size_byte = -1);
// Flags, optional sizes and the filter chain (LZMA2 with dict byte, ARM first when arm).
bytes block_header_fields(bool arm, uint8_t dict_byte, int64_t packed = -1, int64_t unpacked = -1);
struct index_record {
  uint64_t unpadded;
  uint64_t unpacked;
};
bytes index_bytes(const std::vector<index_record>& records);
bytes stream_footer(uint32_t backward_size, uint8_t check_type = 1);

// A whole stream of blocks, each given as its LZMA2 data and unpacked bytes.
struct block_spec {
  bytes lzma2;
  bytes unpacked;  // for the check and the index
  bool arm = false;
  uint8_t dict_byte = 0;
  bool sizes_in_header = false;
};
bytes build_stream(const std::vector<block_spec>& blocks, uint8_t check_type = 1);
// LZMA2 data of stored chunks (first with a window reset) and the end byte.
bytes stored_lzma2(const bytes& data);

// An LZMA encoder over the decoder's own probability model.
class lzma_test_encoder {
 public:
  lzma_test_encoder(uint32_t lc = 3, uint32_t lp = 0, uint32_t pb = 2);
  // Bytes that reached the window by a stored chunk: context, not symbols.
  void stored(const bytes& data) { append(&window_, data); }
  void literal(uint8_t byte);
  void match(uint32_t distance, uint32_t length);  // a new match; distance zero-based
  void short_rep();                                // one byte at rep0
  void rep(uint32_t which, uint32_t length);       // repeat of rep0..rep3 with a length
  // Ends the range coder; returns the packed bytes (five start bytes included).
  bytes finish();
  const bytes& unpacked() const { return window_; }
  uint8_t properties() const { return static_cast<uint8_t>((pb_ * 5 + lp_) * 9 + lc_); }

 private:
  void encode_bit(uint16_t* probability, uint32_t bit);
  void encode_tree(uint16_t* probs, uint32_t bits, uint32_t value);
  void encode_reverse_tree(uint16_t* probs, uint32_t first, uint32_t bits, uint32_t value);
  void encode_direct(uint32_t bits, uint32_t value);
  void encode_length(length_coder* coder, uint32_t length, uint32_t pos_state);
  void shift_low();
  void copy(uint32_t distance, uint32_t length);

  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFF;
  uint8_t cache_ = 0;
  uint64_t cache_size_ = 1;
  bytes out_;
  bytes window_;
  uint32_t lc_, lp_, pb_;
  uint32_t state_ = 0;
  uint32_t reps_[4] = {0, 0, 0, 0};
  lzma_probabilities* probs_;
  std::vector<uint8_t> probs_storage_;
};

// One LZMA chunk: control byte (0xE0 with properties by default), sizes,
// properties byte when control >= 0xC0, packed bytes.
bytes lzma_chunk(uint8_t control, uint32_t unpacked_size, const bytes& packed, uint8_t properties);

// Bytes placed so that the last one is followed by an inaccessible page.
class guarded_buffer {
 public:
  explicit guarded_buffer(const bytes& contents);
  explicit guarded_buffer(size_t size);  // zero-filled room
  ~guarded_buffer();
  guarded_buffer(const guarded_buffer&) = delete;
  guarded_buffer& operator=(const guarded_buffer&) = delete;
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  bytes contents() const { return bytes(data_, data_ + size_); }

 private:
  uint8_t* mapping_ = nullptr;
  size_t mapping_size_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// xz_decompress_buffer on the image-sized heap; input and output end at guard
// pages. message is empty on success.
struct decode_outcome {
  int status;
  std::string message;
  int messages;
  bytes output;
};
decode_outcome decode(const bytes& stream, size_t output_room);

void use_test_heap(size_t size = 0x10000);
