// The test kernel's checks: what every correct boot hands over, and whatever
// stricter expectations the command line names (see tests/system/run.py for
// the list). One line per check, then "test-kernel: PASS" or "... FAIL" and
// the exit status through semihosting.
#include "tests/kernel/checks.h"
#include "tests/kernel/clean_checks.h"
#include "tests/kernel/console.h"
#include "tests/kernel/counter.h"
#include "tests/kernel/device_tree.h"
#include "tests/kernel/digest.h"
#include "tests/kernel/entry_state.h"
#include "tests/kernel/hyp_register_checks.h"
#include "tests/kernel/options.h"
#include "tests/kernel/section_table.h"
#include "tests/kernel/semihosting.h"
#include "tests/kernel/uefi.h"

namespace {

// Each tag starts with its size and then its tag word, so check_tree looks for this value in word
// 1 of the list, not word 0.
constexpr uint32_t ATAG_CORE = 0x54410001;
constexpr uint32_t kernel_offset = 0x8000;
constexpr uint32_t ram_base_alignment = 0x200000;

// Judges the CPSR and control registers held in state. Some expectations apply to every boot,
// while options replace or add others; HYP entry has its own rules for the masks and the abort
// bit.
void check_mode(const entry_state& state) {
  uint32_t mode = state.cpsr & CPSR_MODE_MASK;
  bool hyp = mode == CPSR_MODE_HYP;
  option_value wanted;
  if (find_option(expectations(), "mode", &wanted)) {
    uint32_t expected = option_equals(wanted, "hyp")   ? CPSR_MODE_HYP
                        : option_equals(wanted, "sys") ? CPSR_MODE_SYS
                                                       : CPSR_MODE_SVC;
    // An unknown word falls through to SVC in expected, so the word itself is tested too: without
    // that, a misspelt mode= would pass on an SVC entry.
    check(mode == expected && (option_equals(wanted, "hyp") || option_equals(wanted, "sys") ||
                               option_equals(wanted, "svc")),
          "mode as expected");
  } else {
    check(hyp || mode == CPSR_MODE_SVC, "mode is SVC or HYP");
  }
  check((state.cpsr & CPSR_T_BIT) == 0, "ARM state");
  // interrupt_mask=N: the masks that the firmware left (the UEFI road keeps
  // them outside HYP); without it, IRQ and FIQ masked as the raw road leaves them.
  uint32_t masks = CPSR_I_BIT | CPSR_F_BIT;
  // N is compared with both mask bits at once, so it must hold nothing else: 0x80 demands IRQ
  // masked and FIQ open. In HYP the option is ignored and both masks must be set.
  if (!hyp && number_option("interrupt_mask", &masks)) {
    check_value("IRQ and FIQ masks as the firmware left them", state.cpsr & (CPSR_I_BIT | CPSR_F_BIT),
                masks);
  } else {
    check((state.cpsr & (CPSR_I_BIT | CPSR_F_BIT)) == (CPSR_I_BIT | CPSR_F_BIT), "IRQ and FIQ masked");
  }
  // Outside HYP the A bit is judged only when abort_mask is given, and any nonzero number means
  // set.
  uint32_t abort_mask;
  if (hyp) {
    check((state.cpsr & CPSR_A_BIT) != 0, "asynchronous aborts masked (HYP exception entry)");
  } else if (number_option("abort_mask", &abort_mask)) {
    check(((state.cpsr & CPSR_A_BIT) != 0) == (abort_mask != 0), "A bit as at image entry");
  }
  check((state.sctlr & (SCTLR_M_BIT | SCTLR_C_BIT)) == 0, "SCTLR: MMU and data cache off");
  // The enable routines leave their mark (instruction cache, round robin...)
  // that the disable routines keep: it tells which table row ran.
  uint32_t bits;
  // The number is a mask, not a whole register value: sctlr_set=0x1000 demands bit 12 and leaves
  // the other bits unjudged. By contrast, hsctlr= and hvbar= below compare the full word.
  if (number_option("sctlr_set", &bits)) {
    check((state.sctlr & bits) == bits, "SCTLR bits set by the enable routine");
  }
  if (number_option("sctlr_clear", &bits)) {
    check((state.sctlr & bits) == 0, "SCTLR bits untouched (no enable routine)");
  }
  if (hyp) {
    check((state.hsctlr & (SCTLR_M_BIT | SCTLR_C_BIT)) == 0, "HSCTLR: HYP MMU and data cache off");
    uint32_t hsctlr;
    if (number_option("hsctlr", &hsctlr)) {
      check_value("HSCTLR", state.hsctlr, hsctlr);
    }
    uint32_t hvbar;
    if (number_option("hvbar", &hvbar)) {
      check_value("HVBAR", state.hvbar, hvbar);
    }
  }
}

void check_registers(const entry_state& state) {
  check_value("r0", state.r0, 0);
  uint32_t expected;
  if (number_option("r1", &expected)) {
    check_value("r1 (machine type)", state.r1, expected);
  }
  if (number_option("r2", &expected)) {
    check_value("r2", state.r2, expected);
  }
}

// Classifies what r2 points to, then looks inside the tree only once it has the magic and is
// valid. Without tree= or tags=, neither kind of pointer is a failure.
void check_tree(const entry_state& state) {
  const void* tree = reinterpret_cast<const void*>(state.r2);
  bool wants_tree = text_option("tree", "yes");
  // The null and alignment tests come first, so nothing is read through r2 when it is 0 or, say,
  // 0x40000002.
  bool has_magic = state.r2 != 0 && (state.r2 & 3) == 0 && read_big_endian(tree) == FDT_MAGIC;
  if (wants_tree) {
    check(has_magic, "r2 points to a device tree");
  }
  if (text_option("tree", "no")) {
    check(!has_magic, "r2 points to no device tree");
  }
  if (text_option("tags", "yes")) {
    check(state.r2 != 0 && (state.r2 & 3) == 0 &&
              reinterpret_cast<const volatile uint32_t*>(state.r2)[1] == ATAG_CORE,
          "r2 points to a boot tag list");
  }
  // uefi=yes and tree_string= have no effect past this point without a tree, and no failure is
  // recorded here; tree=yes is what makes a missing tree fail.
  if (!has_magic) {
    return;
  }
  bool valid = device_tree_is_valid(tree);
  check(valid, "device tree valid");
  if (valid && text_option("uefi", "yes")) {
    check_uefi_road(state);
  }
  option_value wanted, path, rest, name, text;
  // The form is PATH:NAME:TEXT, split at the first separator each time, so only TEXT may hold a
  // colon: "/chosen:bootargs:a:b" looks for "a:b".
  if (valid && find_option(expectations(), "tree_string", &wanted) &&
      split_option(wanted, ':', &path, &rest) && split_option(rest, ':', &name, &text)) {
    // Option values are not NUL-terminated, so path and name are copied to get a terminator. A
    // path over 127 characters or a name over 63 fails the check instead of being cut short.
    char path_text[128];
    char name_text[64];
    bool fits = path.length < sizeof(path_text) && name.length < sizeof(name_text);
    const char* value = nullptr;
    uint32_t length = 0;
    if (fits) {
      for (uint32_t index = 0; index < path.length; ++index) path_text[index] = path.text[index];
      path_text[path.length] = 0;
      for (uint32_t index = 0; index < name.length; ++index) name_text[index] = name.text[index];
      name_text[name.length] = 0;
    }
    bool found = fits && find_device_tree_property(tree, path_text, name_text, &value, &length);
    // The property's length counts its terminating zero: "okay" needs length 5 and a zero at
    // value[4]. The order of the tests keeps value unread when nothing was found.
    bool equal = found && length == text.length + 1 && value[text.length] == 0;
    for (uint32_t index = 0; equal && index < text.length; ++index) {
      equal = value[index] == text.text[index];
    }
    check(equal, "device tree string property as expected");
  }
}

void check_placement(const entry_state& state) {
  option_value wanted;
  uint32_t expected;
  bool any = find_option(expectations(), "kaddr", &wanted) && option_equals(wanted, "any");
  if (!any && number_option("kaddr", &expected)) {
    check_value("kernel address", state.run_address, expected);
  } else if (!any) {
    // 0x40208000 leaves 0x8000 under the mask and passes; 0x40108000 leaves 0x108000 and fails,
    // being only 1 MiB aligned.
    check((state.run_address & (ram_base_alignment - 1)) == kernel_offset,
          "kernel address is a 2 MiB boundary + 0x8000");
  }
  // code_sections=FIRST:LAST: the sections of the image's code, which must be
  // executable wherever they lie.
  code_sections code{};
  option_value first_text, last_text;
  if (find_option(expectations(), "code_sections", &wanted) &&
      split_option(wanted, ':', &first_text, &last_text)) {
    // If either number is unreadable, known stays false and the failure is recorded; the table
    // check then accepts one run of code sections anywhere outside the window.
    code.known = parse_number(first_text, &code.first) && parse_number(last_text, &code.last);
    check(code.known, "code_sections readable");
  }
  // For a kernel at 0x40208000 the table is sought at 0x40204000. A single wrong entry among the
  // 4096 is enough for table=no to pass.
  if (text_option("table", "no")) {
    check(!check_section_table(state.run_address, code).valid, "no section table below the kernel");
  }
  if (text_option("table", "yes")) {
    section_table_result table = check_section_table(state.run_address, code);
    check(table.valid, "identity section table 16 KiB below the kernel");
    if (!table.valid) {
      print_field("  table", table.table);
      print_field("index", table.first_bad_index);
      print_field("entry", table.bad_entry);
      print("\n");
    }
  }
  // word_at=ADDRESS:VALUE and word_not_at=ADDRESS:VALUE: fingerprints of the
  // image's moved copy (present or absent) that the runner computes.
  option_value address_text, value_text;
  uint32_t address, value;
  // A value without a colon or with an unreadable number skips the check without a failure. The
  // address is read as given, so it must be readable and word aligned.
  if (find_option(expectations(), "word_at", &wanted) &&
      split_option(wanted, ':', &address_text, &value_text) && parse_number(address_text, &address) &&
      parse_number(value_text, &value)) {
    check_value("word at the moved copy", *reinterpret_cast<const volatile uint32_t*>(address), value);
  }
  if (find_option(expectations(), "word_not_at", &wanted) &&
      split_option(wanted, ':', &address_text, &value_text) && parse_number(address_text, &address) &&
      parse_number(value_text, &value)) {
    check(*reinterpret_cast<const volatile uint32_t*>(address) != value, "no moved copy");
  }
}

// stamp=ADDRESS: the loader stored the physical counter there just before it
// entered the image; the difference is the time from entry to kernel start.
void report_boot_time() {
  uint32_t address;
  if (!number_option("stamp", &address)) {
    return;
  }
  // The counter is read before anything is printed, so this report's own console output is not
  // counted.
  uint64_t now = physical_count();
  const volatile uint32_t* stamp = reinterpret_cast<const volatile uint32_t*>(address);
  // The low word is stored first. The high word is widened before the shift, since shifting a
  // 32-bit value by 32 is undefined.
  uint64_t then = (uint64_t{stamp[1]} << 32) | stamp[0];
  print("  boot-ticks ");
  // Only the low 32 bits are printed: a difference of 0x100000005 ticks would show as 5.
  print_hex(static_cast<uint32_t>(now - then));
  print(" counter-frequency ");
  print_hex(counter_frequency());
  print("\n");
}

// uptime=yes: the counter runs from the machine's reset, so its value at
// entry is the time from firmware start to kernel start.
void report_uptime() {
  if (!text_option("uptime", "yes")) {
    return;
  }
  // Read before printing, as in report_boot_time; here both halves are printed, so nothing is cut
  // off.
  uint64_t now = physical_count();
  print("  uptime-ticks ");
  print_hex(static_cast<uint32_t>(now));
  print(" uptime-high ");
  print_hex(static_cast<uint32_t>(now >> 32));
  print(" counter-frequency ");
  print_hex(counter_frequency());
  print("\n");
}

}  // namespace

void kernel_main(const entry_state* state) {
  // Must come first, because the reports and checks below look up their options in what it reads.
  read_expectations();
  // Both times are taken before the register dump and the digest, whose duration would otherwise
  // be counted. With both options given, the uptime includes printing the boot time.
  report_boot_time();
  report_uptime();
  print("test-kernel: ");
  print_field("r0", state->r0);
  print_field("r1", state->r1);
  print_field("r2", state->r2);
  print_field("cpsr", state->cpsr);
  print_field("sctlr", state->sctlr);
  if ((state->cpsr & CPSR_MODE_MASK) == CPSR_MODE_HYP) {
    print_field("hsctlr", state->hsctlr);
    print_field("hvbar", state->hvbar);
  }
  print_field("at", state->run_address);
  print("\n");
  uint32_t computed;
  // A bad digest prints its details but does not stop the run, so the hand-off checks still
  // report.
  bool digest_good = kernel_digest_matches(&computed);
  check(digest_good, "kernel bytes unpacked exactly (CRC-32)");
  if (!digest_good) {
    print_field("  crc", computed);
    print_field("stored", kernel_digest);
    print_field("size", kernel_total_size);
    print("\n");
  }
  check_registers(*state);
  check_mode(*state);
  check_hyp_registers(*state);
  check_tree(*state);
  check_placement(*state);
  check_clean_record();
  // The verdict comes from the failures counted so far, so a new check has to run above this line
  // to affect it and the exit status.
  print(failure_count() == 0 ? "test-kernel: PASS\n" : "test-kernel: FAIL\n");
  semihosting::exit_with_status(failure_count() == 0);
}
