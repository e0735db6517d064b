// The boot core's cache routines, run as 32-bit ARM code under qemu-user
// against a fake CP15: before the run every CP15 access, every read of the
// CPSR, every barrier instruction and every post-indexed register load (the
// way to evict a cache by reading memory) in the routines is replaced by an
// undefined instruction, whose SIGILL handler plays the processor: it serves
// the identification and control registers of a chosen model and mode (SVC
// or HYP), records the maintenance operations in order with the value each
// was given and the address of every such load, and notes what the model
// would refuse: a CP15 barrier operation while the CP15BEN bit of the current
// mode is clear (SCTLR's at PL1, HSCTLR's in HYP mode), HSCTLR outside HYP
// mode, a barrier instruction on an ARMv6 core. What the recorded operations
// do to data written with caches on is judged by a model of a write-back data
// cache (cache_model below).
// A plain program (no test framework) so that it links statically for ARM.

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

extern "C" {
extern unsigned char cache_routines_start[];
extern unsigned char cache_routines_end[];
extern const unsigned char start_kernel[], kernel_entry_hyp_vectors[], kernel_landing[];
extern uint32_t kernel_registers[3];
// Runs start_kernel with r4, r7 and r8 from registers; back once the kernel
// (kernel_landing) is entered.
void call_start_kernel(const void* routine, const uint32_t registers[3]);
extern const unsigned char clean_v4[], clean_v5tej[], clean_v6[], clean_v7[], clean_fa526[],
    clean_mpu_split[], clean_mpu_unified[], enable_v7[], disable_v7[];
// Runs routine with r0, r1, r4 and r9 from registers.
void call_cache_routine(const void* routine, const uint32_t registers[4]);
}

namespace {

constexpr uint32_t MODE_SVC = 0x13;
constexpr uint32_t MODE_HYP = 0x1a;
constexpr uint32_t MODE_SYS = 0x1f;
constexpr uint32_t MODE_USR = 0x10;
constexpr uint32_t CP15BEN = 0x20;
constexpr uint32_t CACHE_DEFERRED = 1;
constexpr uint32_t KERNEL_ADDRESS = 0x40008000;

// The processor as the routines see it, and what they did to it.
struct fake_processor {
  bool armv7;     // CP15BEN governs the CP15 barriers; barrier instructions exist
  uint32_t mode;  // what MRS reads in CPSR.M
  uint32_t midr, ctr, id_mmfr0, id_mmfr1;
  uint32_t sctlr, hsctlr, ttbcr;
  std::vector<std::string> operations;  // CP15 maintenance and barrier instructions, in order
  std::vector<uint32_t> operands;       // the register value each operation was given
  std::vector<uint32_t> loads;          // addresses of the post-indexed loads, in order
  std::vector<std::string> refused;     // what the model would have made undefined
  uint32_t dirty_test_rounds = 0;       // test, clean and invalidate reports dirty this often
  uint32_t spsr = 0;                    // the current mode's saved status
  uint32_t hvbar = 0;                   // 0: the hypervisor stub's vectors
};

// A routine that walks far more than any cache is stopped instead of
// running for hours (a range rule that lets [0, 0) walk the address space).
constexpr size_t MOST_STEPS = 1u << 20;

fake_processor cpu;
std::vector<uint32_t> originals;  // the instructions replaced, by index

// UDF #(0x8000 + index): clear of the encodings that user-mode ARM programs
// under qemu-arm see as breakpoints.
constexpr uint32_t placeholder_base = 0x8000;
constexpr uint32_t undefined_with_index(uint32_t index) {
  const uint32_t number = placeholder_base + index;
  return 0xe7f000f0u | ((number & 0xfff0u) << 4) | (number & 0xfu);
}

bool is_cp15_transfer(uint32_t word) {
  return (word >> 28) != 0xf && (word & 0x0f000f10u) == 0x0e000f10u;
}
bool is_mrs_cpsr(uint32_t word) { return (word >> 28) != 0xf && (word & 0x0fff0fffu) == 0x010f0000u; }
bool is_mrs_spsr(uint32_t word) { return (word >> 28) != 0xf && (word & 0x0fff0fffu) == 0x014f0000u; }
bool is_msr_spsr(uint32_t word) { return (word >> 28) != 0xf && (word & 0x0ff0fff0u) == 0x0160f000u; }
bool is_hvc(uint32_t word) { return (word >> 28) == 0xe && (word & 0x0ff000f0u) == 0x01400070u; }
// LDR Rt, [Rn], Rm: clean_v4's read of one word per line.
bool is_load_post_indexed_register(uint32_t word) {
  return (word >> 28) != 0xf && (word & 0x0ff00ff0u) == 0x06900000u;
}
bool is_barrier_instruction(uint32_t word) {
  uint32_t kind = (word >> 4) & 0xf;
  return (word & 0xffffff00u) == 0xf57ff000u && kind >= 4 && kind <= 6;
}

bool condition_passes(uint32_t condition, uint32_t cpsr) {
  bool n = cpsr >> 31 & 1, z = cpsr >> 30 & 1, c = cpsr >> 29 & 1, v = cpsr >> 28 & 1;
  bool result;
  switch (condition >> 1) {
    case 0: result = z; break;
    case 1: result = c; break;
    case 2: result = n; break;
    case 3: result = v; break;
    case 4: result = c && !z; break;
    case 5: result = n == v; break;
    case 6: result = !z && n == v; break;
    default: return true;
  }
  return (condition & 1) ? !result : result;
}

std::string operation_name(uint32_t opc1, uint32_t crn, uint32_t crm, uint32_t opc2) {
  char text[24];
  std::snprintf(text, sizeof text, "%sc%u,c%u,%u", opc1 ? "4:" : "", crn, crm, opc2);
  return text;
}

void emulate_cp15(uint32_t word, uint32_t* registers, unsigned long* cpsr) {
  const uint32_t opc1 = word >> 21 & 7, crn = word >> 16 & 0xf, rt = word >> 12 & 0xf;
  const uint32_t opc2 = word >> 5 & 7, crm = word & 0xf;
  const bool read = word >> 20 & 1;
  const std::string name = operation_name(opc1, crn, crm, opc2);
  const bool hyp_register = opc1 == 4;
  if (hyp_register && cpu.mode != MODE_HYP) cpu.refused.push_back(name + " outside HYP mode");
  if (read) {
    uint32_t value = 0;
    if (name == "c0,c0,0") value = cpu.midr;
    else if (name == "c0,c0,1") value = cpu.ctr;
    else if (name == "c0,c1,4") value = cpu.id_mmfr0;
    else if (name == "c0,c1,5") value = cpu.id_mmfr1;
    else if (name == "c1,c0,0") value = cpu.sctlr;
    else if (name == "4:c1,c0,0") value = cpu.hsctlr;
    else if (name == "c2,c0,2") value = cpu.ttbcr;
    else if (name == "c7,c14,3") {
      // Test, clean and invalidate: Z once the cache is clean. Recorded with
      // 1 for the round that reported it clean.
      const bool clean = cpu.dirty_test_rounds == 0;
      cpu.operations.push_back(name);
      cpu.operands.push_back(clean ? 1 : 0);
      value = clean ? 1u << 30 : 0;
      if (!clean) --cpu.dirty_test_rounds;
    }
    else cpu.refused.push_back("read of " + name);
    if (rt == 15) {
      *cpsr = (*cpsr & 0x0fffffffu) | (value & 0xf0000000u);
    } else {
      registers[rt] = value;
    }
    return;
  }
  const uint32_t value = registers[rt];
  if (name == "c1,c0,0") cpu.sctlr = value;
  else if (name == "4:c1,c0,0") cpu.hsctlr = value;
  else if (name == "c2,c0,2") cpu.ttbcr = value;
  else if (crn == 7 || crn == 8) {
    const bool cp15_barrier = name == "c7,c10,4" || name == "c7,c10,5" || name == "c7,c5,4";
    const uint32_t enable = cpu.mode == MODE_HYP ? cpu.hsctlr : cpu.sctlr;
    if (cp15_barrier && cpu.armv7 && !(enable & CP15BEN)) {
      cpu.refused.push_back(name + " with CP15BEN clear");
    }
    cpu.operations.push_back(name);
    cpu.operands.push_back(value);
    if (cpu.operations.size() > MOST_STEPS) {
      std::printf("  FAILED: more than %zu operations, stopped\n", MOST_STEPS);
      std::_Exit(1);
    }
  }
}

// The load's word is not read: the routine only evicts lines with it, and
// the fake processor's cache window may run past the program's memory.
void emulate_load_post_indexed(uint32_t word, uint32_t* registers) {
  const uint32_t rn = word >> 16 & 0xf, rt = word >> 12 & 0xf, rm = word & 0xf;
  cpu.loads.push_back(registers[rn]);
  registers[rn] += registers[rm];
  registers[rt] = 0;
  if (cpu.loads.size() > MOST_STEPS) {
    std::printf("  FAILED: more than %zu loads, stopped\n", MOST_STEPS);
    std::_Exit(1);
  }
}

void on_undefined_instruction(int, siginfo_t*, void* context) {
  auto& machine = static_cast<ucontext_t*>(context)->uc_mcontext;
  const uint32_t placeholder = *reinterpret_cast<const uint32_t*>(machine.arm_pc);
  const uint32_t index = (((placeholder >> 4) & 0xfff0u) | (placeholder & 0xfu)) - placeholder_base;
  const uint32_t word = originals.at(index);
  auto registers = reinterpret_cast<uint32_t*>(&machine.arm_r0);
  if (is_barrier_instruction(word)) {
    const uint32_t kind = word >> 4 & 0xf;
    const char* name = kind == 4 ? "dsb" : kind == 5 ? "dmb" : "isb";
    if (!cpu.armv7) cpu.refused.push_back(std::string(name) + " instruction before ARMv7");
    cpu.operations.push_back(name);
    cpu.operands.push_back(0);
  } else if (condition_passes(word >> 28, machine.arm_cpsr)) {
    if (is_load_post_indexed_register(word)) {
      emulate_load_post_indexed(word, registers);
    } else if (is_mrs_cpsr(word)) {
      registers[word >> 12 & 0xf] = (machine.arm_cpsr & ~0x1fu) | cpu.mode;
    } else if (is_mrs_spsr(word) || is_msr_spsr(word)) {
      // User and System mode have no saved status register.
      if (cpu.mode == MODE_SYS || cpu.mode == MODE_USR) cpu.refused.push_back("SPSR access without an SPSR");
      if (is_mrs_spsr(word)) registers[word >> 12 & 0xf] = cpu.spsr;
      else cpu.spsr = registers[word & 0xf];
    } else if (is_hvc(word)) {
      cpu.operations.push_back("hvc");
      cpu.operands.push_back(registers[0]);
      if (cpu.mode == MODE_HYP) {
        // A hypervisor call in HYP mode: its entry of the installed vectors.
        machine.arm_pc = cpu.hvbar + 0x08;
        return;
      }
      if (cpu.hvbar == 0) {
        // The hypervisor stub serves the request and returns.
        if (registers[0] == 0) cpu.hvbar = registers[1];
        registers[0] = registers[0] == 0 ? 0 : 0x0badca11;
      } else {
        // The hypervisor-trap entry of the installed vectors, in HYP mode.
        cpu.mode = MODE_HYP;
        machine.arm_pc = cpu.hvbar + 0x14;
        return;
      }
    } else {
      emulate_cp15(word, registers, &machine.arm_cpsr);
    }
  }
  machine.arm_pc += 4;
}

// Replaces the instructions that the fake processor plays.
bool patch_cache_routines() {
  const uintptr_t start = reinterpret_cast<uintptr_t>(cache_routines_start);
  const uintptr_t end = reinterpret_cast<uintptr_t>(cache_routines_end);
  if (mprotect(reinterpret_cast<void*>(start), end - start, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
    return false;
  }
  for (uintptr_t address = start; address < end; address += 4) {
    auto word = reinterpret_cast<uint32_t*>(address);
    if (is_cp15_transfer(*word) || is_mrs_cpsr(*word) || is_mrs_spsr(*word) || is_msr_spsr(*word) ||
        is_hvc(*word) || is_barrier_instruction(*word) ||
        is_load_post_indexed_register(*word)) {
      originals.push_back(*word);
      *word = undefined_with_index(uint32_t(originals.size() - 1));
    }
  }
  __builtin___clear_cache(reinterpret_cast<char*>(start), reinterpret_cast<char*>(end));
  struct sigaction action {};
  action.sa_sigaction = on_undefined_instruction;
  action.sa_flags = SA_SIGINFO;
  return sigaction(SIGILL, &action, nullptr) == 0;
}

// ARMv7 with a VMSA (Cortex-A15 values), and an ARM1176 (ARMv6 in the CPUID
// scheme: its control register reads bit 5 as one, it has no HYP mode and no
// barrier instructions).
fake_processor armv7(uint32_t mode, uint32_t sctlr, uint32_t hsctlr) {
  return fake_processor{true, mode, 0x412fc0f1, 0x8444c004, 0x10201105, 0x40000000, sctlr, hsctlr, 0, {}, {}, {}, {}};
}
// ARM926EJ-S (ARMv5TEJ) with the given cache type register value.
fake_processor arm926(uint32_t ctr) {
  return fake_processor{false, MODE_SVC, 0x41069265, ctr, 0, 0, 0x00050078, 0, 0, {}, {}, {}, {}};
}
fake_processor arm1176() {
  return fake_processor{false, MODE_SVC, 0x410fb767, 0x1d152152, 0x01130003, 0x10020302, 0x00c50078, 0, 0, {}, {}, {}, {}};
}

int failures = 0;

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : " ") + item;
  return text.empty() ? "(none)" : text;
}

void run(const char* what, const fake_processor& model, const unsigned char* routine, uint32_t r4,
         uint32_t start = 0, uint32_t end = 0) {
  cpu = model;
  const uint32_t registers[4] = {start, end, r4, cpu.midr};
  call_cache_routine(routine, registers);
  if (cpu.operations.size() <= 16) {
    std::printf("%s: %s\n", what, joined(cpu.operations).c_str());
  } else {
    std::printf("%s: %zu operations, the last %s\n", what, cpu.operations.size(),
                cpu.operations.back().c_str());
  }
}

void expect(bool good, const char* what, const std::string& detail) {
  if (!good) {
    std::printf("  FAILED: %s: %s\n", what, detail.c_str());
    ++failures;
  }
}

// While caches are deferred the boot core has written only with the data
// cache off, but the boot loader may have left the instruction cache on:
// every clean routine of a processor with a separate instruction cache still
// invalidates it (and drains the write buffer) and touches no data cache.
void deferred_clean_invalidates_instruction_cache() {
  struct deferred_case {
    const char* what;
    const unsigned char* routine;
    fake_processor model;
    std::vector<std::string> operations;
  };
  const std::vector<std::string> icache_and_drain = {"c7,c5,0", "c7,c10,4"};
  const deferred_case cases[] = {
      {"clean_v4 deferred", clean_v4, arm1176(), icache_and_drain},
      {"clean_v5tej deferred", clean_v5tej, arm1176(), icache_and_drain},
      {"clean_fa526 deferred", clean_fa526, arm1176(), icache_and_drain},
      {"clean_mpu_split deferred", clean_mpu_split, arm1176(), icache_and_drain},
      {"clean_v6 deferred", clean_v6, arm1176(), icache_and_drain},
      {"clean_mpu_unified deferred (unified cache: nothing)", clean_mpu_unified, arm1176(), {}},
      {"clean_v7 deferred", clean_v7, armv7(MODE_SVC, 0x00c50078, 0),
       {"c7,c10,4", "c7,c5,0", "c7,c10,4", "c7,c5,4"}},
  };
  for (const auto& c : cases) {
    run(c.what, c.model, c.routine, KERNEL_ADDRESS | CACHE_DEFERRED, 0x40000000, 0x40001000);
    expect(cpu.operations == c.operations, "operations", joined(cpu.operations));
    expect(cpu.refused.empty(), "refused", joined(cpu.refused));
  }
}

// The ARMv7-row routines run in SVC and, on the re-entry from the EFI stub,
// in HYP mode: none may issue a CP15 barrier while the current mode's
// CP15BEN is clear, and none may use a barrier instruction on ARMv6.
void barriers_usable_in_every_mode() {
  struct barrier_case {
    const char* what;
    const unsigned char* routine;
    fake_processor model;
    uint32_t r4;
    uint32_t (*enable_after)();  // the CP15BEN register of the mode afterwards
  };
  auto sctlr = [] { return cpu.sctlr; };
  auto hsctlr = [] { return cpu.hsctlr; };
  const uint32_t sctlr_clear = 0x00c50058, sctlr_set = 0x00c50078;
  const barrier_case cases[] = {
      {"clean_v7 in SVC, SCTLR.CP15BEN clear", clean_v7, armv7(MODE_SVC, sctlr_clear, 0),
       KERNEL_ADDRESS, +sctlr},
      {"clean_v7 in HYP, HSCTLR.CP15BEN clear", clean_v7, armv7(MODE_HYP, sctlr_set, 0),
       KERNEL_ADDRESS, +hsctlr},
      {"clean_v7 in HYP, both CP15BEN clear, HYP translation on", clean_v7,
       armv7(MODE_HYP, sctlr_clear, 0x30c51805), KERNEL_ADDRESS, +hsctlr},
      {"clean_v7 in HYP deferred, HSCTLR.CP15BEN clear", clean_v7, armv7(MODE_HYP, sctlr_set, 0),
       KERNEL_ADDRESS | CACHE_DEFERRED, +hsctlr},
      {"disable_v7 in HYP, HSCTLR.CP15BEN clear", disable_v7, armv7(MODE_HYP, sctlr_set, 0x1005),
       KERNEL_ADDRESS, +hsctlr},
      {"disable_v7 in SVC, SCTLR.CP15BEN clear", disable_v7, armv7(MODE_SVC, sctlr_clear, 0),
       KERNEL_ADDRESS, +sctlr},
      {"enable_v7 in SVC, SCTLR.CP15BEN clear", enable_v7, armv7(MODE_SVC, sctlr_clear, 0),
       KERNEL_ADDRESS, +sctlr},
      {"clean_v7 on ARM1176", clean_v7, arm1176(), KERNEL_ADDRESS, +sctlr},
      {"disable_v7 on ARM1176", disable_v7, arm1176(), KERNEL_ADDRESS, +sctlr},
      {"enable_v7 on ARM1176", enable_v7, arm1176(), KERNEL_ADDRESS, +sctlr},
  };
  for (const auto& c : cases) {
    run(c.what, c.model, c.routine, c.r4, KERNEL_ADDRESS, KERNEL_ADDRESS + 0x100);
    expect(cpu.refused.empty(), "refused", joined(cpu.refused));
    char value[16];
    std::snprintf(value, sizeof value, "%#x", c.enable_after());
    expect((c.enable_after() & CP15BEN) != 0, "CP15BEN of the mode set", value);
  }
  // The fake processor itself: an ARMv6 routine's CP15 barrier on an ARMv7
  // model with CP15BEN clear is refused.
  run("self-check: clean_v6 on ARMv7 with SCTLR.CP15BEN clear", armv7(MODE_SVC, sctlr_clear, 0),
      clean_v6, KERNEL_ADDRESS);
  expect(!cpu.refused.empty(), "the fake processor refuses", joined(cpu.refused));
}

// The values, the first eight of a longer list.
std::string hex_list(const std::vector<uint32_t>& values) {
  std::string text;
  char item[32];
  for (size_t index = 0; index < values.size() && index < 8; ++index) {
    std::snprintf(item, sizeof item, "%s%#x", text.empty() ? "" : " ", values[index]);
    text += item;
  }
  if (values.size() > 8) {
    std::snprintf(item, sizeof item, " ... (%zu in all)", values.size());
    text += item;
  }
  return text.empty() ? "(none)" : text;
}

std::vector<uint32_t> operands_of(const char* name) {
  std::vector<uint32_t> values;
  for (size_t index = 0; index < cpu.operations.size(); ++index) {
    if (cpu.operations[index] == name) values.push_back(cpu.operands[index]);
  }
  return values;
}

// clean_v7 by line: the lines from start's to that of the last byte, end
// excluded; an empty range cleans nothing, a range that ends at 4 GiB (end 0)
// reaches the top line, and a reversed one walks nothing.
void clean_v7_cleans_the_lines_of_the_range() {
  struct line_case {
    const char* what;
    uint32_t ctr, id_mmfr1, start, end;
    std::vector<uint32_t> lines;
  };
  const uint32_t lines_64 = 0x8444c004, lines_32 = 0x8443c004;  // CTR.DminLine 4 and 3
  const uint32_t by_line = 0, clean_all = 0x10000;              // ID_MMFR1 bits 19:16
  const line_case cases[] = {
      {"one byte", lines_64, by_line, 0x80008000, 0x80008001, {0x80008000}},
      {"across a 2 GiB boundary", lines_64, by_line, 0x7ffffff0, 0x80000010, {0x7fffffc0, 0x80000000}},
      {"empty, aligned", lines_64, by_line, 0x80000000, 0x80000000, {}},
      {"empty, unaligned", lines_64, by_line, 0x80000001, 0x80000001, {}},
      {"empty at 0", lines_64, by_line, 0, 0, {}},
      {"reversed", lines_64, by_line, 0x80000040, 0x80000000, {}},
      {"whole lines", lines_64, by_line, 0x80008000, 0x80008100,
       {0x80008000, 0x80008040, 0x80008080, 0x800080c0}},
      {"ending at 4 GiB", lines_64, by_line, 0xffffff80, 0, {0xffffff80, 0xffffffc0}},
      {"in the top line, ending at 4 GiB", lines_64, by_line, 0xfffffff0, 0, {0xffffffc0}},
      {"ending at the top line's last byte", lines_64, by_line, 0xffffff80, 0xffffffff,
       {0xffffff80, 0xffffffc0}},
      {"32-byte lines", lines_32, by_line, 0x1010, 0x1041, {0x1000, 0x1020, 0x1040}},
      {"whole cache at once: no line", lines_64, clean_all, 0x80008000, 0x80009000, {}},
  };
  for (const auto& c : cases) {
    fake_processor model = armv7(MODE_SVC, 0x00c50078, 0);
    model.ctr = c.ctr;
    model.id_mmfr1 = c.id_mmfr1;
    char what[96];
    std::snprintf(what, sizeof what, "clean_v7 %s [%#x, %#x)", c.what, c.start, c.end);
    run(what, model, clean_v7, KERNEL_ADDRESS, c.start, c.end);
    expect(operands_of("c7,c14,1") == c.lines, "lines cleaned (DCCIMVAC)",
           hex_list(operands_of("c7,c14,1")));
    const size_t whole_cache = operands_of("c7,c14,0").size();
    expect(whole_cache == (c.id_mmfr1 == clean_all ? 1u : 0u), "whole-cache cleans",
           std::to_string(whole_cache));
    const std::vector<std::string> tail = {"c7,c10,4", "c7,c5,0", "c7,c10,4", "c7,c5,4"};
    expect(cpu.operations.size() >= tail.size() &&
               std::vector<std::string>(cpu.operations.end() - 4, cpu.operations.end()) == tail,
           "ends with DSB, instruction cache invalidate, DSB, ISB", joined(cpu.operations));
    expect(cpu.refused.empty(), "refused", joined(cpu.refused));
  }
}

// A write-back data cache as far as data written with caches on goes: each
// such line is dirty until an operation writes it back (clean by address, a
// whole-cache clean, or eviction by reads of a cache's worth of other lines)
// or discards it (invalidate by address or whole cache). Applied to the
// operations and loads that a routine made, in order.
struct cache_model {
  uint32_t line;
  uint32_t cache_size;         // what eviction by reads needs
  std::set<uint32_t> dirty;    // lines written with caches on, not yet written back
  std::set<uint32_t> written_back;
  std::set<uint32_t> lost;

  // The dirty line at address (if it is one) moves to where.
  void move(uint32_t address, std::set<uint32_t>& where) {
    if (dirty.erase(address) != 0) where.insert(address);
  }
  void move_all(std::set<uint32_t>& where) {
    where.insert(dirty.begin(), dirty.end());
    dirty.clear();
  }

  // Reads evict every dirty line that they do not hit, once they cover the
  // whole cache; a dirty line that they hit stays dirty.
  void apply_loads(const std::vector<uint32_t>& loads) {
    std::set<uint32_t> read_lines;
    for (uint32_t address : loads) read_lines.insert(address & ~(line - 1));
    if (read_lines.size() * line < cache_size) return;
    for (uint32_t address : std::set<uint32_t>(dirty)) {
      if (read_lines.count(address) == 0) move(address, written_back);
    }
  }

  void apply(const fake_processor& run) {
    if (!run.loads.empty()) apply_loads(run.loads);  // the reads come before the operations
    for (size_t index = 0; index < run.operations.size(); ++index) {
      const std::string& name = run.operations[index];
      const uint32_t address = run.operands[index] & ~(line - 1);
      if (name == "c7,c10,1" || name == "c7,c14,1") move(address, written_back);
      else if (name == "c7,c6,1") move(address, lost);
      else if (name == "c7,c14,0" || name == "c7,c10,0") move_all(written_back);
      else if (name == "c7,c6,0" || name == "c7,c7,0") move_all(lost);
      // Test, clean and invalidate: the cache is clean once a round says so.
      else if (name == "c7,c14,3" && run.operands[index] == 1) move_all(written_back);
    }
  }
};

// The lines of [start, end); an end of 0 is 4 GiB.
std::vector<uint32_t> lines_of(uint32_t start, uint32_t end, uint32_t line) {
  std::vector<uint32_t> lines;
  const uint64_t last = end == 0 ? 1ull << 32 : end;
  for (uint64_t address = start & ~(line - 1); address < last; address += line) {
    lines.push_back(uint32_t(address));
  }
  return lines;
}

// clean_v4 by line: the lines from start's to that of the last byte, end
// excluded, in the cache type register's line size (32 bytes where the
// processor has none: it reads 0 there, as QEMU's StrongARM does, or the main
// ID, as real StrongARM parts do); then the instruction cache invalidated and
// the write buffer drained. No data cache line is invalidated.
void clean_v4_cleans_the_lines_of_the_range() {
  struct line_case {
    const char* what;
    uint32_t ctr;  // ~0: reads the main ID
    uint32_t start, end;
    std::vector<uint32_t> lines;
  };
  const uint32_t reads_midr = ~0u;
  const uint32_t arm926_ctr = 0x1d172172;  // 32-byte lines
  const line_case cases[] = {
      {"no cache type register (reads the main ID)", reads_midr, 0x80008010, 0x80008041,
       {0x80008000, 0x80008020, 0x80008040}},
      {"no cache type register (reads 0)", 0, 0x80008000, 0x80008040, {0x80008000, 0x80008020}},
      {"ARM926EJ-S, 32-byte lines", arm926_ctr, 0x1010, 0x1041, {0x1000, 0x1020, 0x1040}},
      {"line field 1: 16-byte lines", (5u << 18) | (1u << 12), 0x1008, 0x1021, {0x1000, 0x1010, 0x1020}},
      {"line field 0: 8-byte lines", 1u << 18, 0x1000, 0x1010, {0x1000, 0x1008}},
      {"one byte", arm926_ctr, 0x80008000, 0x80008001, {0x80008000}},
      {"empty, aligned", arm926_ctr, 0x80000000, 0x80000000, {}},
      {"empty, unaligned", arm926_ctr, 0x80000001, 0x80000001, {}},
      {"reversed", arm926_ctr, 0x80000040, 0x80000000, {}},
      {"ending at 4 GiB", arm926_ctr, 0xffffffc0, 0, {0xffffffc0, 0xffffffe0}},
      {"in the top line, ending at 4 GiB", arm926_ctr, 0xfffffff0, 0, {0xffffffe0}},
  };
  for (const auto& c : cases) {
    fake_processor model = arm926(c.ctr);
    if (c.ctr == reads_midr) model.ctr = model.midr;
    char what[112];
    std::snprintf(what, sizeof what, "clean_v4 %s [%#x, %#x)", c.what, c.start, c.end);
    run(what, model, clean_v4, KERNEL_ADDRESS, c.start, c.end);
    expect(operands_of("c7,c10,1") == c.lines, "lines cleaned", hex_list(operands_of("c7,c10,1")));
    std::vector<std::string> others;
    for (const auto& name : cpu.operations) {
      if (name != "c7,c10,1") others.push_back(name);
    }
    expect(others == std::vector<std::string>{"c7,c5,0", "c7,c10,4"},
           "then the instruction cache invalidated and the write buffer drained", joined(others));
    expect(cpu.loads.empty(), "no eviction reads", hex_list(cpu.loads));
  }
}

// What is written with caches on reaches memory and is never thrown away:
// the moved copy (the worked case of a 60 KiB kernel on versatilepb, image at
// 0x10000, copy at 0x17900: its lowest lines lie right above the old image's
// code, where a clean by reading a cache's worth from that code would hit
// them), the unpacked kernel with the image's own data dirty beside it on a
// StrongARM whose cache type register reads 0 (as QEMU's does: read as a
// register, it would give a 1 KiB cache), and a range at the top of the
// address space. The routines are run over the range; the model says which
// written lines they wrote back and which they discarded.
void clean_routines_lose_no_written_data() {
  struct data_case {
    const char* what;
    const unsigned char* routine;
    fake_processor model;
    uint32_t cache_size;
    uint32_t start, end;  // the range given to the routine
    std::vector<std::pair<uint32_t, uint32_t>> written;  // written with caches on
  };
  const uint32_t code = uint32_t(reinterpret_cast<uintptr_t>(clean_v4)) & ~0x3fu;
  // The old image's clean_v4 at 0x16580, the copy from 0x17900 to its stack top.
  const uint32_t copy = code + (0x17900 - 0x16580), copy_end = copy + 0x12000, copy_stack_top = copy_end + 0x1400;
  const uint32_t sa1100 = 0x6901b119, sa1100_cache = 0x2000;
  fake_processor strongarm = arm926(sa1100);  // no cache type register: reads the main ID
  strongarm.midr = sa1100;
  fake_processor qemu_strongarm = arm926(0);
  qemu_strongarm.midr = sa1100;
  fake_processor v5tej = arm926(0x1d172172);
  v5tej.dirty_test_rounds = 3;
  const data_case cases[] = {
      {"clean_v4, the moved copy just above the old image's code", clean_v4, strongarm, sa1100_cache,
       copy, copy_stack_top, {{copy, copy_end}}},
      {"clean_v4 (CTR reads 0), the kernel, with the image's data written beside it", clean_v4,
       qemu_strongarm, sa1100_cache, 0x8000, 0x18000, {{0x8000, 0x18000}, {0x40000, 0x41000}}},
      {"clean_v4, a range ending at 4 GiB", clean_v4, strongarm, sa1100_cache, 0xffff0000, 0,
       {{0xffff0000, 0}}},
      {"clean_v5tej, the moved copy", clean_v5tej, v5tej, 0x8000, copy, copy_stack_top,
       {{copy, copy_end}}},
  };
  for (const auto& c : cases) {
    run(c.what, c.model, c.routine, KERNEL_ADDRESS, c.start, c.end);
    cache_model cache{32, c.cache_size, {}, {}, {}};
    for (const auto& [start, end] : c.written) {
      for (uint32_t address : lines_of(start, end, 32)) cache.dirty.insert(address);
    }
    std::vector<uint32_t> wanted;
    for (uint32_t address : lines_of(c.start, c.end, 32)) {
      if (cache.dirty.count(address) != 0) wanted.push_back(address);
    }
    cache.apply(cpu);
    std::vector<uint32_t> missing;
    for (uint32_t address : wanted) {
      if (cache.written_back.count(address) == 0) missing.push_back(address);
    }
    char detail[160];
    std::snprintf(detail, sizeof detail, "%zu of %zu lines of the range not written back (first %#x)",
                  missing.size(), wanted.size(), missing.empty() ? 0 : missing.front());
    expect(missing.empty(), "the range's written lines reach memory", detail);
    std::snprintf(detail, sizeof detail, "%zu written lines discarded (first %#x)", cache.lost.size(),
                  cache.lost.empty() ? 0 : *cache.lost.begin());
    expect(cache.lost.empty(), "no written line discarded", detail);
  }
}

// The kernel start: directly, or through HYP when the entry state in the SPSR
// says HYP mode (from SVC: a request for the kernel-entry vectors, then a
// hypervisor call that enters the kernel in HYP; already in HYP: the request's
// own call, which turns HYP translation off first). System mode has no SPSR:
// a firmware running there starts the kernel directly, without reading one.
void start_kernel_by_the_entry_state() {
  struct start_case {
    const char* what;
    uint32_t mode, spsr, hsctlr, hvbar;
    std::vector<std::string> operations;
    uint32_t mode_at_kernel;
  };
  const uint32_t vectors = uint32_t(reinterpret_cast<uintptr_t>(kernel_entry_hyp_vectors));
  const start_case cases[] = {
      {"SVC, entered in SVC", MODE_SVC, 0x600001d3, 0, 0, {}, MODE_SVC},
      {"SVC, entered in HYP", MODE_SVC, 0x1da, 0, 0, {"hvc", "hvc"}, MODE_HYP},
      {"HYP with HYP translation on", MODE_HYP, 0x600001da, 0x30c51805, vectors,
       {"hvc", "isb"}, MODE_HYP},
      {"System mode", MODE_SYS, 0x1da, 0, 0, {}, MODE_SYS},
  };
  for (const auto& c : cases) {
    cpu = armv7(c.mode, 0x00c50078, c.hsctlr);
    cpu.spsr = c.spsr;
    cpu.hvbar = c.hvbar;
    const uint32_t registers[3] = {uint32_t(reinterpret_cast<uintptr_t>(kernel_landing)), 0x12345678,
                                   0x48000000};
    call_start_kernel(start_kernel, registers);
    std::printf("start_kernel, %s: %s\n", c.what, joined(cpu.operations).c_str());
    std::vector<std::string> calls;
    for (const auto& name : cpu.operations) {
      if (name == "hvc" || name == "isb") calls.push_back(name);
    }
    expect(calls == c.operations, "the way into the kernel", joined(calls));
    expect(cpu.mode == c.mode_at_kernel, "the kernel's mode", std::to_string(cpu.mode));
    expect(kernel_registers[0] == 0 && kernel_registers[1] == 0x12345678 &&
               kernel_registers[2] == 0x48000000,
           "r0 = 0, r1 = machine type, r2 = tree", hex_list({kernel_registers[0], kernel_registers[1],
                                                               kernel_registers[2]}));
    if (c.hsctlr != 0) {
      expect((cpu.hsctlr & 0x5) == 0, "HYP translation and data cache off", hex_list({cpu.hsctlr}));
    }
    expect(cpu.refused.empty(), "refused", joined(cpu.refused));
  }
}

}  // namespace

int main() {
  // enable_v7 builds its section table 16 KiB below the kernel address.
  if (mmap(reinterpret_cast<void*>(KERNEL_ADDRESS & ~0xffffu), 0x10000, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED ||
      !patch_cache_routines()) {
    std::printf("cannot set up the fake processor\n");
    return 1;
  }
  deferred_clean_invalidates_instruction_cache();
  barriers_usable_in_every_mode();
  clean_v7_cleans_the_lines_of_the_range();
  clean_v4_cleans_the_lines_of_the_range();
  clean_routines_lose_no_written_data();
  start_kernel_by_the_entry_state();
  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
