/*
 * Walks a format string, copies plain characters and expands each directive, storing only what
 * fits in the caller's buffer while counting the full length. Its loop hands each directive to a
 * parser that fills in a small record of flags, width, precision and size, then fetches the
 * matching argument and picks a writer for text, UTF-16 text or numbers. The writers send their
 * bytes through one shared output object, whose position keeps moving after the buffer is full.
 * Arguments come from a single va_list passed by pointer, so they must be fetched in the order the
 * format names them: width, precision, then value.
 */
#include "efi/format_bounded.h"

#include "efi/string_routines.h"
#include "efi/wide_text.h"

namespace {

constexpr uint32_t FLAG_LEFT = 1u << 0;
constexpr uint32_t FLAG_ZERO = 1u << 1;
constexpr uint32_t FLAG_PLUS = 1u << 2;
constexpr uint32_t FLAG_SPACE = 1u << 3;
constexpr uint32_t FLAG_ALTERNATE = 1u << 4;
constexpr uint32_t FLAG_SIGNED = 1u << 5;
constexpr uint32_t FLAG_LOWER = 1u << 6;
constexpr uint32_t FLAG_WIDE = 1u << 7;

constexpr int32_t PRECISION_ABSENT = -1;
constexpr uint32_t TEXT_PRECISION_UNLIMITED = 0x7fffffff;

enum class qualifier { none, h, hh, l, ll };

// Upper case only; emit_number derives the lower-case digits from it.
const char hex_digits[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                             '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// The output side: counts every byte of the complete text and stores the
// ones that fit.
struct output {
  char* buffer;
  uint32_t size;
  uint32_t pos;

  void advance(uint64_t count) {
    // The sum is taken in 64 bits, so it cannot wrap before the clamp. A position stuck at
    // UINT32_MAX is never below size, so nothing more is stored.
    uint64_t next = pos + count;
    pos = next > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(next);
  }
  uint32_t room() const { return pos < size ? size - pos : 0; }
  void put(char c) {
    if (pos < size) {
      buffer[pos] = c;
    }
    advance(1);
  }
  void put_bytes(const char* bytes, uint32_t count) {
    uint32_t stored = count < room() ? count : room();
    // With no room left the pointer is not formed at all, so a size of 0 works with a null buffer
    // and merely measures the text.
    if (stored != 0) {
      memcpy(buffer + pos, bytes, stored);
    }
    advance(count);
  }
  // Large widths and precisions cost only the bytes that are stored.
  void put_repeated(char c, int64_t count) {
    if (count <= 0) {
      return;
    }
    uint32_t stored =
        static_cast<uint64_t>(count) < room() ? static_cast<uint32_t>(count) : room();
    if (stored != 0) {
      memset(buffer + pos, c, stored);
    }
    advance(static_cast<uint64_t>(count));
  }
};

struct directive {
  uint32_t flags = 0;
  uint32_t width = 0;
  int32_t precision = PRECISION_ABSENT;
  qualifier size = qualifier::none;
};

// Bytes of UTF-8 that the wide text yields within the precision, counting
// only whole characters.
uint32_t measure_wide(const void* text, uint32_t precision) {
  uint32_t length = 0;
  for (uint32_t i = 0; length < precision && wide_unit_at(text, i) != 0; ++i) {
    uint32_t unit = wide_unit_at(text, i);
    uint32_t bytes = unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
    if (is_high_surrogate(unit)) {
      // With exactly three bytes left, a high surrogate ends the count before its partner is
      // looked at, since a pair would need four.
      if (precision - length == 3) {
        break;
      }
      // Reading one unit ahead stays inside the text: the current unit is not the terminator, so
      // the next is at worst the terminator itself.
      if (is_low_surrogate(wide_unit_at(text, i + 1))) {
        bytes = 4;
        ++i;
      }
    }
    // The loop condition keeps length below precision, so the subtraction cannot wrap. For two
    // three-byte characters and a precision of 4, the first leaves 1, the second does not fit, and
    // the result is 3.
    if (bytes > precision - length) {
      break;
    }
    length += bytes;
  }
  return length;
}

uint32_t encode_utf8(uint32_t code_point, char* bytes) {
  if (code_point < 0x80) {
    bytes[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    bytes[0] = static_cast<char>(0xc0 | (code_point >> 6));
    bytes[1] = static_cast<char>(0x80 | (code_point & 0x3f));
    return 2;
  }
  if (code_point < 0x10000) {
    bytes[0] = static_cast<char>(0xe0 | (code_point >> 12));
    bytes[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
    bytes[2] = static_cast<char>(0x80 | (code_point & 0x3f));
    return 3;
  }
  bytes[0] = static_cast<char>(0xf0 | (code_point >> 18));
  bytes[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3f));
  bytes[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
  bytes[3] = static_cast<char>(0x80 | (code_point & 0x3f));
  return 4;
}

// Writes the characters that make up the first length bytes of the wide text.
// A multi-byte character that does not fit before the buffer's last byte is
// replaced by a NUL at its first byte, so no partial character is stored.
void encode_wide(output& out, const void* text, uint32_t length) {
  uint32_t written = 0;
  uint32_t i = 0;
  while (written < length) {
    uint32_t unit = wide_unit_at(text, i++);
    uint32_t code_point = unit;
    // The partner is read only after a high surrogate; otherwise next is 0, which is no low
    // surrogate.
    uint32_t next = is_high_surrogate(unit) ? wide_unit_at(text, i) : 0;
    if (is_low_surrogate(next)) {
      // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3d << 10) + 0x200 =
      // 0x1f600.
      code_point = 0x10000 + ((unit - 0xd800) << 10) + (next - 0xdc00);
      ++i;
    } else if (is_surrogate(unit)) {
      // An unpaired half becomes U+FFFD, which takes three bytes in UTF-8. That matches the three
      // bytes measure_wide counted for it, so written lands exactly on length.
      code_point = 0xfffd;
    }
    char bytes[4];
    uint32_t count = encode_utf8(code_point, bytes);
    if (count == 1) {
      out.put(bytes[0]);
    } else if (out.room() > count) {
      out.put_bytes(bytes, count);
    } else {
      if (out.room() > 0) {
        out.buffer[out.pos] = 0;
      }
      out.advance(count);
    }
    written += count;
  }
}

// Signed on purpose: text longer than the width gives a negative count, which put_repeated
// ignores.
int64_t padding_for(const directive& d, uint64_t length) {
  return static_cast<int64_t>(d.width) - static_cast<int64_t>(length);
}

void emit_text(output& out, const directive& d, const char* text, uint32_t length) {
  int64_t padding = padding_for(d, length);
  if (!(d.flags & FLAG_LEFT)) {
    out.put_repeated(' ', padding);
  }
  out.put_bytes(text, length);
  if (d.flags & FLAG_LEFT) {
    out.put_repeated(' ', padding);
  }
}

void emit_wide(output& out, const directive& d, const void* text, uint32_t precision) {
  uint32_t length = measure_wide(text, precision);
  int64_t padding = padding_for(d, length);
  if (!(d.flags & FLAG_LEFT)) {
    out.put_repeated(' ', padding);
  }
  encode_wide(out, text, length);
  if (d.flags & FLAG_LEFT) {
    out.put_repeated(' ', padding);
  }
}

void emit_character(output& out, directive d, va_list* args) {
  // Only left alignment matters for characters, so padding is done with spaces; a given precision
  // is ignored too. A zero argument still writes and counts one byte with %c, but %lc sees it as
  // the end of the text and writes only padding.
  d.flags &= FLAG_LEFT;
  unsigned int argument = va_arg(*args, unsigned int);
  if (d.size == qualifier::l) {
    char16_t units[2] = {static_cast<char16_t>(argument), 0};
    emit_wide(out, d, units, TEXT_PRECISION_UNLIMITED);
  } else {
    char byte = static_cast<char>(argument);
    emit_text(out, d, &byte, 1);
  }
}

void emit_string(output& out, directive d, va_list* args) {
  d.flags &= FLAG_LEFT;
  uint32_t precision =
      d.precision < 0 ? TEXT_PRECISION_UNLIMITED : static_cast<uint32_t>(d.precision);
  const void* text = va_arg(*args, const void*);
  if (text == nullptr) {
    // A null string prints whole or not at all: a precision below 6 leaves just the padding.
    emit_text(out, d, "(null)", precision >= 6 ? 6 : 0);
  } else if (d.size == qualifier::l) {
    emit_wide(out, d, text, precision);
  } else {
    const char* narrow = static_cast<const char*>(text);
    // The precision also bounds the scan, so an array without a terminator can be printed when its
    // length is given as the precision.
    emit_text(out, d, narrow, static_cast<uint32_t>(strnlen(narrow, precision)));
  }
}

// FLAG_SIGNED must be set before this call, because it selects the type read. Signed values are
// sign-extended to 64 bits, which lets emit_number test the sign the same way for each size; %hhd
// with 200 yields -56.
uint64_t fetch_integer(const directive& d, va_list* args) {
  if (d.flags & FLAG_SIGNED) {
    int64_t value;
    switch (d.size) {
      case qualifier::hh: value = static_cast<int8_t>(va_arg(*args, int)); break;
      case qualifier::h: value = static_cast<int16_t>(va_arg(*args, int)); break;
      case qualifier::ll: value = va_arg(*args, long long); break;
      default: value = static_cast<int32_t>(va_arg(*args, int)); break;
    }
    return static_cast<uint64_t>(value);
  }
  switch (d.size) {
    case qualifier::hh: return static_cast<uint8_t>(va_arg(*args, unsigned int));
    case qualifier::h: return static_cast<uint16_t>(va_arg(*args, unsigned int));
    case qualifier::ll: return va_arg(*args, unsigned long long);
    default: return static_cast<uint32_t>(va_arg(*args, unsigned int));
  }
}

// The 20 decimal digits of value before end, without 64-bit division: four
// 16-bit limbs are recombined with the decimal digits of 2^16, 2^32 and 2^48
// taken four at a time, so no partial sum exceeds 32 bits.
void put_decimal_digits(char* end, uint64_t value) {
  uint32_t d0 = static_cast<uint32_t>(value) & 0xffff;
  uint32_t d1 = static_cast<uint32_t>(value >> 16) & 0xffff;
  uint32_t d2 = static_cast<uint32_t>(value >> 32) & 0xffff;
  uint32_t d3 = static_cast<uint32_t>(value >> 48);
  // 2^16 is 6|5536, 2^32 is 42|9496|7296 and 2^48 is 281|4749|7671|0656, and each line sums one
  // column of four digits. For 65536 only d1 is 1: the first group is 5536, the next 0006, and the
  // others are zeros.
  uint32_t carry = put_four_digits_carry(end, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
  carry = put_four_digits_carry(end - 4, carry + 6 * d1 + 9496 * d2 + 7671 * d3);
  carry = put_four_digits_carry(end - 8, carry + 42 * d2 + 4749 * d3);
  carry = put_four_digits_carry(end - 12, carry + 281 * d3);
  put_four_digits(end - 16, carry);
}

void emit_number(output& out, directive d, uint32_t base, uint64_t value) {
  char sign = 0;
  if (d.flags & FLAG_SIGNED) {
    if (static_cast<int64_t>(value) < 0) {
      // Negating as unsigned also works for the smallest 64-bit value, whose magnitude has no
      // signed form.
      value = 0 - value;
      sign = '-';
    } else if (d.flags & FLAG_PLUS) {
      sign = '+';
    } else if (d.flags & FLAG_SPACE) {
      sign = ' ';
    }
  }

  // 22 is the number of octal digits in a 64-bit value, the longest case; decimal fills the last
  // 20 bytes.
  char digits[22];
  char* const end = digits + sizeof(digits);
  char* first = end;
  if (base == 16) {
    // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61) and leaves '0' to '9' alone, as they
    // already have it.
    char lower = (d.flags & FLAG_LOWER) ? 0x20 : 0;
    for (; value != 0; value >>= 4) {
      *--first = static_cast<char>(hex_digits[value & 0xf] | lower);
    }
  } else if (base == 8) {
    for (; value != 0; value >>= 3) {
      *--first = static_cast<char>('0' + (value & 7));
    }
  } else if (value != 0) {
    put_decimal_digits(end, value);
    first = end - 20;
    // A nonzero value guarantees that a nonzero digit stops this loop. Zero skips the branch and
    // has no digits here.
    while (*first == '0') {
      ++first;
    }
  }
  int64_t digit_length = end - first;

  // Without a precision at least one digit is due, so zero prints as "0"; with an explicit
  // precision of 0 it prints no digit.
  int64_t digit_count = d.precision < 0 ? 1 : d.precision;
  if (digit_count < digit_length) {
    digit_count = digit_length;
  }
  const char* prefix = nullptr;
  if (d.flags & FLAG_ALTERNATE) {
    // Octal gets its leading zero only if the precision has not supplied one already: %#o of 8
    // gives 010, while %#.3o gives the same 010 without an extra zero.
    if (base == 8 && digit_count == digit_length) {
      ++digit_count;
    } else if (base == 16 && digit_count > 0) {
      prefix = (d.flags & FLAG_LOWER) ? "0x" : "0X";
    }
  }
  int64_t width_left = static_cast<int64_t>(d.width) - (sign ? 1 : 0) - (prefix ? 2 : 0);
  // Zero padding is counted as extra digits so that it lands after the sign or prefix. For %+06d
  // with 42, five places remain after the sign, giving +00042.
  if ((d.flags & FLAG_ZERO) && digit_count < width_left) {
    digit_count = width_left;
  }

  int64_t padding = width_left - digit_count;
  if (!(d.flags & FLAG_LEFT)) {
    out.put_repeated(' ', padding);
  }
  if (sign) {
    out.put(sign);
  }
  if (prefix) {
    out.put_bytes(prefix, 2);
  }
  out.put_repeated('0', digit_count - digit_length);
  out.put_bytes(first, static_cast<uint32_t>(digit_length));
  if (d.flags & FLAG_LEFT) {
    out.put_repeated(' ', padding);
  }
}

// Parses one directive after its '%' and writes it; false for an unknown
// conversion, which ends the text.
bool emit_directive(output& out, const char** cursor, va_list* args) {
  const char* format = *cursor;
  directive d;
  for (;; ++format) {
    char c = *format;
    if (c == '-') d.flags |= FLAG_LEFT;
    else if (c == '0') d.flags |= FLAG_ZERO;
    else if (c == '+') d.flags |= FLAG_PLUS;
    else if (c == ' ') d.flags |= FLAG_SPACE;
    else if (c == '#') d.flags |= FLAG_ALTERNATE;
    else break;
  }

  int32_t width = format_read_count(&format, args);
  if (width < 0) {
    d.flags |= FLAG_LEFT;
    // A negative width, as from '*', means left alignment with its magnitude: -5 acts like %-5d.
    // Unsigned negation covers the smallest int as well.
    d.width = 0u - static_cast<uint32_t>(width);
  } else {
    d.width = static_cast<uint32_t>(width);
  }
  if (d.flags & FLAG_LEFT) {
    d.flags &= ~FLAG_ZERO;
  }

  if (*format == '.') {
    ++format;
    d.precision = format_read_count(&format, args);
    // A precision, even a bare '.' read as 0, turns zero padding off. A negative one from '*'
    // counts as absent and leaves the flag in force.
    if (d.precision >= 0) {
      d.flags &= ~FLAG_ZERO;
    } else {
      d.precision = PRECISION_ABSENT;
    }
  }

  if (*format == 'h') {
    ++format;
    d.size = qualifier::h;
    if (*format == 'h') {
      ++format;
      d.size = qualifier::hh;
    }
  } else if (*format == 'l') {
    ++format;
    d.size = qualifier::l;
    if (*format == 'l') {
      ++format;
      d.size = qualifier::ll;
    }
  }

  uint32_t base = 10;
  switch (*format) {
    case 'c':
      emit_character(out, d, args);
      break;
    case 's':
      if (d.size == qualifier::l) {
        d.flags |= FLAG_WIDE;
      }
      emit_string(out, d, args);
      break;
    case 'd':
    case 'i':
      d.flags = (d.flags | FLAG_SIGNED) & ~FLAG_ALTERNATE;
      emit_number(out, d, base, fetch_integer(d, args));
      break;
    case 'u':
      d.flags &= ~FLAG_ALTERNATE;
      emit_number(out, d, base, fetch_integer(d, args));
      break;
    case 'o':
      emit_number(out, d, 8, fetch_integer(d, args));
      break;
    case 'x':
      d.flags |= FLAG_LOWER;
      emit_number(out, d, 16, fetch_integer(d, args));
      break;
    case 'X':
      emit_number(out, d, 16, fetch_integer(d, args));
      break;
    case 'p': {
      d.flags |= FLAG_LOWER;
      // Pointers default to eight digits, and only the low 32 bits of the address are printed.
      if (d.precision < 0) {
        d.precision = 8;
      }
      uintptr_t address = reinterpret_cast<uintptr_t>(va_arg(*args, const void*));
      emit_number(out, d, 16, static_cast<uint32_t>(address));
      break;
    }
    // A format that ends right after '%' also arrives here, so the cursor never steps past the
    // terminator.
    default:
      return false;
  }
  *cursor = format + 1;
  return true;
}

}  // namespace

void put_four_digits(char* end, uint32_t value) {
  for (int i = 1; i <= 4; ++i) {
    // 3277 / 32768 is slightly above one tenth; 9999 * 3277 >> 15 gives 999, leaving 9 as the
    // digit.
    uint32_t tenth = (value * 3277) >> 15;  // value / 10, exact below 10000
    end[-i] = static_cast<char>('0' + (value - tenth * 10));
    value = tenth;
  }
}

uint32_t put_four_digits_carry(char* end, uint32_t value) {
  uint32_t quotient = value / 10000;
  put_four_digits(end, value - quotient * 10000);
  return quotient;
}

int32_t format_read_count(const char** cursor, va_list* args) {
  const char* format = *cursor;
  if (*format == '*') {
    *cursor = format + 1;
    return va_arg(*args, int);
  }
  uint32_t count = 0;
  while (*format >= '0' && *format <= '9') {
    count = count * 10 + static_cast<uint32_t>(*format - '0');
    ++format;
  }
  *cursor = format;
  // A count of 2^31 or more comes back negative, so the caller handles it like a negative '*'
  // argument.
  return static_cast<int32_t>(count);
}

uint32_t format_bounded(char* buffer, uint32_t size, const char* format, va_list args) {
  va_list list;
  // The copy leaves the caller's list unread, and its address has the right type even where
  // va_list is an array that decays as a parameter.
  va_copy(list, args);
  output out{buffer, size, 0};
  while (*format != 0) {
    if (*format != '%') {
      out.put(*format++);
      continue;
    }
    ++format;
    // Only an immediate second '%' is a literal; with a flag or width between them, it is an
    // unknown conversion.
    if (*format == '%') {
      out.put('%');
      ++format;
      continue;
    }
    if (!emit_directive(out, &format, &list)) {
      break;
    }
  }
  if (size != 0) {
    // Text that is too long gives up its last stored byte: ten characters with size 8 keep seven
    // and a NUL, and 10 is returned.
    buffer[out.pos < size ? out.pos : size - 1] = 0;
  }
  va_end(list);
  return out.pos;
}

uint32_t format_bounded_args(char* buffer, uint32_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint32_t length = format_bounded(buffer, size, format, args);
  va_end(args);
  return length;
}
