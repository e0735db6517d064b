#include "efi/console.h"

#include <stdarg.h>

#include "efi/format_bounded.h"
#include "efi/uefi/protocols/simple_text_output.h"
#include "efi/uefi/system_table.h"

int32_t log_threshold = 7;

namespace {

constexpr uint32_t MESSAGE_BUFFER_SIZE = 256;
// Up to 127 units of text and the terminating 0, with spare room.
constexpr uint32_t CONVERSION_UNITS = 130;
// A piece is written once more than this many units are pending.
constexpr uint32_t PIECE_FLUSH_UNITS = 125;

uint32_t leading_one_bits(uint8_t byte) {
  uint32_t count = 0;
  while (count < 8 && (byte & (0x80u >> count)) != 0) {
    ++count;
  }
  return count;
}

// Decodes the sequence of length bytes led by text[0]; 0 when it is not
// valid, shortest-form UTF-8 of a scalar value.
uint32_t decode_sequence(const uint8_t* text, uint32_t length, uint32_t* code_point) {
  uint32_t value = text[0] & (0x7fu >> length);
  for (uint32_t i = 1; i < length; ++i) {
    // The terminating 0 fails this test too, so a sequence cut off by the end of the text is not
    // read past it.
    if ((text[i] & 0xc0) != 0x80) {
      return 0;
    }
    value = (value << 6) | (text[i] & 0x3f);
  }
  // Counts the continuation bytes that the shortest form needs: 0xc0 0x80 decodes to 0, which
  // needs none, but length - 1 is 1, so it is refused.
  uint32_t needed = (value > 0x7f) + (value >= 0x800) + (value >= 0x10000);
  if (value >= 0x110000 || (value >= 0xd800 && value <= 0xdfff) || needed != length - 1) {
    return 0;
  }
  *code_point = value;
  return length;
}

}  // namespace

EFI_STATUS console_write_wide(const CHAR16* text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* console = firmware_system_table->ConOut;
  return console->OutputString(console, const_cast<CHAR16*>(text));
}

void console_write_utf8(const char* text) {
  CHAR16 units[CONVERSION_UNITS];
  uint32_t pending = 0;
  const uint8_t* cursor = reinterpret_cast<const uint8_t*>(text);
  while (*cursor != 0) {
    if (*cursor == '\n') {
      units[pending++] = u'\r';
    }
    // These defaults stand when decoding fails: a stray 0xe9 goes out as the single unit 0x00e9.
    uint32_t code_point = *cursor;
    uint32_t consumed = 1;
    uint32_t length = leading_one_bits(*cursor);
    if (length >= 2 && length <= 4) {
      uint32_t decoded = decode_sequence(cursor, length, &code_point);
      if (decoded != 0) {
        consumed = decoded;
      }
    }
    if (code_point >= 0x10000) {
      // 0x1f600 becomes 0xd83d 0xde00; the low half needs no subtraction because the low ten bits
      // of 0x10000 are clear.
      units[pending++] = static_cast<CHAR16>(0xd800 + ((code_point - 0x10000) >> 10));
      units[pending++] = static_cast<CHAR16>(0xdc00 + (code_point & 0x3ff));
    } else {
      units[pending++] = static_cast<CHAR16>(code_point);
    }
    cursor += consumed;
    if (pending > PIECE_FLUSH_UNITS || *cursor == 0) {
      units[pending] = 0;
      console_write_wide(units);
      pending = 0;
    }
  }
}

void log_message(const char* message, ...) {
  // Without a marker the level stays -1, below every threshold from 0 up, so the message is shown
  // without the prefix.
  int32_t level = -1;
  const char* format = message;
  if (message[0] == '\001' && message[1] >= '0' && message[1] <= '7') {
    level = message[1] - '0';
    format = message + 2;
  }
  if (level >= log_threshold) {
    return;
  }
  if (level >= 0) {
    console_write_utf8("EFI stub: ");
  }
  char buffer[MESSAGE_BUFFER_SIZE];
  va_list args;
  va_start(args, message);
  uint32_t length = format_bounded(buffer, sizeof(buffer), format, args);
  va_end(args);
  console_write_utf8(buffer);
  // The buffer holds 255 bytes of text and the terminating 0.
  if (length > MESSAGE_BUFFER_SIZE - 1) {
    console_write_utf8("[Message truncated]\n");
  }
}
