// The symbol loop keeps the range decoder, the window position and the model's
// scalars in locals and writes them back once per run: the loop is the hot
// path of the whole image.
#include "xz/lzma.h"

#include <string.h>

#include "xz/lzma2.h"

namespace {

constexpr uint32_t RANGE_TOP = 1u << 24;
constexpr uint32_t PROBABILITY_BITS = 11;
constexpr uint32_t PROBABILITY_ONE = 1u << PROBABILITY_BITS;
constexpr uint32_t MOVE_BITS = 5;
constexpr uint32_t PROBABILITY_ONE_AFTER_ONE = (1u << MOVE_BITS) - 1;
constexpr uint32_t DISTANCE_ALIGN_BITS = 4;
constexpr uint32_t DISTANCE_SPECIAL_COUNT = 114;
constexpr uint32_t DISTANCE_MODEL_END = 14;  // first slot with direct bits
// Shorter matches are copied inline: cheaper than a call.
constexpr uint32_t MATCH_COPY_BLOCK = 16;

// The range decoder's registers for the duration of one run.
struct bit_reader {
  uint32_t range;
  uint32_t code;
  const uint8_t* source;

  [[gnu::always_inline]] inline void range_normalise() {
    if (range < RANGE_TOP) {
      range <<= 8;
      code = (code << 8) | *source++;
    }
  }

  // The probability moves a 32nd of the way towards 2048 after a 0 and
  // towards 0 after a 1. Both moves are one expression, p + (target - p) / 32
  // rounded down, with target 2048 or 31: for p in 0..2048, (31 - p) >> 5
  // rounded towards minus infinity is exactly -(p >> 5). One store of one
  // computed value keeps the compiler from merging two 16-bit values, which
  // costs a zero extension of two instructions on ARMv5.
  [[gnu::always_inline]] inline uint32_t decode_bit(uint16_t* probability) {
    range_normalise();
    uint32_t p = *probability;
    uint32_t bound = (range >> PROBABILITY_BITS) * p;
#if defined(__arm__) && !defined(__thumb__)
    uint32_t bit, target;
    if (code < bound) {
      range = bound;
      target = PROBABILITY_ONE;
      bit = 0;
    } else {
      range -= bound;
      code -= bound;
      target = PROBABILITY_ONE_AFTER_ONE;
      bit = 1;
    }
#else
    // Without a branch: the bits of literals, lengths and distances are close
    // to random, and a branch on them would often be mispredicted. one is
    // all ones for a 1 bit and selects the new code and target; the range is
    // a conditional move.
    uint32_t bit = code >= bound;
    uint32_t one = 0 - bit;
    range = bit ? range - bound : bound;
    code -= bound & one;
    uint32_t target = PROBABILITY_ONE - ((PROBABILITY_ONE - PROBABILITY_ONE_AFTER_ONE) & one);
#endif
    *probability = static_cast<uint16_t>(p + (static_cast<int32_t>(target - p) >> MOVE_BITS));
    return bit;
  }

  // On ARM the steps of the trees are written in instructions: the decoded
  // bit goes from the carry flag of the comparison straight into the node
  // index (adc) and both probability moves are conditional instructions, 15
  // instructions a tree step with one branch, not taken unless a byte is
  // shifted in, where the compiler needs 21 to 23. Each asm names the probabilities it reads and writes as a memory
  // operand, and the input (never written while symbols are decoded) as an
  // input operand, so that the compiler keeps everything else in registers.
#if defined(__arm__) && !defined(__thumb__)
// A byte is shifted in only when range fell below 2^24, before about one bit
// in nine: that path is placed out of line, after the function (subsection 1
// of its section), so that the common one is a compare and a branch not
// taken, two instructions where conditional execution needs four.
#define ARM_NORMALISE                             \
  "cmp %[range], #0x1000000\n\t"                  \
  "bcc 8f\n"                                      \
  "9:\n\t"                                        \
  ".subsection 1\n"                               \
  "8:\tldrb %[byte], [%[source]], #1\n\t"         \
  "mov %[range], %[range], lsl #8\n\t"            \
  "orr %[code], %[byte], %[code], lsl #8\n\t"     \
  "b 9b\n\t"                                      \
  ".subsection 0\n\t"
// Normalise, decode the bit whose probability is at [address] and move the
// probability; leaves the carry flag set for a 1 bit.
#define ARM_DECODE_BIT_AT_ADDRESS                 \
  ARM_NORMALISE                                   \
  "ldrh %[p], [%[address]]\n\t"                   \
  "mov %[bound], %[range], lsr #11\n\t"           \
  "mul %[bound], %[p], %[bound]\n\t"              \
  "cmp %[code], %[bound]\n\t"                     \
  "subcs %[range], %[range], %[bound]\n\t"        \
  "movcc %[range], %[bound]\n\t"                  \
  "subcs %[code], %[code], %[bound]\n\t"          \
  "subcs %[p], %[p], %[p], lsr #5\n\t"            \
  "rsbcc %[byte], %[p], #2048\n\t"                \
  "addcc %[p], %[p], %[byte], lsr #5\n\t"         \
  "strh %[p], [%[address]]\n\t"
#define ARM_DECODE_BIT_OPERANDS                                                      \
  [range] "+r"(range), [code] "+r"(code), [source] "+r"(source), [address] "=&r"(address), \
      [p] "=&r"(p), [bound] "=&r"(bound), [byte] "=&r"(byte)
#endif

  // One step down a bit tree: node m becomes 2m + the decoded bit. probs
  // points at the whole tree of entries probabilities.
  template <uint32_t entries>
  [[gnu::always_inline]] inline void decode_tree_step(uint16_t* probs, uint32_t& m) {
#if defined(__arm__) && !defined(__thumb__)
    uint32_t address, p, bound, byte;
    asm("add %[address], %[probs], %[m], lsl #1\n\t" ARM_DECODE_BIT_AT_ADDRESS
        "adc %[m], %[m], %[m]"
        : ARM_DECODE_BIT_OPERANDS, [m] "+r"(m),
          "+m"(*reinterpret_cast<uint16_t(*)[entries]>(probs))
        : [probs] "r"(probs), "m"(*source)
        : "cc");
#else
    m = (m << 1) + decode_bit(&probs[m]);
#endif
  }

#if defined(__arm__) && !defined(__thumb__)
  // The reverse step of a tree that starts at probs itself.
  template <uint32_t entries>
  [[gnu::always_inline]] inline void decode_reverse_step_at(uint16_t* probs, uint32_t& m,
                                                            uint32_t& value, uint32_t value_bit) {
    uint32_t address, p, bound, byte;
    asm("add %[address], %[probs], %[m], lsl #1\n\t" ARM_DECODE_BIT_AT_ADDRESS
        "orrcs %[value], %[value], %[value_bit]\n\t"
        "adc %[m], %[m], %[m]"
        : ARM_DECODE_BIT_OPERANDS, [m] "+r"(m), [value] "+r"(value),
          "+m"(*reinterpret_cast<uint16_t(*)[entries]>(probs))
        : [probs] "r"(probs), [value_bit] "rI"(value_bit), "m"(*source)
        : "cc");
  }
#endif

  // A step of a reverse tree whose node m is probs[first + m] (the index is
  // summed as u32: first may be "-1"): like a tree step, and a 1 bit also
  // sets value_bit in value.
  template <uint32_t entries>
  [[gnu::always_inline]] inline void decode_reverse_step(uint16_t* probs, uint32_t first,
                                                         uint32_t& m, uint32_t& value,
                                                         uint32_t value_bit) {
#if defined(__arm__) && !defined(__thumb__)
    uint32_t address, p, bound, byte;
    if (__builtin_constant_p(first) && first == 0) {
      decode_reverse_step_at<entries>(probs, m, value, value_bit);
      return;
    }
    asm("add %[address], %[m], %[first]\n\t"
        "add %[address], %[probs], %[address], lsl #1\n\t" ARM_DECODE_BIT_AT_ADDRESS
        "orrcs %[value], %[value], %[value_bit]\n\t"
        "adc %[m], %[m], %[m]"
        : ARM_DECODE_BIT_OPERANDS, [m] "+r"(m), [value] "+r"(value),
          "+m"(*reinterpret_cast<uint16_t(*)[entries]>(probs))
        : [probs] "r"(probs), [first] "rI"(first), [value_bit] "rI"(value_bit), "m"(*source)
        : "cc");
#else
    uint32_t bit = decode_bit(&probs[first + m]);
    m = (m << 1) + bit;
    value |= value_bit & (0 - bit);
#endif
  }

  // Most significant bit first, fully unrolled (the length is fixed); the
  // result keeps the tree's leading 1 bit: 2^bits .. 2^(bits + 1) - 1.
  template <uint32_t bits>
  [[gnu::always_inline]] inline uint32_t decode_bit_tree(uint16_t* probs) {
    uint32_t m = 1;
#pragma GCC unroll 8
    for (uint32_t i = 0; i < bits; ++i) decode_tree_step<1u << bits>(probs, m);
    return m;
  }

  // Least significant bit first, added into value. probs[first + m] is node m.
  [[gnu::always_inline]] inline uint32_t decode_reverse_bit_tree(uint16_t* probs, uint32_t first,
                                                                 uint32_t bits, uint32_t value) {
    uint32_t m = 1;
    for (uint32_t value_bit = 1; value_bit < (1u << bits); value_bit <<= 1)
      decode_reverse_step<DISTANCE_SPECIAL_COUNT>(probs, first, m, value, value_bit);
    return value;
  }

  // The four low bits of a long distance, unrolled; value's low four bits
  // are 0.
  [[gnu::always_inline]] inline uint32_t decode_align_bits(uint16_t* probs, uint32_t value) {
    uint32_t m = 1;
#pragma GCC unroll 4
    for (uint32_t i = 0; i < DISTANCE_ALIGN_BITS; ++i)
      decode_reverse_step<1u << DISTANCE_ALIGN_BITS>(probs, 0, m, value, 1u << i);
    return value;
  }

  // At least one bit. Each halves range and takes it off code; when code,
  // read as a signed number, went negative the range goes back and the bit
  // is 0, else it is 1.
  [[gnu::always_inline]] inline uint32_t decode_direct_bits(uint32_t bits, uint32_t value) {
#if defined(__arm__) && !defined(__thumb__)
    // The carry of the subtraction is the bit: it decides the correction and
    // goes into value (adc). After a normalisation the next 8 - clz(range)
    // bits cannot need one (range stays at or above 2^24 at their tests):
    // such a run of steps is entered by a jump at the step that leaves as
    // many of the 8 as the run has, 4 instructions a bit and no count kept
    // (a step is 16 bytes; the pc reads 8 bytes ahead). The carry gives the
    // signed rule's bit only while code lies below range, as it always does
    // in a valid stream; otherwise (damaged data) each bit takes the signed
    // rule itself, so that the output stays what that rule gives.
    uint32_t byte, skip;
    // The image is ARMv4 code, which has no CLZ. range lies in [2^24, 2^32)
    // here, so the count is 0 to 7: three halving steps on a shifted copy (in
    // byte, which the next instruction overwrites).
#define ARM_COUNT_LEADING_ZEROS_OF_RANGE   \
  "cmp %[range], #0x10000000\n\t"         \
  "movcs %[skip], #0\n\t"                 \
  "movcc %[skip], #4\n\t"                 \
  "mov %[byte], %[range], lsl %[skip]\n\t" \
  "cmp %[byte], #0x40000000\n\t"          \
  "addcc %[skip], %[skip], #2\n\t"        \
  "movcc %[byte], %[byte], lsl #2\n\t"    \
  "cmp %[byte], #0x80000000\n\t"          \
  "addcc %[skip], %[skip], #1\n\t"
    asm("1:\n\t"
        "cmp %[range], #0x1000000\n\t"
        "ldrccb %[byte], [%[source]], #1\n\t"
        "movcc %[range], %[range], lsl #8\n\t"
        "orrcc %[code], %[byte], %[code], lsl #8\n\t"
        "cmp %[code], %[range]\n\t"
        "bhs 3f\n\t"
        ARM_COUNT_LEADING_ZEROS_OF_RANGE
        "rsb %[byte], %[bits], #8\n\t"
        "cmp %[skip], %[byte]\n\t"
        "movlt %[skip], %[byte]\n\t"
        "sub %[bits], %[bits], #8\n\t"
        "add %[bits], %[bits], %[skip]\n\t"
        "add pc, pc, %[skip], lsl #4\n\t"
        "nop\n\t"
        ".rept 8\n\t"
        "mov %[range], %[range], lsr #1\n\t"
        "subs %[code], %[code], %[range]\n\t"
        "addcc %[code], %[code], %[range]\n\t"
        "adc %[value], %[value], %[value]\n\t"
        ".endr\n\t"
        "cmp %[bits], #0\n\t"
        "bne 1b\n\t"
        "b 4f\n"
        "3:\n\t"
        "mov %[range], %[range], lsr #1\n\t"
        "subs %[code], %[code], %[range]\n\t"
        "mov %[byte], %[code], lsr #31\n\t"
        "addmi %[code], %[code], %[range]\n\t"
        "add %[value], %[value], %[value]\n\t"
        "add %[value], %[value], #1\n\t"
        "sub %[value], %[value], %[byte]\n\t"
        "subs %[bits], %[bits], #1\n\t"
        "bne 1b\n"
        "4:"
        : [range] "+r"(range), [code] "+r"(code), [source] "+r"(source), [value] "+r"(value),
          [bits] "+r"(bits), [byte] "=&r"(byte), [skip] "=&r"(skip)
        : "m"(*source)
        : "cc");
#undef ARM_COUNT_LEADING_ZEROS_OF_RANGE
    return value;
#else
    // Without a branch: direct bits are close to random, so a branch on the
    // sign would be mispredicted about every second bit. negative is all
    // ones when code went negative, and then takes the range back and
    // leaves a 0 bit.
    do {
      range_normalise();
      range >>= 1;
      code -= range;
      uint32_t negative = 0 - (code >> 31);
      code += range & negative;
      value = (value << 1) + 1 + negative;
    } while (--bits != 0);
    return value;
#endif
  }

  [[gnu::always_inline]] inline uint32_t decode_match_length(length_coder& coder,
                                                             uint32_t pos_state) {
    if (decode_bit(&coder.choice) == 0)
      return LZMA_MATCH_LENGTH_MIN - 8 + decode_bit_tree<3>(coder.low[pos_state]);
    if (decode_bit(&coder.choice2) == 0)
      return LZMA_MATCH_LENGTH_MIN + decode_bit_tree<3>(coder.mid[pos_state]);
    return LZMA_MATCH_LENGTH_MIN + 16 - 256 + decode_bit_tree<8>(coder.high);
  }

  [[gnu::always_inline]] inline uint32_t decode_distance(lzma_probabilities& probs,
                                                         uint32_t length) {
    uint32_t length_state = (length < 6 ? length : 5) - LZMA_MATCH_LENGTH_MIN;
    uint32_t slot = decode_bit_tree<6>(probs.distance_slot_probs[length_state]) - 64;
    if (slot < 4) return slot;
    uint32_t extra_bits = (slot >> 1) - 1;
    uint32_t distance = (2 | (slot & 1)) << extra_bits;
    if (slot < DISTANCE_MODEL_END) {
      // The ten small trees share one array; node m of this slot's tree is at
      // distance - slot - 1 + m (m >= 1, so the sum never goes below 0).
      return decode_reverse_bit_tree(probs.distance_special_probs, distance - slot - 1,
                                     extra_bits, distance);
    }
    distance = decode_direct_bits(extra_bits - DISTANCE_ALIGN_BITS, 2 | (slot & 1))
               << DISTANCE_ALIGN_BITS;
    return decode_align_bits(probs.distance_align_probs, distance);
  }

  // The plain literal tree: 8 bits, unrolled.
  [[gnu::always_inline]] inline uint32_t decode_literal(uint16_t* coder) {
    return decode_bit_tree<8>(coder);
  }

  // A literal after a match: while the decoded bits agree with the byte at
  // rep0, entries 256..511 (match bit 0) and 512..767 (match bit 1) serve;
  // from the first difference on, entries 1..255 as in a plain literal.
  [[gnu::always_inline]] inline uint32_t decode_matched_literal(uint16_t* coder,
                                                                uint32_t match_byte) {
    uint32_t m = 1;
#if defined(__arm__) && !defined(__thumb__)
#pragma GCC unroll 8
    for (uint32_t i = 0; i < 8; ++i) {
      uint32_t match_bit = (match_byte >> (7 - i)) & 1;
      uint32_t bit = decode_bit(&coder[0x100 + (match_bit << 8) + m]);
      m = (m << 1) + bit;
      if (bit != match_bit) {
        while (m < 0x100) decode_tree_step<0x100>(coder, m);
        break;
      }
    }
#else
    // Without the branch at the first difference, which is hard to predict:
    // offset is 0x100 while the bits agree and 0 from the first difference
    // on, so that the entry is offset + match bit (0 or offset) + m.
    uint32_t offset = 0x100;
#pragma GCC unroll 8
    for (uint32_t i = 0; i < 8; ++i) {
      match_byte <<= 1;
      uint32_t match_bit = match_byte & offset;
      uint32_t bit = decode_bit(&coder[offset + match_bit + m]);
      m = (m << 1) + bit;
      offset &= ~(match_bit ^ (0 - bit));
    }
#endif
    return m;
  }
};

[[gnu::always_inline]] inline uint32_t state_after_literal(uint32_t state) {
  return state <= 3 ? 0 : (state <= 9 ? state - 3 : state - 6);
}

// Forward, so that a distance below the length repeats the last distance + 1
// bytes: short matches byte by byte, long ones with memcpy in blocks that
// never overlap, each block twice as long as the one before when the match
// overlaps itself. Callers guarantee pos < limit, pending >= 1 and a distance
// that passed the distance test.
[[gnu::always_inline]] inline void window_copy_match(uint8_t* base, uint32_t& pos, uint32_t limit,
                                                     uint32_t& pending_len, uint32_t distance) {
  uint32_t n = limit - pos;
  if (pending_len < n) n = pending_len;
  pending_len -= n;
  uint8_t* to = base + pos;
  const uint8_t* from = to - distance - 1;
  pos += n;
  if (n < MATCH_COPY_BLOCK) {
#if defined(__arm__) && !defined(__thumb__)
    // Byte by byte, each read after the one before it was written, entered
    // at the step that leaves n of the 15 (a step is two instructions of 8
    // bytes; the pc reads 8 bytes ahead): no count to keep. Volatile: its
    // only effect is on memory.
    static_assert(MATCH_COPY_BLOCK == 16, "15 steps");
    uint32_t byte, skip;
    asm volatile("rsb %[skip], %[n], #15\n\t"
                 "add pc, pc, %[skip], lsl #3\n\t"
                 "nop\n\t"
                 ".rept 15\n\t"
                 "ldrb %[byte], [%[from]], #1\n\t"
                 "strb %[byte], [%[to]], #1\n\t"
                 ".endr"
                 : [to] "+r"(to), [from] "+r"(from), [byte] "=&r"(byte), [skip] "=&r"(skip)
                 : [n] "r"(n)
                 : "memory");
    return;
#endif
    // Two bytes a step; each is read after the one before it was written.
    if (n & 1) *to++ = *from++;
    for (n >>= 1; n != 0; --n) {
      to[0] = from[0];
      to[1] = from[1];
      to += 2;
      from += 2;
    }
    return;
  }
  while (n != 0) {
    uint32_t block = static_cast<uint32_t>(to - from);
    if (block > n) block = n;
    memcpy(to, from, block);
    to += block;
    n -= block;
  }
}

}  // namespace

void range_decoder_reset(range_decoder* decoder) {
  decoder->range = 0xFFFFFFFF;
  decoder->code = 0;
  decoder->start_bytes_left = 5;
}

void lzma_reset_state(lzma2_state* state) {
  lzma_model& model = state->model;
  model.state = 0;
  model.rep0 = model.rep1 = model.rep2 = model.rep3 = 0;
  model.pending_len = 0;
  // The groups are one contiguous array of u16 (checked in lzma.h).
  uint16_t* probability = &model.probabilities.match_probs[0][0];
  for (uint32_t i = 0; i < LZMA_PROBABILITY_COUNT; ++i) probability[i] = PROBABILITY_ONE / 2;
  range_decoder_reset(&state->decoder);
}

bool lzma_decode_symbols(lzma2_state* record) {
  range_decoder& decoder = record->decoder;
  lzma_window& window = record->window;
  lzma_model& model = record->model;
  lzma_probabilities& probs = model.probabilities;

  bit_reader reader{decoder.range, decoder.code, decoder.source + decoder.source_pos};
  const uint8_t* const source_limit = decoder.source + decoder.source_limit;
  uint8_t* const base = window.base;
  const uint32_t limit = window.limit;
  const uint32_t dict_size = window.dict_size;
  const uint32_t lc = model.lc;
  const uint32_t lp_mask = model.lp_mask;
  const uint32_t pb_mask = model.pb_mask;
  uint32_t pos = window.pos;
  uint32_t state = model.state;
  uint32_t rep0 = model.rep0, rep1 = model.rep1, rep2 = model.rep2, rep3 = model.rep3;
  uint32_t pending_len = model.pending_len;
  bool valid = true;

  // filled always equals pos (the window never wraps), so the distance test
  // "d < filled and d < dict_size" compares against pos.
  if (pos < limit && pending_len > 0 && rep0 < pos && rep0 < dict_size)
    window_copy_match(base, pos, limit, pending_len, rep0);

  while (pos < limit && reader.source <= source_limit) {
    uint32_t pos_state = pos & pb_mask;
    if (reader.decode_bit(&probs.match_probs[state][pos_state]) == 0) {
      uint32_t previous = pos > 0 ? base[pos - 1] : 0;
      uint16_t* coder = probs.literal_probs[(previous >> (8 - lc)) + ((pos & lp_mask) << lc)];
      uint32_t symbol = state < LZMA_LITERAL_STATES
                            ? reader.decode_literal(coder)
                            : reader.decode_matched_literal(coder, base[pos - rep0 - 1]);
      base[pos++] = static_cast<uint8_t>(symbol);
      state = state_after_literal(state);
      continue;
    }

    if (reader.decode_bit(&probs.rep_probs[state]) == 0) {
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      state = state < LZMA_LITERAL_STATES ? 7 : 10;
      pending_len = reader.decode_match_length(probs.match_len_coder, pos_state);
      rep0 = reader.decode_distance(probs, pending_len);
    } else if (reader.decode_bit(&probs.rep0_probs[state]) == 0) {
      if (reader.decode_bit(&probs.rep0_long_probs[state][pos_state]) == 0) {
        state = state < LZMA_LITERAL_STATES ? 9 : 11;
        pending_len = 1;
      } else {
        state = state < LZMA_LITERAL_STATES ? 8 : 11;
        pending_len = reader.decode_match_length(probs.rep_len_coder, pos_state);
      }
    } else {
      uint32_t distance;
      if (reader.decode_bit(&probs.rep1_probs[state]) == 0) {
        distance = rep1;
      } else {
        if (reader.decode_bit(&probs.rep2_probs[state]) == 0) {
          distance = rep2;
        } else {
          distance = rep3;
          rep3 = rep2;
        }
        rep2 = rep1;
      }
      rep1 = rep0;
      rep0 = distance;
      state = state < LZMA_LITERAL_STATES ? 8 : 11;
      pending_len = reader.decode_match_length(probs.rep_len_coder, pos_state);
    }

    // Also refuses 0xFFFFFFFF, so an end-of-data marker counts as corrupt.
    if (rep0 >= pos || rep0 >= dict_size) {
      valid = false;
      break;
    }
    window_copy_match(base, pos, limit, pending_len, rep0);
  }

  // Closing normalisation, so that a chunk's last byte is consumed by the run
  // that decodes its last symbol; a failed run skips it.
  if (valid) reader.range_normalise();

  decoder.range = reader.range;
  decoder.code = reader.code;
  decoder.source_pos = static_cast<uint32_t>(reader.source - decoder.source);
  window.pos = pos;
  if (window.filled < pos) window.filled = pos;
  model.state = state;
  model.rep0 = rep0;
  model.rep1 = rep1;
  model.rep2 = rep2;
  model.rep3 = rep3;
  model.pending_len = pending_len;
  return valid;
}
