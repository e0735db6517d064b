// The test loader: QEMU starts it (virt, or an older board) and it enters
// the boot image, which QEMU's `-device loader` has put at a chosen address,
// the way a case needs. Options on the semihosting command line:
//   loader.image=ADDRESS     where the image lies; it is entered at its offset 0
//   loader.mode=svc|hyp|usr  entry mode; svc and hyp must be the mode QEMU
//                            started in, usr drops from SVC to user mode
//   loader.r0=N loader.r1=N  entry registers (r0 0x5a5a5a5a by default: the
//                            image must not pass it on; r1 as QEMU handed it)
//   loader.r2=N|qemu         tree pointer: a tree put there by the runner, or
//                            QEMU's own tree (the default)
//   loader.tags=ADDRESS      build a boot tag list there and pass it in r2
//   loader.abort_mask=0|1    CPSR.A at entry
//   loader.stamp=ADDRESS     store the physical counter there just before entry
//   loader.probe_hyp_stub=ADDRESS   instead of entering the image, install its
//                            hypervisor stub (ADDRESS: its setup_hypervisor_stub)
//                            from HYP and drive it from SVC (hyp_stub_probe.S)
//   loader.resume=ADDRESS    instead of entering at offset 0, call the image's
//                            resume_from_efi_stub there, as the EFI stub does,
//                            with loader.kernel=ADDRESS, the tree of r2 and the
//                            tree's total size, in the mode QEMU started in
//   loader.translation=on    before that call, identity translation and caches
//                            on in that mode (tests/loader/translation.h)
//   loader.interrupt_mask=N  before that call, CPSR.I and F as in N (0x80: IRQ
//                            masked, FIQ not)
//   loader.resume_mode=sys   make that call in System mode (QEMU started the
//                            loader in SVC)
//   loader.hsctlr_te=1       with HYP translation on, HSCTLR.TE set for that
//                            call: exceptions to HYP taken in Thumb state
//   loader.probe_hyp_cache_ops=CLEAN:DISABLE:START:END   instead of entering the
//                            image, call its clean_caches (at CLEAN, over
//                            [START, END)) and disable_caches (at DISABLE) in HYP
//                            mode with both CP15BEN bits clear (hyp_cache_probe.S)
//   loader.dirty_hyp_registers=yes  before a HYP entry, leave HCR, HSTR, HCPTR,
//                            HDCR, VPIDR and VMPIDR as a firmware might
//                            (dirty_hyp_registers.S), for the image to reset
//   loader.record_cleans=ADDRESS    started in HYP, stay there as a hypervisor
//                            that records every line the image cleans to the
//                            point of coherency in a clean_record at ADDRESS
//                            (clean_recorder.S), and enter the image in SVC
//                            (with loader.resume: call the re-entry in SVC)
#include <stdint.h>

#include "tests/kernel/console.h"
#include "tests/kernel/counter.h"
#include "tests/kernel/later_architecture.h"
#include "tests/kernel/options.h"
#include "tests/kernel/semihosting.h"
#include "tests/loader/translation.h"

extern "C" {
[[noreturn]] void loader_main(uint32_t r0, uint32_t r1, uint32_t r2);
[[noreturn]] void report_exception(uint32_t vector_index, uint32_t return_address, uint32_t spsr);
[[noreturn]] void enter_image(uint32_t r0, uint32_t r1, uint32_t r2, uint32_t entry,
                              uint32_t new_cpsr);
extern const uint8_t loader_vectors[];
uint32_t probe_hyp_stub(uint32_t setup_hypervisor_stub);
void start_clean_recorder(uint32_t record_address);
uint32_t probe_hyp_cache_ops(uint32_t clean_caches, uint32_t disable_caches, uint32_t start,
                             uint32_t end);
void dirty_hyp_registers();
[[noreturn]] void call_in_system_mode(uint32_t function, uint32_t r0, uint32_t r1, uint32_t r2);
}

namespace {

constexpr uint32_t CPSR_MODE_MASK = 0x1f;
constexpr uint32_t CPSR_MODE_USR = 0x10;
constexpr uint32_t CPSR_MODE_SVC = 0x13;
constexpr uint32_t CPSR_MODE_HYP = 0x1a;
constexpr uint32_t HSCTLR_TE = 1u << 30;
constexpr uint32_t CPSR_A_BIT = 1u << 8;
constexpr uint32_t CPSR_INTERRUPT_MASKS = 0xc0;  // I and F
// Far from the image, the kernel and QEMU's tree on a 1 GiB virt board.
constexpr uint32_t TRANSLATION_TABLE = 0x4e000000;
constexpr uint32_t ATAG_CORE = 0x54410001;
constexpr uint32_t ATAG_MEM = 0x54410002;
constexpr uint32_t ATAG_NONE = 0;

char command_line[1024];

[[noreturn]] void fail(const char* message) {
  print("loader: ");
  print(message);
  print("\n");
  semihosting::exit_with_status(false);
}

uint32_t number_option(const char* key, uint32_t fallback) {
  option_value value;
  if (!find_option(command_line, key, &value)) {
    return fallback;
  }
  uint32_t number;
  if (!parse_number(value, &number)) {
    fail("unreadable number option");
  }
  return number;
}

uint32_t read_cpsr() {
  uint32_t cpsr;
  asm volatile("mrs %0, cpsr" : "=r"(cpsr));
  return cpsr;
}

// A minimal tag list: core, one memory bank (the virt board's first GiB), end.
void build_tag_list(uint32_t address) {
  volatile uint32_t* tags = reinterpret_cast<volatile uint32_t*>(address);
  const uint32_t list[] = {5, ATAG_CORE, 1, 4096, 0, 4, ATAG_MEM, 0x40000000, 0x40000000, 0, ATAG_NONE};
  for (uint32_t index = 0; index < sizeof(list) / sizeof(list[0]); ++index) {
    tags[index] = list[index];
  }
}

// Cortex cores and those with the security extensions take a vector base
// (VBAR; QEMU's virt board has no EL3, so its Cortex cores report no security
// extensions but still have VBAR); older ones get a table at 0 (low vectors)
// whose entries load the handlers' run-time addresses.
void install_vectors() {
  uint32_t midr;
  asm volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(midr));
  bool has_vector_base = false;
  if (((midr >> 16) & 0xf) == 0xf) {
    uint32_t id_pfr1;
    asm volatile("mrc p15, 0, %0, c0, c1, 1" : "=r"(id_pfr1));
    has_vector_base = ((id_pfr1 >> 4) & 0xf) != 0 || (midr & 0xf000) == 0xc000;
  }
  if (has_vector_base) {
    asm volatile("mcr p15, 0, %0, c12, c0, 0" : : "r"(loader_vectors));  // VBAR
    return;
  }
  constexpr uint32_t load_pc_from_table = 0xe59ff018;  // ldr pc, [pc, #0x18]
  uint32_t vector_base = 0;
  asm("" : "+r"(vector_base));  // address 0 is RAM here, not a null pointer
  volatile uint32_t* low_vectors = reinterpret_cast<volatile uint32_t*>(vector_base);
  for (uint32_t index = 0; index < 8; ++index) {
    const uint8_t* vector = loader_vectors + 4 * index;
    // Each entry of loader_vectors is a branch; follow it to its handler.
    int32_t offset = static_cast<int32_t>(*reinterpret_cast<const uint32_t*>(vector) << 8) >> 6;
    low_vectors[index] = load_pc_from_table;
    low_vectors[8 + index] = reinterpret_cast<uint32_t>(vector) + 8 + static_cast<uint32_t>(offset);
  }
}

void store_counter(uint32_t address) {
  uint64_t now = physical_count();
  volatile uint32_t* stamp = reinterpret_cast<volatile uint32_t*>(address);
  stamp[0] = static_cast<uint32_t>(now);
  stamp[1] = static_cast<uint32_t>(now >> 32);
}

uint32_t read_big_endian(uint32_t address) {
  const volatile uint8_t* bytes = reinterpret_cast<const volatile uint8_t*>(address);
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// The EFI stub's last call, made from the firmware state that the options
// describe.
[[noreturn]] void resume_like_the_efi_stub(uint32_t resume, uint32_t tree, uint32_t mode) {
  uint32_t kernel = number_option("loader.kernel", 0);
  if (kernel == 0) fail("loader.kernel missing");
  option_value value;
  if (find_option(command_line, "loader.translation", &value) && option_equals(value, "on")) {
    if (mode == CPSR_MODE_HYP) {
      enable_hyp_translation(TRANSLATION_TABLE);
    } else {
      enable_svc_translation(TRANSLATION_TABLE);
    }
  }
  if (number_option("loader.hsctlr_te", 0) != 0) {
    if (mode != CPSR_MODE_HYP) fail("loader.hsctlr_te needs the loader started in HYP");
    uint32_t hsctlr;
    asm volatile(ARMV7_ASM("mrc p15, 4, %0, c1, c0, 0") : "=r"(hsctlr));
    asm volatile(ARMV7_ASM("mcr p15, 4, %0, c1, c0, 0\n\tisb") : : "r"(hsctlr | HSCTLR_TE));
  }
  uint32_t tree_size = read_big_endian(tree + 4);
  uint32_t control;
  if (mode == CPSR_MODE_HYP) {
    asm volatile(ARMV7_ASM("mrc p15, 4, %0, c1, c0, 0") : "=r"(control));
  } else {
    asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(control));
  }
  print("loader: resuming ");
  print_field(mode == CPSR_MODE_HYP ? "hsctlr" : "sctlr", control);
  print_field("at", resume);
  print_field("kernel", kernel);
  print_field("tree", tree);
  print_field("size", tree_size);
  print("\n");
  uint32_t masks = number_option("loader.interrupt_mask", 0x100);
  if (masks != 0x100) {
    uint32_t cpsr = (read_cpsr() & ~CPSR_INTERRUPT_MASKS) | (masks & CPSR_INTERRUPT_MASKS);
    asm volatile("msr cpsr_c, %0" : : "r"(cpsr) : "memory");
  }
  if (find_option(command_line, "loader.resume_mode", &value) && option_equals(value, "sys")) {
    if (mode != CPSR_MODE_SVC) fail("loader.resume_mode=sys needs the loader started in SVC");
    call_in_system_mode(resume, kernel, tree, tree_size);
  }
  auto resume_from_efi_stub = reinterpret_cast<void (*)(uint32_t, uint32_t, uint32_t)>(resume);
  resume_from_efi_stub(kernel, tree, tree_size);
  fail("resume_from_efi_stub returned");
}

// loader.probe_hyp_cache_ops: the image's cache operations in HYP mode; any
// exception ends the run through the clean recorder's vectors.
[[noreturn]] void probe_cache_operations_in_hyp(option_value value, uint32_t mode) {
  if (mode != CPSR_MODE_HYP) fail("the HYP cache probe needs the loader started in HYP");
  uint32_t addresses[4];
  option_value rest = value, item;
  for (uint32_t index = 0; index < 4; ++index) {
    bool more = split_option(rest, ':', &item, &rest);
    if (!more) item = rest;
    if ((more != (index < 3)) || !parse_number(item, &addresses[index])) {
      fail("loader.probe_hyp_cache_ops wants CLEAN:DISABLE:START:END");
    }
  }
  uint32_t hsctlr = probe_hyp_cache_ops(addresses[0], addresses[1], addresses[2], addresses[3]);
  bool good = (hsctlr & 0x20) != 0;
  print("loader: HYP cache operations ");
  print(good ? "PASS" : "FAIL (HSCTLR.CP15BEN still clear)");
  print_field(" hsctlr", hsctlr);
  print("\n");
  semihosting::exit_with_status(good);
}

}  // namespace

void loader_main(uint32_t, uint32_t qemu_r1, uint32_t qemu_r2) {
  if (!semihosting::read_command_line(command_line, sizeof(command_line))) {
    fail("no command line");
  }
  uint32_t image = number_option("loader.image", 0);
  if (image == 0) {
    fail("loader.image missing");
  }
  uint32_t r0 = number_option("loader.r0", 0x5a5a5a5a);
  uint32_t r1 = number_option("loader.r1", qemu_r1);
  uint32_t r2 = qemu_r2;
  option_value value;
  if (find_option(command_line, "loader.r2", &value) && !option_equals(value, "qemu")) {
    r2 = number_option("loader.r2", 0);
  }
  uint32_t tags = number_option("loader.tags", 0);
  if (tags != 0) {
    build_tag_list(tags);
    r2 = tags;
  }

  uint32_t cpsr = read_cpsr();
  uint32_t mode = cpsr & CPSR_MODE_MASK;
  uint32_t setup_hypervisor_stub = number_option("loader.probe_hyp_stub", 0);
  if (setup_hypervisor_stub != 0) {
    if (mode != CPSR_MODE_HYP) fail("the hypervisor stub probe needs the loader started in HYP");
    uint32_t step = probe_hyp_stub(setup_hypervisor_stub);
    print("loader: hypervisor stub ");
    print(step == 0 ? "PASS" : "FAIL");
    print_field(" step", step);
    print("\n");
    semihosting::exit_with_status(step == 0);
  }
  if (find_option(command_line, "loader.probe_hyp_cache_ops", &value)) {
    probe_cache_operations_in_hyp(value, mode);
  }
  // The recorder goes first: the re-entry, too, then runs under it in SVC.
  uint32_t record_cleans = number_option("loader.record_cleans", 0);
  if (record_cleans != 0) {
    if (mode != CPSR_MODE_HYP) fail("the clean recorder needs the loader started in HYP");
    start_clean_recorder(record_cleans);
    cpsr = read_cpsr();
    mode = cpsr & CPSR_MODE_MASK;
  }
  uint32_t resume = number_option("loader.resume", 0);
  if (resume != 0) {
    resume_like_the_efi_stub(resume, r2, mode);
  }
  uint32_t new_cpsr = cpsr;
  if (find_option(command_line, "loader.mode", &value)) {
    if (option_equals(value, "hyp")) {
      if (mode != CPSR_MODE_HYP) fail("HYP entry wanted, but QEMU started the loader outside HYP");
    } else if (option_equals(value, "svc")) {
      if (mode != CPSR_MODE_SVC) fail("SVC entry wanted, but QEMU started the loader outside SVC");
    } else if (option_equals(value, "usr")) {
      if (mode != CPSR_MODE_SVC) fail("user-mode entry needs the loader started in SVC");
      // The SVC handler answers the image's request to enter supervisor mode.
      install_vectors();
      new_cpsr = (cpsr & ~CPSR_MODE_MASK) | CPSR_MODE_USR;
    } else {
      fail("unknown loader.mode");
    }
  }
  if (find_option(command_line, "loader.dirty_hyp_registers", &value) && option_equals(value, "yes")) {
    if (mode != CPSR_MODE_HYP) fail("loader.dirty_hyp_registers needs the loader started in HYP");
    dirty_hyp_registers();
  }
  uint32_t abort_mask = number_option("loader.abort_mask", 2);
  if (abort_mask != 2) {
    new_cpsr = abort_mask != 0 ? new_cpsr | CPSR_A_BIT : new_cpsr & ~CPSR_A_BIT;
  }

  print("loader: entering ");
  print_field("image", image);
  print_field("cpsr", new_cpsr);
  print_field("r0", r0);
  print_field("r1", r1);
  print_field("r2", r2);
  print("\n");
  uint32_t stamp = number_option("loader.stamp", 0);
  if (stamp != 0) {
    store_counter(stamp);
  }
  enter_image(r0, r1, r2, image, new_cpsr == cpsr ? 0 : new_cpsr);
}

void report_exception(uint32_t vector_index, uint32_t return_address, uint32_t spsr) {
  print("loader: unexpected exception ");
  print_field("vector", vector_index * 4);
  print_field("lr", return_address);
  print_field("spsr", spsr);
  print("\n");
  semihosting::exit_with_status(false);
}
